// A master polls the real window, in bus mode, while the operator does the
// longest things the window does: imports lists of the largest size a list
// file may have, loads a device file of 65 536 rows, and saves a large bus.
// Every read is answered within the master's timeout and holds what the
// device holds; the longest reply is printed. And with requests served on
// the serial port's thread, as the program serves them (the engine lock on),
// a read never sees part of an import or of a load.
#include "WindowOnLinkFixture.h"
#include "app/SlaveOptionsDialog.h"
#include "app/UnsavedDevices.h"
#include "registers/DeviceFile.h"
#include "framework/EngineLock.h"
#include "registers/RegisterBank.h"
#include "slave/Behaviours.h"
#include "support/LargestList.h"
#include "support/ListedDevice.h"
#include "support/WhenModal.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace {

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
    WriteDeviceFile(device, ListedDevice(TableSize));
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

// Device 1 whose first 100 holding registers are listed, each holding value.
BusDescription HundredRows(uint16_t value)
{
    BusDescription bus;
    bus.BusMode = true;
    bus.BusModeGiven = true;
    bus.Devices.resize(1);
    bus.Devices[0].DeviceAddress = 1;
    for (int address = 0; address < 100; ++address)
        bus.Devices[0].Rows[2].push_back({uint16_t(address), value});
    return bus;
}

// The engine lock on before the window is made, as the program's start
// turns it on; the test thread lets go of it and hands the window its work
// through the event loop, where each piece is one event, held whole.
class ServedOnThePortsThread : public PollingWhileBusy {
protected:
    void SetUp() override
    {
        EngineLock::Instance().TurnOn();
        PollingWhileBusy::SetUp();
    }
    void TearDown() override
    {
        PollingWhileBusy::TearDown();
        EngineLock::Instance().TurnOff();
    }
    // Runs work as one event of the window's loop, and waits for it.
    void AsOneEvent(const std::function<void()>& work)
    {
        bool done = false;
        QTimer::singleShot(0, Form.get(), [&] {
            work();
            done = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return done; }, 30000));
    }
};

TEST_F(ServedOnThePortsThread, AReadNeverSeesPartOfAnImportOrALoad)
{
    QTest::mouseClick(Form->CheckBoxFastReply, Qt::LeftButton);
    ASSERT_TRUE(Form->CheckBoxFastReply->isChecked());
    const QString list = Dir.filePath(QStringLiteral("list.csv"));
    {
        QFile file(list);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(LargestList());
    }
    const QString five = Dir.filePath(QStringLiteral("five.json"));
    const QString six = Dir.filePath(QStringLiteral("six.json"));
    WriteDeviceFile(five, HundredRows(5));
    WriteDeviceFile(six, HundredRows(6));
    EngineLock::Instance().Suspend();

    // A read of registers 0 to 99 back to back: each reply's values, as a set.
    std::mutex seenLock;
    std::vector<std::set<uint16_t>> seen;
    Master->SetResponseTimeout(MissAfterMs);
    Poller = std::thread([&] {
        while (!Stopping) {
            const MasterResult read = Master->ReadHolding(0, 100);
            ++Reads;
            if (!read.Ok()) {
                ++Misses;
                continue;
            }
            const std::lock_guard<std::mutex> held(seenLock);
            seen.emplace_back(read.Values.begin(), read.Values.end());
        }
    });
    WaitUntil([] { return false; }, 50);
    // The import stores 0 + 1, 1 + 1 ... from register 0 up; a read in its
    // middle would see some of them and zeros beyond.
    AsOneEvent([&] {
        Form->ImportTarget = 3;
        Form->ImportCsv(list);
    });
    WaitUntil([] { return false; }, 50);
    for (const QString& file : {five, six, five}) {
        AsOneEvent([&] {
            WhenModal(QuestionBoxName,
                      [](QWidget* box) { static_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click(); });
            EXPECT_TRUE(Form->LoadDevice(file));
        });
        WaitUntil([] { return false; }, 50);
    }
    StopPolling();
    EngineLock::Instance().Resume();

    EXPECT_EQ(Misses, 0);
    std::vector<uint16_t> imported(100);
    for (int i = 0; i < 100; ++i)
        imported[size_t(i)] = uint16_t(i + 1);
    const std::set<uint16_t> none{0}, all(imported.begin(), imported.end()), loaded5{5}, loaded6{6};
    long whole[4] = {};
    for (const std::set<uint16_t>& values : seen) {
        const bool one = values == none || values == all || values == loaded5 || values == loaded6;
        EXPECT_TRUE(one) << "a read saw part of an import or a load: " << values.size() << " values";
        whole[0] += values == none;
        whole[1] += values == all;
        whole[2] += values == loaded5;
        whole[3] += values == loaded6;
    }
    EXPECT_GT(whole[0], 0);
    EXPECT_GT(whole[1], 0);
    EXPECT_GT(whole[2], 0);
    EXPECT_GT(whole[3], 0);
}

// Counts the queued calls an object is handed on its thread.
class QueuedCalls : public QObject {
public:
    explicit QueuedCalls(QObject* watched) { watched->installEventFilter(this); }
    int Count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        Count += event->type() == QEvent::MetaCall;
        return false;
    }
};

