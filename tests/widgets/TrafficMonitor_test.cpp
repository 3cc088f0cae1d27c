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
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

// Starts the main window on a pseudo-terminal, plays the master at its far end and compares the
// rows of the monitor's table with expected text. Each test calls StartOnPty first, since it opens
// the monitor that the later steps reach through Form->Monitor. Exchange then writes a request,
// reads the reply if one is due, and polls Listed, which flushes pending entries into the table
// before reading it. The last test leaves the line idle and calls Record directly, to fill the log
// past its limit.
class TrafficMonitorTest : public WindowFixture {
protected:
    void StartOnPty(bool bus)
    {
        // COM3 is mapped to the slave end of the pty, so the window opens it as its port. Only bus
        // mode adds the FastReply option.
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
        // Zero means that no reply is due; nothing is read then, so a stray reply would not be
        // noticed here.
        if (replyBytes) {
            EXPECT_EQ(Pty.ReadFarEnd(replyBytes).size(), replyBytes);
        }
        // entriesAfter is the total in the log since it was last empty, not the number this frame
        // adds.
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
        const QRegularExpression form(bus ? QStringLiteral("^\\d+\\.\\d{6} s$") : QStringLiteral("^\\d+\\.\\d{3} s$"));
        EXPECT_TRUE(form.match(time).hasMatch()) << time.toStdString();
    }
}

TEST_F(TrafficMonitorTest, PauseClearAndSave)
{
    StartOnPty(false);
    TTrafficMonitor* monitor = Form->Monitor;
    Exchange(WithCrc("01 03 00 00 00 01"), 7, 2);

    // Paused, the view stands still; what comes is kept, counted, and shows
    // when the monitor goes on.
    QTest::mouseClick(monitor->ButtonPause, Qt::LeftButton);
    EXPECT_EQ(monitor->ButtonPause->text(), QStringLiteral("继续"));
    EXPECT_TRUE(monitor->LabelPaused->isVisibleTo(monitor));
    for (const char* request : {"01 03 00 00 00 02", "01 03 00 01 00 01", "01 03 00 02 00 01"}) {
        Pty.WriteFarEnd(WithCrc(request));
        EXPECT_GE(Pty.ReadFarEnd(request[16] == '2' ? 9 : 7).size(), 7);
    }
    EXPECT_TRUE(WaitUntil([&] { return monitor->CameWhilePaused() == 6; }, 3000)) << monitor->CameWhilePaused();
    EXPECT_TRUE(WaitUntil([&] { return monitor->LabelPaused->text() == QStringLiteral("已暂停，其间收发 6 条"); }, 3000))
        << monitor->LabelPaused->text().toStdString();
    EXPECT_EQ(Listed().size(), 2u) << "the view stands still";
    QTest::mouseClick(monitor->ButtonPause, Qt::LeftButton);
    EXPECT_EQ(monitor->ButtonPause->text(), QStringLiteral("暂停"));
    EXPECT_FALSE(monitor->LabelPaused->isVisibleTo(monitor));
    const std::vector<std::string> resumed = Listed();
    ASSERT_EQ(resumed.size(), 8u);
    EXPECT_EQ(resumed[2], "RX device 1, function 03, start 0, quantity 2: answered");
    EXPECT_EQ(resumed[6], "RX device 1, function 03, start 2, quantity 1: answered");
    EXPECT_EQ(resumed[7], "TX device 1, function 03, 2 data bytes");
    QTest::mouseClick(monitor->ButtonClear, Qt::LeftButton);
    Exchange(WithCrc("01 03 00 00 00 01"), 7, 2);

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

// The bus's frames and replies have a receiver only while the monitor is
// there: a request served on the serial port's thread keeps no copy of its
// events for a window that shows none. (A disconnect says whether one was
// connected.)
TEST_F(TrafficMonitorTest, TheBusIsHeardOnlyWhileTheMonitorIsThere)
{
    WriteIni("[Main]\r\nPortNo=3\r\nBaud=12\r\n[Ports]\r\nCOM3=" + Pty.SlavePath().toUtf8() +
             "\r\n[Options]\r\nFastReply=1\r\n");
    Start();
    ASSERT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
    EXPECT_FALSE(QObject::disconnect(&Form->Bus, &TSlaveBus::FrameHandled, nullptr, nullptr));
    EXPECT_FALSE(QObject::disconnect(&Form->Bus, &TSlaveBus::ReplySent, nullptr, nullptr));
    Pty.WriteFarEnd(WithCrc("01 03 00 00 00 01"));
    EXPECT_EQ(Pty.ReadFarEnd(7).size(), 7);

    QTest::mouseClick(Form->ButtonMonitor, Qt::LeftButton);
    ASSERT_TRUE(Form->Monitor);
    Exchange(WithCrc("01 03 00 00 00 01"), 7, 2);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"RX device 1, function 03, start 0, quantity 1: answered",
                                                  "TX device 1, function 03, 2 data bytes"}));

    Form->Monitor->close();
    ASSERT_TRUE(WaitUntil([&] { return !Form->Monitor; }));
    EXPECT_FALSE(QObject::disconnect(&Form->Bus, &TSlaveBus::FrameHandled, nullptr, nullptr));
    EXPECT_FALSE(QObject::disconnect(&Form->Bus, &TSlaveBus::ReplySent, nullptr, nullptr));

    // Opened again, it hears the bus again.
    QTest::mouseClick(Form->ButtonMonitor, Qt::LeftButton);
    ASSERT_TRUE(Form->Monitor);
    Exchange(WithCrc("01 03 00 00 00 01"), 7, 2);
    EXPECT_EQ(Listed().size(), 2u);
}

