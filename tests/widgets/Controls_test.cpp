// The small controls the window is built from.
#include "framework/Controls.h"

#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

namespace {

TEST(TTimer, EnablingARunningTimerKeepsItsRunningInterval)
{
    int ticks = 0;
    TTimer timer(nullptr, 1000, false, [&](TTimer*) { ++ticks; });
    timer.SetEnabled(true);
    QThread::msleep(60);
    timer.SetEnabled(true);  // as a second good frame does to the indicator timer
    EXPECT_LE(timer.RemainingMs(), 950) << "the running interval was restarted";
    timer.SetEnabled(false);
    EXPECT_FALSE(timer.Enabled());
    timer.SetEnabled(true);
    EXPECT_GT(timer.RemainingMs(), 950) << "a stopped timer starts a full interval";
    EXPECT_EQ(ticks, 0);
}

TEST(TTimer, TicksReachTheHandler)
{
    int ticks = 0;
    TTimer timer(nullptr, 5, true, [&](TTimer* sender) {
        EXPECT_NE(sender, nullptr);
        ++ticks;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 2; }, 5000));
    EXPECT_TRUE(timer.Enabled()) << "a timer keeps running after its ticks";
}

}  // namespace
