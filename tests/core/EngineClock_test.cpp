// The program's clock: its alarms call on the thread's event loop, never
// before their time, once; moved, cancelled or destroyed, they keep to that,
// also when another thread arms, moves or cancels them (requests served on
// the serial port's thread), an alarm made on another thread calls on the
// application's, and one made for a thread calls there.
#include "framework/EngineClock.h"
#include "support/WaitUntil.h"

#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(SteadyClock, AnAlarmCallsOnceAtOrAfterItsTime)
{
    SteadyClock& clock = SteadyClock::Instance();
    std::vector<uint64_t> calledAt;
    const auto alarm = clock.NewAlarm([&] { calledAt.push_back(clock.NowUs()); });
    const auto cancelled = clock.NewAlarm([&] { calledAt.push_back(0); });
    const uint64_t dueUs = clock.NowUs() + 2500;
    alarm->CallAt(dueUs - 2000);
    alarm->CallAt(dueUs);  // moved
    cancelled->CallAt(dueUs - 2000);
    cancelled->Cancel();
    EXPECT_TRUE(alarm->Armed());
    EXPECT_FALSE(cancelled->Armed());
    ASSERT_TRUE(WaitUntil([&] { return !calledAt.empty(); }, 2000));
    EXPECT_GE(calledAt[0], dueUs);
    EXPECT_FALSE(alarm->Armed());
    EXPECT_FALSE(WaitUntil([&] { return calledAt.size() > 1; }, 10)) << "once";

    alarm->CallAt(0);  // past: at the first look
    ASSERT_TRUE(WaitUntil([&] { return calledAt.size() == 2; }, 2000));
    EXPECT_NE(calledAt[1], 0u) << "not the cancelled one";
}

// Armed, moved later and cancelled from another thread, each while the
// alarm's timer runs for an earlier time: the call comes on the alarm's
// thread, at the time last asked, and never after a cancel.
TEST(SteadyClock, AnAlarmArmedFromAnotherThreadCallsOnItsOwnAtTheTimeLastAsked)
{
    SteadyClock& clock = SteadyClock::Instance();
    std::vector<uint64_t> calledAt;
    std::vector<QThread*> calledOn;
    const auto call = [&] {
        calledAt.push_back(clock.NowUs());
        calledOn.push_back(QThread::currentThread());
    };
    const auto moved = clock.NewAlarm(call);
    const auto cancelled = clock.NewAlarm([&] { calledAt.push_back(0); });
    const uint64_t startUs = clock.NowUs();
    moved->CallAt(startUs + 2000);
    cancelled->CallAt(startUs + 2000);
    std::thread([&] {
        moved->CallAt(startUs + 30000);  // later than its timer runs for
        cancelled->Cancel();
        EXPECT_TRUE(moved->Armed());
        EXPECT_FALSE(cancelled->Armed());
    }).join();
    ASSERT_TRUE(WaitUntil([&] { return !calledAt.empty(); }, 2000));
    EXPECT_GE(calledAt[0], startUs + 30000) << "called " << calledAt[0] - startUs << " us after the start";
    EXPECT_EQ(calledOn[0], QThread::currentThread());
    EXPECT_FALSE(WaitUntil([&] { return calledAt.size() > 1; }, 50)) << "the cancelled one never calls";

    // Armed earlier from another thread than its timer runs for: on time.
    const uint64_t laterUs = clock.NowUs();
    moved->CallAt(laterUs + 500000);
    std::thread([&] { moved->CallAt(laterUs + 3000); }).join();
    ASSERT_TRUE(WaitUntil([&] { return calledAt.size() == 2; }, 2000));
    EXPECT_LT(calledAt[1], laterUs + 400000);
    EXPECT_GE(calledAt[1], laterUs + 3000);
}

TEST(SteadyClock, AnAlarmMadeOnAnotherThreadCallsOnTheApplicationsThread)
{
    SteadyClock& clock = SteadyClock::Instance();
    QThread* calledOn = nullptr;
    std::unique_ptr<ClockAlarm> alarm;
    std::thread([&] {
        alarm = clock.NewAlarm([&] { calledOn = QThread::currentThread(); });
        alarm->CallAt(clock.NowUs() + 1000);
    }).join();
    ASSERT_TRUE(WaitUntil([&] { return calledOn != nullptr; }, 2000));
    EXPECT_EQ(calledOn, QThread::currentThread());
}

// Made for another thread (the serial port's, where the polled reception
// runs): armed from this thread and again from its own call, it calls there;
// destroyed here, it waits for a call under way and never calls after.
TEST(SteadyClock, AnAlarmForAThreadCallsThereAndItsDestructionWaitsForACallUnderWay)
{
    SteadyClock& clock = SteadyClock::Instance();
    QThread thread;
    thread.start();
    std::atomic<int> calls{0};
    std::atomic<QThread*> calledOn{nullptr};
    std::atomic<bool> inCall{false};
    std::atomic<bool> leftCall{false};
    ClockAlarm* self = nullptr;
    auto alarm = clock.NewAlarmOn(&thread, [&] {
        calledOn = QThread::currentThread();
        if (++calls < 3) {
            self->CallAt(clock.NowUs() + 1000);
            return;
        }
        inCall = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        leftCall = true;
    });
    self = alarm.get();
    std::atomic<bool> lateCalled{false};
    auto destroyedArmed = clock.NewAlarmOn(&thread, [&] { lateCalled = true; });
    destroyedArmed->CallAt(clock.NowUs() + 20000);
    destroyedArmed.reset();
    alarm->CallAt(clock.NowUs() + 1000);
    ASSERT_TRUE(WaitUntil([&] { return inCall.load(); }, 2000));
    alarm.reset();
    EXPECT_TRUE(leftCall) << "destroyed in the middle of its call";
    EXPECT_EQ(calledOn.load(), &thread);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(WaitUntil([&] { return lateCalled.load(); }, 60)) << "called after it was destroyed";
    thread.quit();
    thread.wait();
}

}  // namespace