// Paused through a flood, the monitor keeps the newest entries it can hold
// and counts them all.
TEST_F(TrafficMonitorTest, APauseKeepsTheLastTenThousandEntries)
{
    StartOnPty(false);
    TTrafficMonitor* monitor = Form->Monitor;
    const uint8_t frame[] = {0x01, 0x03};
    monitor->Record(RtuFrameHandled(frame, sizeof frame), QStringLiteral("before"), false);
    monitor->Flush();
    QTest::mouseClick(monitor->ButtonPause, Qt::LeftButton);
    for (int i = 0; i < 12000; ++i)
        monitor->Record(RtuFrameHandled(frame, sizeof frame), QString::number(i), false);
    monitor->Flush();
    EXPECT_EQ(monitor->Log()->rowCount(), 1);
    EXPECT_EQ(monitor->CameWhilePaused(), 12000u);
    EXPECT_EQ(monitor->LabelPaused->text(), QStringLiteral("已暂停，其间收发 12000 条"));
    QTest::mouseClick(monitor->ButtonPause, Qt::LeftButton);
    TrafficLog* log = monitor->Log();
    ASSERT_EQ(log->rowCount(), int(TrafficLog::MaxEntries));
    EXPECT_EQ(log->index(0, TrafficLog::SummaryColumn).data().toString(), QStringLiteral("device 1, function 03: 2000"));
    EXPECT_EQ(log->index(log->rowCount() - 1, TrafficLog::SummaryColumn).data().toString(),
              QStringLiteral("device 1, function 03: 11999"));
}

// One form in the time column: three decimals of a second while every entry
// kept was taken polled, six once one taken in bus mode is among them, for
// the rows before it too. The description's whole text is its tooltip, and
// the description takes the width the other columns leave.
TEST_F(TrafficMonitorTest, TheTimeColumnKeepsOneForm)
{
    StartOnPty(false);
    TTrafficMonitor* monitor = Form->Monitor;
    TrafficLog* log = monitor->Log();
    const uint8_t frame[] = {0x01, 0x03};
    const QRegularExpression milli(QStringLiteral("^\\d+\\.\\d{3} s$"));
    const QRegularExpression micro(QStringLiteral("^\\d+\\.\\d{6} s$"));
    auto times = [log] {
        QStringList all;
        for (int row = 0; row < log->rowCount(); ++row)
            all << log->index(row, TrafficLog::TimeColumn).data().toString();
        return all;
    };
    auto allMatch = [](const QStringList& all, const QRegularExpression& form) {
        return std::all_of(all.begin(), all.end(), [&](const QString& t) { return form.match(t).hasMatch(); });
    };
    monitor->Record(RtuFrameHandled(frame, sizeof frame), QStringLiteral("polled"), false);
    monitor->Flush();
    EXPECT_TRUE(allMatch(times(), milli)) << times().join(u' ').toStdString();
    monitor->Record(RtuFrameHandled(frame, sizeof frame), QStringLiteral("bus mode"), true);
    monitor->Record(RtuFrameHandled(frame, sizeof frame), QStringLiteral("polled again"), false);
    monitor->Flush();
    ASSERT_EQ(log->rowCount(), 3);
    EXPECT_TRUE(allMatch(times(), micro)) << times().join(u' ').toStdString();
    QTest::mouseClick(monitor->ButtonClear, Qt::LeftButton);
    monitor->Record(RtuFrameHandled(frame, sizeof frame), QStringLiteral("polled after clear"), false);
    monitor->Flush();
    EXPECT_TRUE(allMatch(times(), milli)) << times().join(u' ').toStdString();

    // An entry a second and a quarter after the opening, as the log keeps it.
    TrafficEntry entry;
    entry.AtUs = 1250042;
    EXPECT_EQ(log->TimeText(entry), QStringLiteral("1.250 s"));
    entry.Microseconds = true;
    std::deque<TrafficEntry> one{entry};
    log->Append(std::move(one));
    EXPECT_EQ(log->TimeText(entry), QStringLiteral("1.250042 s"));

    const QModelIndex summary = log->index(0, TrafficLog::SummaryColumn);
    EXPECT_EQ(summary.data(Qt::ToolTipRole), summary.data(Qt::DisplayRole));
    monitor->show();
    QTableView* view = monitor->View;
    int others = 0;
    for (int column = 0; column < TrafficLog::SummaryColumn; ++column)
        others += view->columnWidth(column);
    EXPECT_GE(others + view->columnWidth(TrafficLog::SummaryColumn), view->viewport()->width() - 1);
    EXPECT_LE(view->horizontalHeader()->sectionSize(TrafficLog::TimeColumn),
              view->fontMetrics().horizontalAdvance(QStringLiteral("86399.999999 s")) + 20);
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