// A master's writes, served on the serial port's thread, post nothing to the
// window's thread (a wake-up of it a write otherwise): not to the
// unsaved-changes tracker, which stays as it was, nor to the device, whose
// listed rows still show them, nor to its behaviours, which have no row that
// follows or ramps. The operator's change still counts.
TEST_F(ServedOnThePortsThread, AMastersWritesPostNothingToTheWindowsThread)
{
    QTest::mouseClick(Form->CheckBoxFastReply, Qt::LeftButton);
    ASSERT_TRUE(Form->CheckBoxFastReply->isChecked());
    const QString five = Dir.filePath(QStringLiteral("five.json"));
    WriteDeviceFile(five, HundredRows(5));
    ASSERT_TRUE(Form->LoadDevice(five));
    Form->Unsaved->Saved(five);
    ASSERT_FALSE(Form->Unsaved->Unsaved());
    EngineLock::Instance().Suspend();
    QueuedCalls tracker(Form->Unsaved);
    QueuedCalls device(&Form->Bus.Device(0));
    QueuedCalls behaviours(&Form->Bus.Device(0).Behaviours());
    Master->SetResponseTimeout(MissAfterMs);
    for (uint16_t i = 0; i < 20; ++i)
        ASSERT_TRUE(Master->WriteRegisters(i, {uint16_t(i + 1), uint16_t(i + 2)}).Ok());
    const QAbstractItemModel* list = Form->List3->model();
    EXPECT_TRUE(WaitUntil([&] { return list->index(19, 1).data().toString() == QStringLiteral("20"); }, 3000))
        << list->index(19, 1).data().toString().toStdString();
    EngineLock::Instance().Resume();
    EXPECT_EQ(Form->HoldingRegs[19], 20);
    EXPECT_EQ(tracker.Count, 0);
    EXPECT_EQ(device.Count, 0);
    EXPECT_EQ(behaviours.Count, 0);
    EXPECT_FALSE(Form->Unsaved->Unsaved());
    Form->ButtonAddDevice->click();
    EXPECT_TRUE(Form->Unsaved->Unsaved());
}
// While a modal dialog, a menu or a message box is open, its own event loop
// runs inside the event that opened it and sleeps between its events: the
// master's requests meanwhile are served on the port's thread, not handed to
// the window's. An arrival that comes while that loop handles an event of
// its own (a repaint, the lists' refresh) still goes the window's way, so a
// few may; with the lock held for the whole time the modal is up, every one
// of them does.
TEST_F(ServedOnThePortsThread, RequestsWhileAModalIsOpenAreServedOnThePortsThread)
{
    QTest::mouseClick(Form->CheckBoxFastReply, Qt::LeftButton);
    ASSERT_TRUE(Form->CheckBoxFastReply->isChecked());
    const QString five = Dir.filePath(QStringLiteral("five.json"));
    WriteDeviceFile(five, HundredRows(5));
    ASSERT_TRUE(Form->LoadDevice(five));
    int toWindow = 0;
    QObject::connect(Form->SeryCommDevice1, &TSeryCommDevice::BytesArrived, Form.get(), [&] { ++toWindow; });
    Master->SetResponseTimeout(MissAfterMs);
    EngineLock::Instance().Suspend();

    struct Case {
        const char* name;
        const char* modal;  // its object name
        std::function<void(TForm1&)> open;
    };
    const Case cases[] = {
        {"从站选项, a dialog", TSlaveOptionsDialog::DialogName, [](TForm1& form) { form.ButtonSlaveOptions->click(); }},
        {"the row menu", TForm1::RowMenuName,
         [](TForm1& form) { form.ListRowMenu(form.List3, 1, form.List3->mapToGlobal(QPoint(20, 20))); }},
        {"the question before closing", TForm1::SaveQuestionName,
         [](TForm1& form) {
             form.Unsaved->Mark();
             form.close();
         }},
    };
    constexpr int Writes = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        toWindow = 0;
        long failed = 0;
        std::thread master;
        bool opened = false, closed = false;
        // Once the modal is up: the master's writes, each read back, on a
        // thread of its own; when they are done the modal is closed.
        auto* look = new QTimer;
        look->setInterval(5);
        const QDeadlineTimer deadline(10000);
        QObject::connect(look, &QTimer::timeout, [&, look, deadline] {
            QWidget* up = QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                                                            : QApplication::activeModalWidget();
            if (deadline.hasExpired()) {
                look->stop();
                look->deleteLater();
                if (up)
                    up->close();
                return;
            }
            if (!up || up->objectName() != QString::fromLatin1(c.modal))
                return;
            look->stop();
            look->deleteLater();
            opened = true;
            QPointer<QWidget> modal = up;
            master = std::thread([&, modal] {
                for (uint16_t i = 0; i < Writes; ++i) {
                    const uint16_t value = uint16_t(100 + i);
                    const MasterResult read =
                        Master->WriteRegisters(i, {value}).Ok() ? Master->ReadHolding(i, 1) : MasterResult{};
                    failed += !read.Ok() || read.Values != std::vector<uint16_t>{value};
                }
                QMetaObject::invokeMethod(
                    Form.get(),
                    [modal] {
                        if (modal)
                            modal->close();
                    },
                    Qt::QueuedConnection);
            });
        });
        look->start();
        AsOneEvent([&] {
            c.open(*Form);
            closed = true;
        });
        if (master.joinable())
            master.join();
        ASSERT_TRUE(opened);
        ASSERT_TRUE(closed);
        EXPECT_EQ(failed, 0);
        EXPECT_LT(toWindow, Writes) << "arrivals handed to the window's thread while the modal was open";
        std::printf("%s: %d of %d arrivals handed to the window's thread\n", c.name, toWindow, 2 * Writes);
    }
    EngineLock::Instance().Resume();
    EXPECT_TRUE(Form->isVisible()) << "the question before closing was cancelled";
}
}  // namespace
