// A master polls the real window, in bus mode, while the operator does the
// longest things the window does: imports lists of the largest size a list
// file may have, loads a device file of 65 536 rows, and saves a large bus.
// Every read is answered within the master's timeout and holds what the
// device holds; the longest reply is printed.
#include "WindowOnLinkFixture.h"
#include "registers/DeviceFile.h"
#include "registers/RegisterBank.h"
#include "support/WhenModal.h"

#include <QCheckBox>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int CsvFileBytes = 65534;

// A list file of the largest size an import takes: rows from address 0
// up, each holding its address + 1.
QByteArray LargestList()
{
    QByteArray text = "address,value\r\n";
    for (int address = 0;; ++address) {
        const QByteArray line = QByteArray::number(address) + "," + QByteArray::number(address + 1) + "\r\n";
        if (text.size() + line.size() > CsvFileBytes)
            break;
        text += line;
    }
    return text;
}

// Device 1 whose holding-register list lists every address, each holding
// its address; bus mode.
BusDescription ListedDevice()
{
    BusDescription bus;
    bus.BusMode = true;
    bus.BusModeGiven = true;
    bus.Devices.resize(1);
    bus.Devices[0].DeviceAddress = 1;
    for (int address = 0; address < TableSize; ++address)
        bus.Devices[0].Rows[2].push_back({uint16_t(address), uint16_t(address)});
    return bus;
}

class PollingWhileBusy : public WindowOnLinkFixture<> {
protected:
    // A read of 10 holding registers from address 0 every 5 ms on a thread
    // of its own, each given MissAfterMs, until Stop.
    static constexpr int MissAfterMs = 1000;

    void StartPolling()
    {
        Master->SetResponseTimeout(MissAfterMs);
        Poller = std::thread([this] {
            while (!Stopping) {
                const auto start = std::chrono::steady_clock::now();
                const MasterResult read = Master->ReadHolding(0, 10);
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                Longest = std::max(Longest.load(), ms);
                ++Reads;
                if (!read.Ok())
                    ++Misses;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void StopPolling()
    {
        // The window keeps running while the last read comes back.
        Stopping = true;
        WaitUntil([] { return false; }, 50);
        Await([this] {
            Poller.join();
            return 0;
        });
    }
    void TearDown() override
    {
        if (Poller.joinable()) {
            Stopping = true;
            Poller.join();
        }
        WindowOnLinkFixture<>::TearDown();
    }

    std::thread Poller;
    std::atomic<bool> Stopping{false};
    std::atomic<long> Reads{0};
    std::atomic<long> Misses{0};
    std::atomic<double> Longest{0};
};

TEST_F(PollingWhileBusy, AMasterPollsWithoutAMissWhileTheWindowImportsLoadsAndSaves)
{
    QTest::mouseClick(Form->CheckBoxFastReply, Qt::LeftButton);
    ASSERT_TRUE(Form->CheckBoxFastReply->isChecked());
    ASSERT_TRUE(OnMaster([](ModbusMaster& m) { return m.ReadHolding(0, 10); }).Ok());
    const QString device = Dir.filePath(QStringLiteral("listed.json"));
    WriteDeviceFile(device, ListedDevice());
    const QByteArray list = LargestList();

    StartPolling();
    WaitUntil([] { return false; }, 100);
    for (int target = 1; target <= 4; ++target)
        Import(target, list);
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
    WaitUntil([] { return false; }, 100);
    // Loading over rows asks first.
    WhenModal(QuestionBoxName, [](QWidget* box) { static_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click(); });
    ASSERT_TRUE(Form->LoadDevice(device)) << Messages.join(u'\n').toStdString();
    EXPECT_EQ(Form->List3->RowCount(), TableSize);
    WaitUntil([] { return false; }, 100);
    ASSERT_TRUE(Form->SaveDevice(Dir.filePath(QStringLiteral("saved.json"))));
    ASSERT_TRUE(WaitUntil([&] { return Form->Engine->Saves().Pending() == 0; }, 30000));
    WaitUntil([] { return false; }, 100);
    StopPolling();

    std::printf("%ld reads, the longest %.1f ms\n", Reads.load(), Longest.load());
    EXPECT_GT(Reads, 20);
    EXPECT_EQ(Misses, 0) << "the longest read took " << Longest.load() << " ms";
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
    EXPECT_EQ(ReadDeviceFile(Dir.filePath(QStringLiteral("saved.json"))).Devices[0].Rows[2].size(), size_t(TableSize));
    // The loaded device is what the master reads now.
    const MasterResult read = Await([this] { return Master->ReadHolding(0, 10); });
    EXPECT_EQ(read.Values, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
