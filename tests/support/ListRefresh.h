#pragma once
#include "slave/SlaveBus.h"
#include "support/WaitUntil.h"

// Lets the event loop run until every list of the bus's devices shows the
// cells changed before (the lists refresh at most every RefreshMs).
inline bool ListsShown(TSlaveBus& bus)
{
    return WaitUntil([&bus] {
        for (int i = 0; i < bus.DeviceCount(); ++i) {
            for (int table = 0; table < 4; ++table) {
                if (bus.Device(i).RowTable(TSlaveDevice::Table(table)).RefreshDue())
                    return false;
            }
        }
        return true;
    });
}
