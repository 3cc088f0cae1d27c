// The program's clock: its alarms call on the thread's event loop, never
// before their time, once; moved, cancelled or destroyed, they keep to that.
#include "framework/EngineClock.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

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

}  // namespace
