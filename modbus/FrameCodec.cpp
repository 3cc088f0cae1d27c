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

void SendFrame(FrameSink& link, const uint8_t* frame, uint8_t length)
{
    link.CommSend(frame, length);
}

// The high half of Crc16 goes first on the wire, which puts the published
// CRC's low byte first.
void PutCrc(uint8_t* frame, uint32_t bodyLength)
{
    const uint16_t crc = Crc16(frame, uint16_t(bodyLength));
    frame[bodyLength] = uint8_t(crc >> 8);
    frame[bodyLength + 1] = uint8_t(crc & 0xFF);
}

namespace {

// Appends the CRC over frame[0, length) and sends the frame.
void SendWithCrc(FrameSink& link, uint8_t* frame, int length)
{
    PutCrc(frame, uint32_t(length));
    SendFrame(link, frame, uint8_t(length + 2));
}

void SendReadReply(FrameSink& link, uint8_t device, uint8_t function, uint8_t byteCount,
                   const uint8_t* data)
{
    // Room for the largest byte count the argument can carry, so a caller that
    // passes more than MaxReadReplyData cannot write past the buffer.
    uint8_t frame[3 + 255 + 2];
    frame[0] = device;
    frame[1] = function;
    frame[2] = byteCount;
    if (byteCount > 0)  // a reply without data may come with no data area at all
        std::memcpy(frame + 3, data, byteCount);
    SendWithCrc(link, frame, 3 + byteCount);
}

void SendEcho(FrameSink& link, uint8_t device, uint8_t function, uint16_t address, uint16_t third)
{
    uint8_t frame[8] = {device, function, uint8_t(address >> 8), uint8_t(address),
                        uint8_t(third >> 8), uint8_t(third)};
    SendWithCrc(link, frame, 6);
}

}  // namespace

void SendReadCoilsReply(FrameSink& link, uint8_t device, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(link, device, FnReadCoils, byteCount, data);
}

void SendReadDiscreteReply(FrameSink& link, uint8_t device, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(link, device, FnReadDiscreteInputs, byteCount, data);
}

void SendReadHoldingReply(FrameSink& link, uint8_t device, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(link, device, FnReadHoldingRegisters, byteCount, data);
}

void SendReadWriteReply(FrameSink& link, uint8_t device, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(link, device, FnReadWriteMultiple, byteCount, data);
}

void SendReadInputRegsReply(FrameSink& link, uint8_t device, uint8_t byteCount, const uint8_t* data)
{
    SendReadReply(link, device, FnReadInputRegisters, byteCount, data);
}

void SendWriteCoilReply(FrameSink& link, uint8_t device, uint16_t coil, uint16_t value)
{
    SendEcho(link, device, FnWriteSingleCoil, coil, value);
}

void SendWriteRegisterReply(FrameSink& link, uint8_t device, uint16_t reg, uint16_t value)
{
    SendEcho(link, device, FnWriteSingleRegister, reg, value);
}

void SendWriteMultipleReply(FrameSink& link, uint8_t device, uint16_t start, uint16_t quantity)
{
    SendEcho(link, device, FnWriteMultipleRegisters, start, quantity);
}

void SendWriteCoilsReply(FrameSink& link, uint8_t device, uint16_t start, uint16_t quantity)
{
    SendEcho(link, device, FnWriteMultipleCoils, start, quantity);
}

void SendReply(FrameSink& link, uint8_t device, uint8_t function, const uint8_t* body, uint8_t bodyLength)
{
    // A body longer than a frame takes is cut where the frame ends.
    const int length = std::min(int(bodyLength), MaxReplyFrame - 4);
    uint8_t frame[MaxReplyFrame];
    frame[0] = device;
    frame[1] = function;
    if (length > 0)
        std::memcpy(frame + 2, body, size_t(length));
    SendWithCrc(link, frame, 2 + length);
}

void SendExceptionReply(FrameSink& link, uint8_t device, uint8_t function, uint8_t exceptionCode)
{
    uint8_t frame[5] = {device, uint8_t(function | ExceptionFlag), exceptionCode};
    SendWithCrc(link, frame, 3);
}
