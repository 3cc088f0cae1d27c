#include "serial/SerialLink.h"

#include "serial/TSeryCommDevice.h"

void CommSend(TSeryCommDevice& device, const uint8_t* bytes, uint8_t count)
{
    if (device.Active())
        device.Write(bytes, count);  // what does not fit in the queue is lost, as on the line
}

bool CommReadByte(TSeryCommDevice& device, uint8_t& byte)
{
    if (!device.Active())
        return false;
    uint8_t b = 0;
    if (device.Read(&b, 1) != 1)
        return false;
    byte = b;
    return true;
}
