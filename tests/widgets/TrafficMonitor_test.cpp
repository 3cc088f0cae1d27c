// The traffic monitor on the real window, a pty standing in for the line:
// what it lists for an answered request, an exception, a frame for another
// device and a bad CRC, in both reception modes; pause, clear and save.
#include "app/TrafficMonitor.h"
#include "app/Unit1.h"
#include "framework/Controls.h"
#include "support/FrameHelpers.h"
#include "support/PtyPair.h"
#include "support/QtPrinters.h"
#include "support/WaitUntil.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class TrafficMonitorTest : public WindowFixture {
protected:
    void StartOnPty(bool bus)
    {
        WriteIni("[Main]\r\nPortNo=3\r\nBaud=12\r\n[Ports]\r\nCOM3=" + Pty.SlavePath().toUtf8() + "\r\n" +
                 (bus ? QByteArray("[Options]\r\nFastReply=1\r\n") : QByteArray()));
        Start();
        ASSERT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
        QTest::mouseClick(Form->ButtonMonitor, Qt::LeftButton);
        ASSERT_TRUE(Form->Monitor);
    }
    // Direction and summary of every entry, after the batch reached the view.
    std::vector<std::string> Listed()
    {
        Form->Monitor->Flush();
        std::vector<std::string> rows;
        TrafficLog* log = Form->Monitor->Log();
        for (int row = 0; row < log->rowCount(); ++row)
            rows.push_back(log->index(row, TrafficLog::DirectionColumn).data().toString().toStdString() + " " +
                           log->index(row, TrafficLog::SummaryColumn).data().toString().toStdString());
        return rows;
    }
    // Sends a frame and waits for its entries (and its reply, when one comes).
    void Exchange(const QByteArray& frame, int replyBytes, size_t entriesAfter)
    {
        Pty.WriteFarEnd(frame);
        if (replyBytes) {
            EXPECT_EQ(Pty.ReadFarEnd(replyBytes).size(), replyBytes);
        }
        EXPECT_TRUE(WaitUntil([&] { return Listed().size() >= entriesAfter; }, 3000)) << Listed().size();
    }

    PtyPair Pty;
};

TEST_F(TrafficMonitorTest, ListsEachFrameWithItsOutcomeInBothModes)
{
    const std::vector<std::string> expected = {
        "RX device 1, function 03, start 0, quantity 2: answered",
        "TX device 1, function 03, 4 data bytes",
        "RX device 1, function 07: exception 01",
        "TX device 1, function 87, exception 01",
        "RX device 9, function 03, start 0, quantity 1: for another device",
        "RX device 1, function 03, start 0, quantity 2: bad CRC",
    };
    for (const bool bus : {false, true}) {
        SCOPED_TRACE(bus ? "bus mode" : "polled");
        Form.reset();
        StartOnPty(bus);
        EXPECT_EQ(Form->Monitor->windowTitle(), QStringLiteral("通信监视"));
        Form->HoldingRegs[0] = 0x1234;
        Exchange(WithCrc("01 03 00 00 00 02"), 9, 2);
        Exchange(WithCrc("01 07"), 5, 4);
        Exchange(WithCrc("09 03 00 00 00 01"), 0, 5);
        // Bus mode cuts frames by their silence; the next one waits for it.
        QTest::qWait(30);
        Exchange(Hex("01 03 00 00 00 02 00 00"), 0, 6);
        EXPECT_EQ(Listed(), expected);
        TrafficLog* log = Form->Monitor->Log();
        EXPECT_EQ(log->index(0, TrafficLog::BytesColumn).data().toString().toStdString(),
                  Spaced(WithCrc("01 03 00 00 00 02")));
        EXPECT_EQ(log->index(1, TrafficLog::BytesColumn).data().toString().toStdString(),
                  Spaced(WithCrc("01 03 04 12 34 00 00")));
        const QString time = log->index(0, TrafficLog::TimeColumn).data().toString();
        EXPECT_TRUE(time.endsWith(bus ? QStringLiteral(" µs") : QStringLiteral(" ms"))) << time.toStdString();
    }
}

TEST_F(TrafficMonitorTest, PauseClearAndSave)
{
    StartOnPty(false);
    TTrafficMonitor* monitor = Form->Monitor;
    Exchange(WithCrc("01 03 00 00 00 01"), 7, 2);

    QTest::mouseClick(monitor->ButtonPause, Qt::LeftButton);
    EXPECT_EQ(monitor->ButtonPause->text(), QStringLiteral("继续"));
    Pty.WriteFarEnd(WithCrc("01 03 00 00 00 01"));
    EXPECT_EQ(Pty.ReadFarEnd(7).size(), 7);
    QTest::qWait(50);
    EXPECT_EQ(Listed().size(), 2u) << "nothing recorded while paused";
    QTest::mouseClick(monitor->ButtonPause, Qt::LeftButton);
    EXPECT_EQ(monitor->ButtonPause->text(), QStringLiteral("暂停"));

    const QString file = Dir.filePath(QStringLiteral("traffic.txt"));
    TSaveDialog::ExecuteOverride = [file](TSaveDialog& dialog) {
        dialog.FileName = file;
        return true;
    };
    QTest::mouseClick(monitor->ButtonSave, Qt::LeftButton);
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = saved.readAll().split('\n');
    ASSERT_EQ(lines.size(), 3);  // two lines and the empty piece after the last line end
    EXPECT_TRUE(lines[0].contains("\tRX\t01 03 00 00 00 01 84 0A\tdevice 1, function 03, start 0, quantity 1: answered\r"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains("\tTX\t")) << lines[1].toStdString();

    // A file that cannot be written is reported with its name and the reason.
    TSaveDialog::ExecuteOverride = [this](TSaveDialog& dialog) {
        dialog.FileName = Dir.path();
        return true;
    };
    QTest::mouseClick(monitor->ButtonSave, Qt::LeftButton);
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_EQ(Errors[0], QStringLiteral("Cannot save to %1: it is not a regular file").arg(Dir.path()));

    QTest::mouseClick(monitor->ButtonClear, Qt::LeftButton);
    EXPECT_TRUE(Listed().empty());

    // At most one monitor: the button brings the open one back.
    QTest::mouseClick(Form->ButtonMonitor, Qt::LeftButton);
    EXPECT_EQ(Form->Monitor, monitor);
    monitor->close();
    EXPECT_TRUE(WaitUntil([&] { return !Form->Monitor; }));
}

TEST_F(TrafficMonitorTest, KeepsTheLastTenThousandEntries)
{
    StartOnPty(false);
    TTrafficMonitor* monitor = Form->Monitor;
    const uint8_t frame[] = {0x01, 0x03};
    for (int i = 0; i < 25000; ++i) {
        monitor->Record(RtuFrameHandled(frame, sizeof frame), QString::number(i), false);
        if (i % 3000 == 0)
            monitor->Flush();
    }
    monitor->Flush();
    TrafficLog* log = monitor->Log();
    ASSERT_EQ(log->rowCount(), int(TrafficLog::MaxEntries));
    EXPECT_EQ(log->index(log->rowCount() - 1, TrafficLog::SummaryColumn).data().toString(),
              QStringLiteral("device 1, function 03: 24999"));
    EXPECT_EQ(log->index(0, TrafficLog::SummaryColumn).data().toString(), QStringLiteral("device 1, function 03: 15000"));
}

}  // namespace
