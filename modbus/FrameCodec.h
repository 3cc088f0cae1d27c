#pragma once
// Byte-level layer of the Modbus slave: the CRC-16 of the serial line, the
// big-endian field read, one builder per kind of reply PDU (function code and
// data, what every Modbus transport carries), and the RTU frame around a PDU
// (device address, PDU, CRC). The builders are free functions with no state;
// each assembles its PDU on the stack and hands it over in one call.

#include <array>
#include <cstdint>

constexpr int MaxPdu = 253;         // a Modbus PDU: what a 256-byte RTU frame, or a TCP frame after its header, carries
constexpr int MaxReplyFrame = 255;  // of RTU: its length travels to the serial link as one byte
constexpr int RtuFrameOverhead = 3;  // the device address before the PDU, the CRC after it
constexpr int MaxRtuReplyPdu = MaxReplyFrame - RtuFrameOverhead;
constexpr int MaxReadReplyData = MaxRtuReplyPdu - 2;  // after the function code and the byte count: 125 registers

// Where a finished reply PDU goes: the dispatcher's result, or a recorder in tests.
class PduSink {
public:
    virtual void PutPdu(const uint8_t* bytes, uint16_t count) = 0;

    // The longest reply PDU the transport it goes out on carries (at most
    // MaxPdu): an RTU reply's unless the sink is told otherwise. The
    // builders cut what is longer.
    uint16_t ReplyRoom = MaxRtuReplyPdu;

protected:
    ~PduSink() = default;
};

// Function codes of the requests the slave serves; an exception reply
// carries the request's code with its high bit set.
constexpr uint8_t FnReadCoils = 0x01;
constexpr uint8_t FnReadDiscreteInputs = 0x02;
constexpr uint8_t FnReadHoldingRegisters = 0x03;
constexpr uint8_t FnReadInputRegisters = 0x04;
constexpr uint8_t FnWriteSingleCoil = 0x05;
constexpr uint8_t FnWriteSingleRegister = 0x06;
constexpr uint8_t FnWriteMultipleRegisters = 0x10;
// Served only with the protocol additions on.
constexpr uint8_t FnReadExceptionStatus = 0x07;
constexpr uint8_t FnDiagnostics = 0x08;
constexpr uint8_t FnWriteMultipleCoils = 0x0F;
constexpr uint8_t FnReportServerId = 0x11;
constexpr uint8_t FnMaskWriteRegister = 0x16;
constexpr uint8_t FnReadWriteMultiple = 0x17;
constexpr uint8_t FnEncapsulatedInterface = 0x2B;
constexpr uint8_t MeiReadDeviceId = 0x0E;
constexpr uint8_t ExceptionFlag = 0x80;

// Table-driven CRC tables of the Modbus serial line, built by their rule:
// eight reflected steps of polynomial 0xA001 from the index; A holds the low
// byte of the result, B the high byte.
namespace crc_detail {
constexpr uint16_t Reflected(uint8_t index)
{
    uint16_t value = index;
    for (int step = 0; step < 8; ++step)
        value = (value & 1) ? uint16_t((value >> 1) ^ 0xA001) : uint16_t(value >> 1);
    return value;
}
constexpr std::array<uint8_t, 256> Table(bool highByte)
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[i] = highByte ? uint8_t(Reflected(uint8_t(i)) >> 8) : uint8_t(Reflected(uint8_t(i)) & 0xFF);
    return table;
}
}  // namespace crc_detail

inline constexpr std::array<uint8_t, 256> TableA = crc_detail::Table(false);
inline constexpr std::array<uint8_t, 256> TableB = crc_detail::Table(true);

// CRC-16/MODBUS with its two bytes swapped: the high half is the byte sent
// first. Over an intact frame including its CRC it yields 0.
uint16_t Crc16(const uint8_t* bytes, uint16_t length);

inline uint16_t GetBeWord(const uint8_t* bytes)
{
    return uint16_t(bytes[0] << 8 | bytes[1]);
}

// Writes the CRC of frame[0, bodyLength) into the two bytes after it, in the
// order they go on the wire; the one place that knows that order.
void PutCrc(uint8_t* frame, uint32_t bodyLength);

// The RTU frame of a PDU: the device address, the PDU, the CRC, written to
// frame (pduLength + 3 bytes); returns its length.
uint32_t PutRtuFrame(uint8_t* frame, uint8_t device, const uint8_t* pdu, uint32_t pduLength);

// Read replies: function, byte count N, N data bytes (2 + N bytes).
void SendReadCoilsReply(PduSink& out, uint8_t byteCount, const uint8_t* data);
void SendReadDiscreteReply(PduSink& out, uint8_t byteCount, const uint8_t* data);
void SendReadHoldingReply(PduSink& out, uint8_t byteCount, const uint8_t* data);
void SendReadInputRegsReply(PduSink& out, uint8_t byteCount, const uint8_t* data);
// The read part of read/write multiple registers (23), laid out the same way.
void SendReadWriteReply(PduSink& out, uint8_t byteCount, const uint8_t* data);

// Write echoes: function, two 16-bit fields (5 bytes).
void SendWriteCoilReply(PduSink& out, uint16_t coil, uint16_t value);
void SendWriteRegisterReply(PduSink& out, uint16_t reg, uint16_t value);
void SendWriteMultipleReply(PduSink& out, uint16_t start, uint16_t quantity);
// Write multiple coils echo: 0x0F, start, quantity (5 bytes).
void SendWriteCoilsReply(PduSink& out, uint16_t start, uint16_t quantity);
// Any other reply: function, the body as given.
void SendReply(PduSink& out, uint8_t function, const uint8_t* body, uint8_t bodyLength);

// Exception reply: function OR 0x80, exception code (2 bytes).
void SendExceptionReply(PduSink& out, uint8_t function, uint8_t exceptionCode);
