#include "modbus/RequestLayout.h"

#include "modbus/FrameCodec.h"

bool IsServedFunction(uint8_t function)
{
    return (function >= FnReadCoils && function <= FnWriteSingleRegister) || function == FnWriteMultipleRegisters;
}

uint32_t RequestLength(const uint8_t* request, uint32_t available)
{
    if (available < 2 || !IsServedFunction(request[1]))
        return 0;
    if (request[1] != FnWriteMultipleRegisters)
        return FixedRequestLength;
    if (available < WriteMultipleHeader)
        return 0;
    return WriteMultipleHeader + request[WriteMultipleHeader - 1] + CrcLength;
}
