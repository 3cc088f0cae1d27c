/*
 * Adapts the serial component to the slave line's interface, passing bytes both ways and turning
 * microsecond arrival stamps into wrapping millisecond ticks.
 */
#include "slave/SerialSlaveLink.h"

#include "framework/EngineClock.h"
#include "serial/SerialLink.h"
#include "serial/TSeryCommDevice.h"

uint32_t SteadyTickMs()
{
    return uint32_t(SteadyClock::Instance().NowUs() / 1000);
}

bool TSerialSlaveLink::ReadByte(uint8_t& byte)
{
    return CommReadByte(Device, byte);
}

bool TSerialSlaveLink::ReadStampedByte(uint8_t& byte, uint32_t& arrivedMs)
{
    uint64_t arrivedUs = 0;
    // When no byte is read, arrivedMs keeps the tick the caller put in.
    if (ReadChunk(&byte, 1, arrivedUs) != 1)
        return false;
    arrivedMs = uint32_t(arrivedUs / 1000);  // the bus's tick on SteadyClock
    return true;
}

int TSerialSlaveLink::ReadChunk(uint8_t* buffer, int count, uint64_t& arrivedUs)
{
    // A closed port gives 0, which ends the bus reception's drain loop.
    return Device.Active() ? Device.ReadChunk(buffer, count, arrivedUs) : 0;
}

void TSerialSlaveLink::Send(const uint8_t* bytes, uint8_t count)
{
    CommSend(Device, bytes, count);
}
