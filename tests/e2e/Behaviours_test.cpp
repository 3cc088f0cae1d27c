// Values that move by themselves, on the line: the headless program serves a
// device file whose rows have behaviours, and a libmodbus master sees a count
// advance over time and per read, a status follow its command after its
// delay, and a seeded random give the same values in two runs.
#include "HeadlessProcess.h"
#include "ModbusMaster.h"
#include "support/QtPrinters.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

QByteArray DeviceWithRows(const QByteArray& holding)
{
    return R"({"format": "varnel-device", "version": 3, "devices": [{"deviceAddress": 17, "holdingRegisters": [)" +
           holding + "]}]}";
}

int ReadOne(ModbusMaster& master, int address)
{
    const MasterResult read = master.ReadHolding(address, 1);
    EXPECT_TRUE(read.Ok()) << ::testing::PrintToString(read);
    return read.Ok() && !read.Values.empty() ? read.Values[0] : -1;
}

// A count every 100 ms advances by the steps the time between two reads
// holds; one on read advances once after each read.
TEST(BehavioursOnTheLine, ACountAdvancesOverTimeAndPerRead)
{
    HeadlessProcess slave;
    ASSERT_TRUE(slave.ServeDevice(DeviceWithRows(
        R"({"address": 0, "value": 0, "behaviour": {"kind": "count", "everyMs": 100, "step": 2, "min": 0, "max": 65534}},
           {"address": 1, "value": 5, "behaviour": {"kind": "count", "onRead": true, "step": 1, "min": 0, "max": 65535}})")))
        << slave.Failure.toStdString();
    ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();

    QElapsedTimer between;
    const int first = ReadOne(master, 0);
    between.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int second = ReadOne(master, 0);
    const qint64 ms = between.elapsed();
    // Each read takes a few ms on the pty: one step either way.
    EXPECT_GE(second - first, 2 * (int(ms / 100) - 1)) << first << " then " << second << " after " << ms << " ms";
    EXPECT_LE(second - first, 2 * (int(ms / 100) + 1)) << first << " then " << second << " after " << ms << " ms";
    EXPECT_EQ(second % 2, 0);

    std::vector<int> polls;
    for (int i = 0; i < 5; ++i)
        polls.push_back(ReadOne(master, 1));
    EXPECT_EQ(polls, (std::vector<int>{5, 6, 7, 8, 9}));
}

// A status follows its command: a master writes the command, and the status
// answers it after the delay, scaled.
TEST(BehavioursOnTheLine, AFollowAnswersAWrittenCommandAfterItsDelay)
{
    HeadlessProcess slave;
    ASSERT_TRUE(slave.ServeDevice(DeviceWithRows(
        R"({"address": 10, "value": 0},
           {"address": 20, "value": 0, "behaviour": {"kind": "follow", "address": 10, "delayMs": 300, "scale": 10, "offset": 1}})")))
        << slave.Failure.toStdString();
    ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    QElapsedTimer since;
    ASSERT_TRUE(master.WriteRegister(10, 4).Ok());
    since.start();
    EXPECT_EQ(ReadOne(master, 20), 0) << "not before its delay";
    int status = 0;
    while (since.elapsed() < 3000 && (status = ReadOne(master, 20)) != 41)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status, 41);
    EXPECT_GE(since.elapsed(), 300 - 20) << "the write's reply came a little after the write";
}

// A random with a seed gives the same values in two runs (on read, so that
// the clock does not matter).
TEST(BehavioursOnTheLine, ASeededRandomRepeatsAcrossRuns)
{
    const auto run = [] {
        HeadlessProcess slave;
        std::vector<int> values;
        EXPECT_TRUE(slave.ServeDevice(DeviceWithRows(
            R"({"address": 3, "value": 0, "behaviour": {"kind": "random", "onRead": true, "min": 0, "max": 1000, "seed": 77}})")))
            << slave.Failure.toStdString();
        ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
        EXPECT_TRUE(master.Connected()) << master.Error().toStdString();
        for (int i = 0; i < 6 && master.Connected(); ++i)
            values.push_back(ReadOne(master, 3));
        return values;
    };
    const std::vector<int> first = run();
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(run(), first);
    EXPECT_GT(std::set<int>(first.begin() + 1, first.end()).size(), 2u) << "it moves";
}

}  // namespace
