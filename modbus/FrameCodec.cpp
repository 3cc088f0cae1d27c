#include "modbus/FrameCodec.h"

#include <algorithm>
#include <cstring>

static_assert(TableA[0] == 0x00 && TableA[1] == 0xC1 && TableA[2] == 0x81 && TableA[3] == 0x40);
static_assert(TableB[0] == 0x00 && TableB[1] == 0xC0 && TableB[2] == 0xC1 && TableB[3] == 0x01);

uint16_t Crc16(const uint8_t* bytes, uint16_t length)
{
    uint8_t a = 0xFF;
    uint8_t b = 0xFF;
    for (uint16_t n = 0; n < length; ++n) {
        const uint8_t i = bytes[n] ^ a;
        a = TableA[i] ^ b;
        b = TableB[i];
    }
    return uint16_t(a << 8 | b);
}

// The high half of Crc16 goes first on the wire, which puts the published
// CRC's low byte first.
void PutCrc(uint8_t* frame, uint32_t bodyLength)
{
    const uint16_t crc = Crc16(frame, uint16_t(bodyLength));
    frame[bodyLength] = uint8_t(crc >> 8);
    frame[bodyLength + 1] = uint8_t(crc & 0xFF);
}

uint32_t PutRtuFrame(uint8_t* frame, uint8_t device, const uint8_t* pdu, uint32_t pduLength)
{
    frame[0] = device;
    if (pduLength > 0)
        std::memmove(frame + 1, pdu, pduLength);
    PutCrc(frame, 1 + pduLength);
    return pduLength + RtuFrameOverhead;
}

namespace {

void SendReadReply(PduSink& out, uint8_t function, uint8_t byteCount, const uint8_t* data)
{
    // Room for the largest byte count the argument can carry, so a caller that
    // passes more than MaxReadReplyData cannot write past the buffer; the
    // sink takes no more than a frame carries.
    uint8_t pdu[2 + 255];
    pdu[0] = function;
    pdu[1] = byteCount;
    if (byteCount > 0)  // a reply without data may come with no data area at all
        std::memcpy(pdu + 2, data, byteCount);
    out.PutPdu(pdu, uint16_t(std::min(2 + int(byteCount), int(out.ReplyRoom))));
}

void SendEcho(PduSink& out, uint8_t function, uint16_t address, uint16_t third)
{
    const uint8_t pdu[5] = {function, uint8_t(address >> 8), uint8_t(address), uint8_t(third >> 8), uint8_t(third)};
    out.PutPdu(pdu, 5);
}

}  // namespace

void SendReadCoilsReply(PduSink& out, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(out, FnReadCoils, byteCount, data);
}

void SendReadDiscreteReply(PduSink& out, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(out, FnReadDiscreteInputs, byteCount, data);
}

void SendReadHoldingReply(PduSink& out, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(out, FnReadHoldingRegisters, byteCount, data);
}

void SendReadWriteReply(PduSink& out, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(out, FnReadWriteMultiple, byteCount, data);
}

void SendReadInputRegsReply(PduSink& out, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(out, FnReadInputRegisters, byteCount, data);
}

void SendWriteCoilReply(PduSink& out, uint16_t coil, uint16_t value)
{
    SendEcho(out, FnWriteSingleCoil, coil, value);
}

void SendWriteRegisterReply(PduSink& out, uint16_t reg, uint16_t value)
{
    SendEcho(out, FnWriteSingleRegister, reg, value);
}

void SendWriteMultipleReply(PduSink& out, uint16_t start, uint16_t quantity)
{
    SendEcho(out, FnWriteMultipleRegisters, start, quantity);
}

void SendWriteCoilsReply(PduSink& out, uint16_t start, uint16_t quantity)
{
    SendEcho(out, FnWriteMultipleCoils, start, quantity);
}

void SendReply(PduSink& out, uint8_t function, const uint8_t* body, uint8_t bodyLength)
{
    // A body longer than a frame takes is cut where the frame ends.
    const int length = std::min(int(bodyLength), std::min(int(out.ReplyRoom), MaxPdu) - 1);
    uint8_t pdu[MaxPdu];
    pdu[0] = function;
    if (length > 0)
        std::memcpy(pdu + 1, body, size_t(length));
    out.PutPdu(pdu, uint16_t(1 + length));
}

void SendExceptionReply(PduSink& out, uint8_t function, uint8_t exceptionCode)
{
    const uint8_t pdu[2] = {uint8_t(function | ExceptionFlag), exceptionCode};
    out.PutPdu(pdu, 2);
}
