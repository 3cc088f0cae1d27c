// With the engine lock on (framework/EngineLock.h), both receptions serve a
// request on the serial port's thread (bus mode as its bytes arrive, the
// polled reception at its poll and its silence alarm), so a reply never
// waits for the main thread; and never while the main thread holds the lock
// (an operator's edit, an import, a load or a save's copy under way): such a
// request is served by the main thread once it lets go, whole.
#include "framework/EngineLock.h"
#include "serial/TSeryCommDevice.h"
#include "slave/SerialSlaveRunner.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"
#include "support/PtyPair.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <QCoreApplication>

#include <poll.h>
#include <unistd.h>

namespace {

// What the far end receives within timeoutMs, without running the event loop.
QByteArray ReadWithoutTheLoop(int fd, int count, int timeoutMs)
{
    QByteArray got;
    const auto by = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && std::chrono::steady_clock::now() < by) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0)
            continue;
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            got.append(chunk, int(n));
    }
    return got;
}

// A port on a pty pair and its bus, with the engine lock turned on as a
// host turns it on (this thread holds it from here) and off at the end.
class ServedOnThePortsThread : public ::testing::Test {
protected:
    ServedOnThePortsThread()
    {
        Lock.TurnOn();
        Port.SetPortName(QStringLiteral("COM1"), Pair.SlavePath());
        Port.SetBaud(DefaultBaudIndex);
    }
    ~ServedOnThePortsThread() override { Lock.TurnOff(); }

    EngineLock& Lock = EngineLock::Instance();
    PtyPair Pair;
    TSeryCommDevice Port;
    TSlaveBus Bus;
};

TEST_F(ServedOnThePortsThread, AReplyNeverWaitsForTheMainThreadNorComesInTheMiddleOfItsWork)
{
    TSerialSlaveRunner runner(Port, Bus);
    runner.SetBusMode(true);
    ASSERT_NO_THROW(runner.Open());
    const QByteArray read = WithCrc("01 03 00 05 00 02");
    const auto reply = [](uint16_t a, uint16_t b) {
        return WithCrc(QByteArray("\x01\x03\x04", 3) + char(a >> 8) + char(a & 0xFF) + char(b >> 8) + char(b & 0xFF));
    };

    // The main thread's work under way: the two cells change together, and
    // no request is served in between.
    const uint16_t first[] = {1, 1};
    Bus.Device(0).Store(TSlaveDevice::HoldingRegisters, 5, first, 1, ChangeOrigin::Operator);
    Pair.WriteFarEnd(read);
    EXPECT_EQ(Spaced(ReadWithoutTheLoop(Pair.MasterFd(), 9, 200)), "")
        << "served in the middle of the main thread's work";
    Bus.Device(0).Store(TSlaveDevice::HoldingRegisters, 6, first + 1, 1, ChangeOrigin::Operator);
    // Its work done, the main thread serves what waited as its loop runs.
    EXPECT_EQ(Spaced(Pair.ReadFarEnd(9, 2000)), Spaced(reply(1, 1)));

    // The main thread asleep, its loop not running: the port's thread serves.
    Lock.Suspend();
    Pair.WriteFarEnd(read);
    EXPECT_EQ(Spaced(ReadWithoutTheLoop(Pair.MasterFd(), 9, 2000)), Spaced(reply(1, 1)));
    Lock.Resume();
    const uint16_t second[] = {2, 3};
    Bus.Device(0).Store(TSlaveDevice::HoldingRegisters, 5, second, 2, ChangeOrigin::Operator);
    Lock.Suspend();
    Pair.WriteFarEnd(read);
    EXPECT_EQ(Spaced(ReadWithoutTheLoop(Pair.MasterFd(), 9, 2000)), Spaced(reply(2, 3)));
    Lock.Resume();
    runner.Close();
}

// The same for the polled reception: its 100 ms poll and 11 ms silence run
// on the port's thread while the main thread sleeps, and are handed to the
// main thread while it holds the Lock.
TEST_F(ServedOnThePortsThread, APolledRequestIsAnsweredWhileTheMainThreadIsBlocked)
{
    TSerialSlaveRunner runner(Port, Bus);
    ASSERT_TRUE(runner.Polling());
    ASSERT_NO_THROW(runner.Open());
    const QByteArray read = WithCrc("01 03 00 05 00 02");
    const uint16_t cells[] = {7, 8};
    Bus.Device(0).Store(TSlaveDevice::HoldingRegisters, 5, cells, 2, ChangeOrigin::Operator);
    const QByteArray reply = WithCrc("01 03 04 00 07 00 08");

    // The main thread holds the lock: three polls pass, nothing is served
    // until its loop runs the run handed to it.
    Pair.WriteFarEnd(read);
    EXPECT_EQ(Spaced(ReadWithoutTheLoop(Pair.MasterFd(), 9, 300)), "") << "served while the main thread holds the lock";
    EXPECT_EQ(Spaced(Pair.ReadFarEnd(9, 2000)), Spaced(reply));

    // The main thread blocked, its loop not running: the port's thread
    // polls, waits out the silence and answers, request after request.
    Lock.Suspend();
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        Pair.WriteFarEnd(read);
        EXPECT_EQ(Spaced(ReadWithoutTheLoop(Pair.MasterFd(), 9, 2000)), Spaced(reply));
    }
    Lock.Resume();
    runner.Close();
}

// The operator's steps on the main thread (bus mode switched, the port
// closed and opened, the line settings changed, the runner made anew), each
// under the lock as an event is, while a master sends request after request
// that the port's thread serves between the steps: no alarm calls into a
// runner that is gone, no step waits on the port's thread for ever, and the
// reception is whole after them.
TEST_F(ServedOnThePortsThread, TheOperatorsStepsBetweenRequestsLeaveTheReceptionWhole)
{
    const uint16_t cells[] = {7, 8};
    Bus.Device(0).Store(TSlaveDevice::HoldingRegisters, 5, cells, 2, ChangeOrigin::Operator);
    auto runner = std::make_unique<TSerialSlaveRunner>(Port, Bus);
    ASSERT_NO_THROW(runner->Open());
    const QByteArray read = WithCrc("01 03 00 05 00 02");
    std::atomic<bool> stop{false};
    std::thread master([&] {
        for (int n = 0; !stop; ++n) {
            (void)::write(Pair.MasterFd(), read.constData(), size_t(read.size()));
            (void)ReadWithoutTheLoop(Pair.MasterFd(), 1 << 16, 3 + n % 25);
        }
    });
    Lock.Suspend();
    for (int step = 0; step < 240; ++step) {
        {
            const EngineLock::MainHold hold;
            switch (step % 6) {
            case 0: runner->SetBusMode(true); break;
            case 1: runner->SetBusMode(false); break;
            case 2: runner->Close(); break;
            case 3: ASSERT_NO_THROW(runner->Open()); break;
            case 4: runner->LineSettingsChanged(); break;
            case 5:
                runner.reset();
                runner = std::make_unique<TSerialSlaveRunner>(Port, Bus);
                break;
            }
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(step * 7 % 13));
    }
    stop = true;
    master.join();
    {
        const EngineLock::MainHold hold;
        runner->SetBusMode(false);
    }
    (void)ReadWithoutTheLoop(Pair.MasterFd(), 1 << 16, 200);
    Pair.WriteFarEnd(read);
    EXPECT_EQ(Spaced(ReadWithoutTheLoop(Pair.MasterFd(), 9, 2000)), Spaced(WithCrc("01 03 04 00 07 00 08")));
    Lock.Resume();
    runner->Close();
}

}  // namespace
