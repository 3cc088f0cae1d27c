#pragma once
// A bus-mode device whose holding-register list lists addresses 0 to
// rows - 1 in order, each holding its own address: a large list whose every
// value says where it stands.
#include "registers/DeviceFile.h"

#include <cstdint>

inline BusDescription ListedDevice(int rows)
{
    BusDescription bus;
    bus.BusMode = true;
    bus.BusModeGiven = true;
    bus.Devices.resize(1);
    bus.Devices[0].DeviceAddress = 1;
    for (int address = 0; address < rows; ++address)
        bus.Devices[0].Rows[2].push_back({uint16_t(address), uint16_t(address)});
    return bus;
}
