#include "modbus/RequestLayout.h"

#include "modbus/FrameCodec.h"

bool IsServedFunction(uint8_t function, bool moreFunctions)
{
    if ((function >= FnReadCoils && function <= FnWriteSingleRegister) || function == FnWriteMultipleRegisters)
        return true;
    if (!moreFunctions)
        return false;
    switch (function) {
    case FnReadExceptionStatus:
    case FnDiagnostics:
    case FnWriteMultipleCoils:
    case FnReportServerId:
    case FnMaskWriteRegister:
    case FnReadWriteMultiple:
    case FnEncapsulatedInterface:
        return true;
    default:
        return false;
    }
}

uint32_t RequestLength(const uint8_t* request, uint32_t available, bool moreFunctions)
{
    if (available < 2 || !IsServedFunction(request[1], moreFunctions))
        return 0;
    switch (request[1]) {
    case FnWriteMultipleRegisters:
    case FnWriteMultipleCoils:
        if (available < WriteMultipleHeader)
            return 0;
        return WriteMultipleHeader + request[WriteMultipleHeader - 1] + CrcLength;
    case FnReadWriteMultiple:
        if (available < ReadWriteHeader)
            return 0;
        return ReadWriteHeader + request[ReadWriteHeader - 1] + CrcLength;
    case FnReadExceptionStatus:
    case FnReportServerId:
        return 2 + CrcLength;
    case FnMaskWriteRegister:
        return 8 + CrcLength;
    case FnEncapsulatedInterface:
        return 5 + CrcLength;
    default:
        return FixedRequestLength;  // 01 to 06, 08
    }
}
