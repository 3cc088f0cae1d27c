// The window on a real X server under a window manager, its port on one end
// of a socat pair, real masters on the other: mbpoll writing a listed row,
// and libmodbus writing 10 000 listed rows back to back while the operator
// types. The longest the window's event loop waited meanwhile is printed.
#include "ModbusMaster.h"
#include "support/SocatPair.h"
#include "serial/TSeryCommDevice.h"
#include "support/WaitUntil.h"
#include "support/WindowFixture.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>

namespace {

constexpr int Rows = 10000;

class MasterOnDesktop : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        ASSERT_TRUE(Pair.Start(Dir.path())) << Pair.Error().toStdString();
        WriteIni("[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" + Pair.SlavePath().toLocal8Bit() + "\r\n");
        Start();
        Form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
        ASSERT_TRUE(Form->SeryCommDevice1->Active()) << Messages.join(u'\n').toStdString();
    }
    void TearDown() override
    {
        WindowFixture::TearDown();
        Pair.Stop();
    }

    // Holding registers from `first` to before `end`, each holding 1, through
    // the import button's path.
    void ImportRows(int first, int end)
    {
        const QString path = Dir.filePath(QStringLiteral("rows%1.csv").arg(first));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(RowsCsv(first, end));
        file.close();
        Form->ImportTarget = 3;
        Form->ImportCsv(path);
    }

    QString Shown(int position) const { return Form->List3->Cells(TKeyValueRows::ValueColumn, position); }

    SocatPair Pair;
};

TEST_F(MasterOnDesktop, ListedRowsShowTheMastersWritesWhileTheOperatorTypes)
{
    // A file of a list stays below 65535 bytes: two of them.
    ImportRows(0, Rows / 2);
    ImportRows(Rows / 2, Rows);
    ASSERT_EQ(Form->List3->RowCount(), Rows);

    // mbpoll's register 3 is address 2.
    QProcess mbpoll;
    mbpoll.setProcessChannelMode(QProcess::MergedChannels);
    mbpoll.start(QStringLiteral(MBPOLL_PROGRAM), {"-m", "rtu", "-b", "115200", "-P", "none", "-a", "1", "-o", "2", "-t",
                                                  "4", "-r", "3", Pair.MasterPath(), "1234"});
    const bool finished = WaitUntil([&] { return mbpoll.state() == QProcess::NotRunning; }, 20000);
    if (!finished)
        StopChild(mbpoll);
    ASSERT_TRUE(finished);
    EXPECT_EQ(mbpoll.exitCode(), 0) << mbpoll.readAll().toStdString();
    EXPECT_TRUE(WaitUntil([this] { return Shown(3) == QStringLiteral("1234"); }));

    // The operator types into the device name while a master writes every
    // row, 123 registers a request.
    QLineEdit* name = Form->EditDeviceName;
    name->setFocus();
    ModbusMaster master(Pair.MasterPath(), 1, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    auto written = std::async(std::launch::async, [&master] {
        for (int start = 0; start < Rows; start += 123) {
            std::vector<uint16_t> values(size_t(std::min(123, Rows - start)));
            for (size_t i = 0; i < values.size(); ++i)
                values[i] = uint16_t(20000 + start + int(i));
            if (!master.WriteRegisters(start, values).Ok())
                return false;
        }
        return true;
    });
    QElapsedTimer sinceLast;
    sinceLast.start();
    qint64 longestMs = 0;
    QTimer beat;
    beat.setInterval(5);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        longestMs = std::max(longestMs, sinceLast.elapsed());
        sinceLast.restart();
    });
    beat.start();
    const QString typed = QStringLiteral("meter");
    int keys = 0;
    const bool back = WaitUntil(
        [&] {
            if (keys < typed.size())
                QTest::keyClick(name, typed[keys++].toLatin1());
            return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        60000);
    beat.stop();
    ASSERT_TRUE(back) << "the master did not finish";
    EXPECT_TRUE(written.get()) << "a write failed";
    EXPECT_EQ(name->text(), typed);
    EXPECT_TRUE(WaitUntil([this] { return Shown(Rows) == QString::number(20000 + Rows - 1); }));
    EXPECT_EQ(Shown(1), QStringLiteral("20000"));
    std::printf("longest wait of the event loop while the master wrote %d listed rows: %lld ms\n", Rows,
                static_cast<long long>(longestMs));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

}  // namespace
