#include "modbus/BusReception.h"

#include "modbus/FrameCodec.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr int FixedSilenceAboveBps = 19200;
constexpr uint32_t FixedSilenceUs = 1750;
// Requests of functions 01 to 06 are 8 bytes: address, function, two 16-bit
// fields, CRC. Function 16 has a byte count at offset 6 and that many data
// bytes before its CRC: 9 + count bytes.
constexpr uint32_t FixedRequestBytes = 8;
constexpr uint32_t WriteMultipleHeaderBytes = 7;
constexpr uint32_t WriteMultipleOverhead = 9;
}  // namespace

uint32_t BusSilenceUs(int bitsPerSecond, double bitsPerCharacter)
{
    if (bitsPerSecond <= 0)
        return FixedSilenceUs;
    // 3.5 characters of 11 bits at 9600 bit/s: 3.5 * 11 / 9600 s = 4010 µs.
    const double us = std::ceil(3.5 * bitsPerCharacter * 1e6 / bitsPerSecond);
    const uint32_t silence = us > 4e9 ? 4000000000u : uint32_t(us);
    return bitsPerSecond > FixedSilenceAboveBps ? std::max(silence, FixedSilenceUs) : silence;
}

void BusReception::Arrived(const uint8_t* bytes, size_t count, uint64_t stampUs)
{
    if (count == 0)
        return;
    if (Fill > 0 && stampUs - LastUs >= SilenceUs)
        EndFrame();
    LastUs = stampUs;
    for (size_t i = 0; i < count; ++i) {
        // Past RxBufSize bytes the rest of a burst is discarded, as in the
        // polled reception.
        if (Fill < uint32_t(RxBufSize))
            Buf[Fill++] = bytes[i];
        if (CompleteRequest())
            EndFrame();
    }
}

void BusReception::Poll(uint64_t nowUs)
{
    if (Fill > 0 && nowUs - LastUs >= SilenceUs)
        EndFrame();
}

std::optional<uint64_t> BusReception::Deadline() const
{
    if (Fill == 0)
        return std::nullopt;
    return LastUs + SilenceUs;
}

bool BusReception::CompleteRequest() const
{
    if (Fill < FixedRequestBytes)
        return false;
    const uint8_t function = Buf[1];
    uint32_t length = 0;
    if (function >= FnReadCoils && function <= FnWriteSingleRegister)
        length = FixedRequestBytes;
    else if (function == FnWriteMultipleRegisters)
        length = WriteMultipleOverhead + Buf[WriteMultipleHeaderBytes - 1];
    else
        return false;  // unknown functions end at the silence
    return Fill == length && Crc16(Buf, uint16_t(Fill)) == 0;
}

// Where a whole served request with a good CRC ends the frame, the offset
// it starts at; length when none does.
uint32_t BusReception::RequestAtEnd(uint32_t length) const
{
    if (length > FixedRequestBytes) {
        const uint32_t start = length - FixedRequestBytes;
        const uint8_t function = Buf[start + 1];
        if (function >= FnReadCoils && function <= FnWriteSingleRegister && Crc16(Buf + start, FixedRequestBytes) == 0)
            return start;
    }
    for (uint32_t size = WriteMultipleOverhead; size < length && size <= WriteMultipleOverhead + 255; ++size) {
        const uint32_t start = length - size;
        if (Buf[start + 1] == FnWriteMultipleRegisters && WriteMultipleOverhead + Buf[start + 6] == size &&
            Crc16(Buf + start, uint16_t(size)) == 0)
            return start;
    }
    return length;
}

void BusReception::EndFrame()
{
    const uint32_t length = Fill;
    Fill = 0;  // gone even when the dispatch raises
    uint32_t start = 0;
    if (Crc16(Buf, uint16_t(length)) != 0) {
        // A frame that fails the CRC may still end with a whole request: a
        // request that followed other traffic (another device's reply, noise)
        // so closely that their gap had shrunk below the silence by the time
        // the bytes were stamped. The request is taken from the end; the rest
        // is dropped.
        start = RequestAtEnd(length);
        Target.FrameDropped(Buf, uint16_t(start));
        if (start == length)
            return;
    }
    Target.Dispatch(Buf + start, uint16_t(length - start));
    Target.FrameAccepted();
}
