// A load of large devices with the engine lock on: the port's thread serves
// while the new devices are built and while the replaced ones are destroyed,
// and every request sees the bus's devices whole, the old ones or the new.
#include "framework/EngineLock.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"
#include "slave/SlaveDevice.h"
#include "support/ListedDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr int Rows = 65536;

TEST(DeviceLoad, RequestsAreServedWhileALoadBuildsAndSeeTheDevicesWhole)
{
    // The old device: every register listed, each holding 5.
    BusDescription old = ListedDevice(Rows);
    for (DeviceRow& row : old.Devices[0].Rows[2])
        row.Value = 5;
    TSlaveBus bus;
    LoadDevices(bus, old);
    ASSERT_EQ(bus.Device(0).Bank().HoldingRegs[Rows - 1], 5);

    EngineLock& lock = EngineLock::Instance();
    lock.TurnOn();  // this thread holds it, as an event's handler does
    std::atomic<bool> loading{true};
    long sawOld = 0, sawNew = 0, sawPart = 0;
    // What a request of the port's thread reads: registers 0 to 99.
    std::thread requests([&] {
        while (loading) {
            if (!lock.TryServe()) {
                std::this_thread::yield();
                continue;
            }
            const uint16_t* cells = bus.Device(0).Bank().HoldingRegs;
            bool allOld = true, allNew = true;
            for (uint16_t address = 0; address < 100; ++address) {
                allOld = allOld && cells[address] == 5;
                allNew = allNew && cells[address] == address;
            }
            sawOld += allOld;
            sawNew += allNew;
            sawPart += !allOld && !allNew;
            lock.EndServe();
            std::this_thread::yield();
        }
    });
    LoadDevices(bus, ListedDevice(Rows));
    EXPECT_TRUE(lock.MainHolds());
    loading = false;
    requests.join();
    lock.TurnOff();

    EXPECT_GT(sawOld, 0) << "no request while the new devices were built";
    EXPECT_GT(sawNew, 0) << "no request while the old devices were destroyed";
    EXPECT_EQ(sawPart, 0) << "a request saw part of a load";
    EXPECT_EQ(bus.Device(0).Bank().HoldingRegs[Rows - 1], Rows - 1);
}

}  // namespace
