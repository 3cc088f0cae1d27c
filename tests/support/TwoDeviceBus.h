#pragma once
// The bus the control channel's tests and fuzzer steer: device 17, whose
// holding register 10 holds 1234, and device 30, which answers at 31 too.
#include "registers/DeviceFile.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"

inline void LoadTwoDevices(TSlaveBus& bus)
{
    BusDescription description;
    description.Devices.resize(2);
    description.Devices[0].DeviceAddress = 17;
    description.Devices[0].Rows[2] = {{10, 1234}};
    description.Devices[1].DeviceAddress = 30;
    description.Devices[1].MoreAddressesText = QStringLiteral("31");
    description.Devices[1].Protocol.MoreAddresses = {31};
    LoadDevices(bus, description);
}
