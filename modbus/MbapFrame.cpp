#include "modbus/MbapFrame.h"

#include <cstring>

MbapRead ReadMbap(const uint8_t* bytes, size_t available)
{
    MbapRead read;
    if (available < 4)
        return read;
    if (GetBeWord(bytes + 2) != 0) {
        read.Status = MbapStatus::WrongProtocol;
        return read;
    }
    if (available < 6)
        return read;
    const uint16_t length = GetBeWord(bytes + 4);
    if (length < MbapMinLength) {
        read.Status = MbapStatus::LengthTooShort;
        return read;
    }
    if (length > MbapMaxLength) {
        read.Status = MbapStatus::LengthTooLong;
        return read;
    }
    const size_t frameLength = size_t(6) + length;
    if (available < frameLength)
        return read;
    read.Status = MbapStatus::Frame;
    read.TransactionId = GetBeWord(bytes);
    read.UnitId = bytes[6];
    read.Pdu = bytes + MbapHeaderLength;
    read.PduLength = uint16_t(length - 1);
    read.FrameLength = uint16_t(frameLength);
    return read;
}

uint16_t PutMbapFrame(uint8_t* frame, uint16_t transactionId, uint8_t unitId, const uint8_t* pdu, uint16_t pduLength)
{
    const uint16_t length = uint16_t(pduLength + 1);
    frame[0] = uint8_t(transactionId >> 8);
    frame[1] = uint8_t(transactionId & 0xFF);
    frame[2] = 0;
    frame[3] = 0;
    frame[4] = uint8_t(length >> 8);
    frame[5] = uint8_t(length & 0xFF);
    frame[6] = unitId;
    if (pduLength > 0)
        std::memmove(frame + MbapHeaderLength, pdu, pduLength);
    return uint16_t(MbapHeaderLength + pduLength);
}

const char* MbapFaultText(MbapStatus status)
{
    switch (status) {
    case MbapStatus::WrongProtocol: return "protocol id not 0";
    case MbapStatus::LengthTooShort: return "length below 2";
    case MbapStatus::LengthTooLong: return "length over 254";
    case MbapStatus::NeedMore:
    case MbapStatus::Frame: break;
    }
    return "";
}
