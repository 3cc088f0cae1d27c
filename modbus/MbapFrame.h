#pragma once
// The frame of Modbus TCP: a 7-byte MBAP header before the PDU.
//
//   0-1  transaction id   chosen by the master, echoed in the reply
//   2-3  protocol id      0 for Modbus; anything else is not Modbus
//   4-5  length           the bytes that follow it: the unit id and the PDU
//   6    unit id          picks the device, as the address of an RTU frame
//   7-   PDU              function code and data, at most MaxPdu bytes
//
// The fields are big-endian. A frame carries at least a function code, so
// the length lies in 2 .. 254: a TCP frame is at most 7 + 253 = 260 bytes.
// The reader takes the bytes a stream has gathered so far and says whether
// they begin with a whole frame, need more, or cannot be Modbus TCP (the
// stream has then lost its framing, and the connection ends).

#include "modbus/FrameCodec.h"

#include <cstddef>
#include <cstdint>

constexpr int MbapHeaderLength = 7;
constexpr uint16_t MbapMinLength = 2;                    // the unit id and a function code
constexpr uint16_t MbapMaxLength = MaxPdu + 1;           // the unit id and a 253-byte PDU: 254
constexpr int MaxMbapFrame = MbapHeaderLength + MaxPdu;  // 260

enum class MbapStatus {
    NeedMore,        // the bytes so far are the start of a frame
    Frame,           // a whole frame, at the start of the bytes
    WrongProtocol,   // protocol id other than 0
    LengthTooShort,  // length below 2: no function code
    LengthTooLong,   // length over 254: a PDU over 253 bytes
};

struct MbapRead {
    MbapStatus Status = MbapStatus::NeedMore;
    uint16_t TransactionId = 0;
    uint8_t UnitId = 0;
    const uint8_t* Pdu = nullptr;  // into the bytes read, for Frame
    uint16_t PduLength = 0;
    uint16_t FrameLength = 0;  // the bytes the frame takes, header included, for Frame
};

// The frame at the start of bytes[0, available). A wrong field is told as
// soon as it has arrived, before the rest of its header.
MbapRead ReadMbap(const uint8_t* bytes, size_t available);

// The Modbus TCP frame of a PDU, written to frame (7 + pduLength bytes, at
// most MaxMbapFrame); returns its length. pduLength is at most MaxPdu.
uint16_t PutMbapFrame(uint8_t* frame, uint16_t transactionId, uint8_t unitId, const uint8_t* pdu, uint16_t pduLength);

// The words for a status other than Frame and NeedMore, for a monitor line.
const char* MbapFaultText(MbapStatus status);
