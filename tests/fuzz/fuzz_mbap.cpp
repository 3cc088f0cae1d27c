// The Modbus TCP header's reader against a model of the framing written here,
// over the input taken as the bytes of one TCP stream. From the start of each
// frame the reader is asked about every prefix of the rest (up to one frame
// and a few bytes more), as a stream delivers it in pieces, and must answer
// what the model does:
//
//   under 4 bytes: more needed; a protocol id (bytes 2-3, big-endian) other
//   than 0: wrong protocol; under 6 bytes: more needed; a length (bytes 4-5)
//   below 2 or over 254: too short or too long; fewer than 6 + length bytes:
//   more needed; else a frame of 6 + length bytes, transaction id bytes 0-1,
//   unit id byte 6, the PDU after it.
//
// A frame read is built again from its fields and must come out as the bytes
// it was read from. The stream goes on after each frame and stops at the
// first wrong header, as the connection does.

#include "FuzzCheck.h"
#include "modbus/MbapFrame.h"

#include <cstring>

namespace {

struct Expected {
    MbapStatus Status;
    size_t FrameLength;
};

FUZZ_NOT_GUIDED Expected Model(const uint8_t* bytes, size_t available)
{
    if (available < 4)
        return {MbapStatus::NeedMore, 0};
    if (bytes[2] != 0 || bytes[3] != 0)
        return {MbapStatus::WrongProtocol, 0};
    if (available < 6)
        return {MbapStatus::NeedMore, 0};
    const size_t length = size_t(bytes[4]) * 256 + bytes[5];
    if (length < 2)
        return {MbapStatus::LengthTooShort, 0};
    if (length > 254)
        return {MbapStatus::LengthTooLong, 0};
    if (available < 6 + length)
        return {MbapStatus::NeedMore, 0};
    return {MbapStatus::Frame, 6 + length};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        const uint8_t* start = data + at;
        const size_t rest = size - at;
        const size_t widest = rest < 270 ? rest : 270;
        for (size_t available = 0; available <= widest; ++available) {
            const MbapRead read = ReadMbap(start, available);
            const Expected want = Model(start, available);
            FUZZ_CHECK(read.Status == want.Status, "at %zu with %zu bytes: status %d, model %d", at, available,
                       int(read.Status), int(want.Status));
            if (read.Status != MbapStatus::Frame)
                continue;
            FUZZ_CHECK(read.FrameLength == want.FrameLength, "at %zu: frame of %u bytes, model %zu", at,
                       unsigned(read.FrameLength), want.FrameLength);
            FUZZ_CHECK(read.TransactionId == uint16_t(start[0] << 8 | start[1]), "at %zu: transaction id", at);
            FUZZ_CHECK(read.UnitId == start[6], "at %zu: unit id", at);
            FUZZ_CHECK(read.Pdu == start + 7 && read.PduLength == read.FrameLength - 7, "at %zu: PDU place", at);
            FUZZ_CHECK(read.PduLength >= 1 && read.PduLength <= MaxPdu, "at %zu: PDU of %u bytes", at,
                       unsigned(read.PduLength));
            uint8_t built[MaxMbapFrame];
            const uint16_t length = PutMbapFrame(built, read.TransactionId, read.UnitId, read.Pdu, read.PduLength);
            FUZZ_CHECK(length == read.FrameLength && std::memcmp(built, start, length) == 0,
                       "at %zu: the frame built again differs", at);
        }
        const Expected whole = Model(start, rest);
        if (whole.Status != MbapStatus::Frame)
            break;
        at += whole.FrameLength;
    }
    return 0;
}
