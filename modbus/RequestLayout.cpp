/*
 * Works out the full length of a Modbus message from its first bytes, so that a receiver can tell
 * where it ends. Requests pass IsServedFunction, then PduRequestLength for the bare PDU, and
 * RequestLength adds the device address and the CRC. Replies take a separate path through
 * HasReplyLayout and ReplyLength. A result of 0 means either that more bytes are needed or that
 * there is no such layout, and the result alone does not tell which. No state is kept between
 * calls.
 */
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
    case FnEncapsulatedInterface: return true;
    default: return false;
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
        // The byte count is the last byte of the header. A write of two registers has a count of 4
        // and gives 6 + 4 = 10. The count is taken as it stands and is not compared with the
        // quantity field.
        return PduWriteMultipleHeader + pdu[PduWriteMultipleHeader - 1];
    case FnReadWriteMultiple:
        if (available < PduReadWriteHeader)
            return 0;
        return PduReadWriteHeader + pdu[PduReadWriteHeader - 1];
    case FnReadExceptionStatus:
    case FnReportServerId: return 1;
    case FnMaskWriteRegister: return 7;
    case FnEncapsulatedInterface: return 4;
    default: return 5;  // 01 to 06, 08: the function and two 16-bit fields
    }
}

uint32_t RequestLength(const uint8_t* request, uint32_t available, bool moreFunctions)
{
    if (available < 1)
        return 0;
    const uint32_t pdu = PduRequestLength(request + 1, available - 1, moreFunctions);
    // Zero must pass through as it is: with the address and CRC added, an unknown length would
    // come out as 3.
    return pdu == 0 ? 0 : 1 + pdu + CrcLength;
}

bool HasReplyLayout(uint8_t function, bool moreFunctions)
{
    // An exception has a fixed length whatever function it answers, so even 0xAB, the exception to
    // 43, passes here.
    if (function & 0x80)
        return true;
    return function != FnEncapsulatedInterface && IsServedFunction(function, moreFunctions);
}

uint32_t ReplyLength(const uint8_t* reply, uint32_t available, bool moreFunctions)
{
    if (available < 2 || !HasReplyLayout(reply[1], moreFunctions))
        return 0;
    constexpr uint32_t MostReplyBytes = 250;  // 125 registers, 2000 coils
    switch (reply[1]) {
    case FnReadCoils:
    case FnReadDiscreteInputs:
    case FnReadHoldingRegisters:
    case FnReadInputRegisters:
    case FnReadWriteMultiple:
    case FnReportServerId: {
        if (available < 3)
            return 0;
        const uint32_t count = reply[2];
        const bool registers =
            reply[1] == FnReadHoldingRegisters || reply[1] == FnReadInputRegisters || reply[1] == FnReadWriteMultiple;
        if (count == 0 || count > MostReplyBytes || (registers && count % 2 != 0))
            return 0;
        return 3 + count + CrcLength;
    }
    case FnMaskWriteRegister: return 10;
    case FnReadExceptionStatus: return 5;
    default: return reply[1] & 0x80 ? 5 : FixedRequestLength;  // 05 06 08 15 16: the echo of the first fields
    }
}
