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

uint32_t PduRequestLength(const uint8_t* pdu, uint32_t available, bool moreFunctions)
{
    if (available < 1 || !IsServedFunction(pdu[0], moreFunctions))
        return 0;
    switch (pdu[0]) {
    case FnWriteMultipleRegisters:
    case FnWriteMultipleCoils:
        if (available < PduWriteMultipleHeader)
            return 0;
        return PduWriteMultipleHeader + pdu[PduWriteMultipleHeader - 1];
    case FnReadWriteMultiple:
        if (available < PduReadWriteHeader)
            return 0;
        return PduReadWriteHeader + pdu[PduReadWriteHeader - 1];
    case FnReadExceptionStatus:
    case FnReportServerId:
        return 1;
    case FnMaskWriteRegister:
        return 7;
    case FnEncapsulatedInterface:
        return 4;
    default:
        return 5;  // 01 to 06, 08: the function and two 16-bit fields
    }
}

uint32_t RequestLength(const uint8_t* request, uint32_t available, bool moreFunctions)
{
    if (available < 1)
        return 0;
    const uint32_t pdu = PduRequestLength(request + 1, available - 1, moreFunctions);
    return pdu == 0 ? 0 : 1 + pdu + CrcLength;
}
