#include "modbus/BusReception.h"

#include "modbus/FrameCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr int FixedSilenceAboveBps = 19200;
constexpr uint32_t FixedSilenceUs = 1750;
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

uint32_t CharacterUs(int bitsPerSecond, double bitsPerCharacter)
{
    if (bitsPerSecond <= 0)
        return 0;
    // 10 bits at 115200 bit/s: 86.8 µs, taken as 86.
    const double us = std::floor(bitsPerCharacter * 1e6 / bitsPerSecond);
    return us > 1e9 ? 1000000000u : uint32_t(us);
}

void BusReception::Arrived(const uint8_t* bytes, size_t count, uint64_t stampUs)
{
    if (count == 0)
        return;
    // The chunk's first byte began no later than its stamp less its own
    // bytes' time on the line; the silence before it ran from LastUs to then.
    const uint64_t onLineUs = uint64_t(CharUs) * count;
    const uint64_t startUs = stampUs > onLineUs ? stampUs - onLineUs : 0;
    const uint64_t gapUs = startUs > LastUs ? startUs - LastUs : 0;
    if (Fill > 0 && gapUs >= SilenceUs)
        EndFrame();
    if (KeptCount > 0 && gapUs > ToleratedUs)
        KeptCount = 0;
    // A piece that starts a frame with a whole request of its own is that
    // request, not the end of one that began among the kept bytes.
    if (KeptCount > 0 && Fill == 0) {
        const uint32_t length =
            RequestLength(bytes, uint32_t(std::min(count, size_t(MaxRequestFrame))), MoreFunctions);
        if (length > 0 && length <= count && Crc16(bytes, uint16_t(length)) == 0)
            KeptCount = 0;
    }
    LastUs = std::max(LastUs, stampUs);
    for (size_t i = 0; i < count; ++i) {
        // Past RxBufSize bytes the rest of a burst is discarded, as in the
        // polled reception.
        if (Fill < uint32_t(RxBufSize))
            Buf[Fill++] = bytes[i];
        if (CompleteRequest()) {
            KeptCount = 0;
            EndFrame();
        } else if (KeptCount > 0) {
            if (Fill >= uint32_t(MaxRequestFrame))
                KeptCount = 0;  // no request is that long: nothing kept can be completed
            else if (CompletesKeptRequest())
                Fill = 0;
        }
    }
}

void BusReception::Poll(uint64_t nowUs)
{
    if (Fill > 0 && nowUs >= LastUs && nowUs - LastUs >= SilenceUs)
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
    if (Fill < ShortestRequest())
        return false;
    return RequestLength(Buf, Fill, MoreFunctions) == Fill && Crc16(Buf, uint16_t(Fill)) == 0;
}

// Where a whole served request with a good CRC ends the frame, the offset
// it starts at; length when none does.
uint32_t BusReception::RequestAtEnd(uint32_t length) const
{
    const uint32_t longest = std::min(length - 1, uint32_t(MaxRequestFrame));
    for (uint32_t size = ShortestRequest(); size <= longest; ++size) {
        const uint32_t start = length - size;
        if (RequestLength(Buf + start, size, MoreFunctions) == size && Crc16(Buf + start, uint16_t(size)) == 0)
            return start;
    }
    return length;
}

// Whether the kept bytes and the frame under way together end in a whole
// served request with a good CRC that began among the kept bytes; if so it
// is dispatched. Looked at after every byte, so the request is taken at its
// last byte, as a request that came in one piece is.
bool BusReception::CompletesKeptRequest()
{
    // Byte i of a request that starts at kept byte `start`.
    const auto at = [this](uint32_t start, uint32_t i) {
        return start + i < KeptCount ? Kept[start + i] : Buf[start + i - KeptCount];
    };
    const uint32_t total = KeptCount + Fill;  // bytes from the first kept one
    const uint32_t first = total > uint32_t(MaxRequestFrame) ? total - uint32_t(MaxRequestFrame) : 0;
    for (uint32_t start = first; start < KeptCount; ++start) {
        const uint32_t length = total - start;
        if (length < ShortestRequest())
            break;
        if (!IsServedFunction(at(start, 1), MoreFunctions))
            continue;
        // The layout fields (function, byte count) may lie on either side.
        uint8_t header[ReadWriteHeader];
        const uint32_t headerLength = std::min(length, ReadWriteHeader);
        for (uint32_t i = 0; i < headerLength; ++i)
            header[i] = at(start, i);
        if (RequestLength(header, headerLength, MoreFunctions) != length)
            continue;
        uint8_t request[MaxRequestFrame];
        const uint32_t fromKept = KeptCount - start;
        std::memcpy(request, Kept + start, fromKept);
        std::memcpy(request + fromKept, Buf, Fill);
        if (Crc16(request, uint16_t(length)) != 0)
            continue;
        KeptCount = 0;
        Target.Dispatch(request, uint16_t(length));
        Target.FrameAccepted();
        return true;
    }
    return false;
}

// Keeps the last bytes of a frame that ended without a request, after those
// kept before it.
void BusReception::Keep(const uint8_t* bytes, uint32_t count)
{
    constexpr uint32_t room = uint32_t(sizeof Kept);
    if (count >= room) {
        std::memcpy(Kept, bytes + count - room, room);
        KeptCount = room;
        return;
    }
    const uint32_t stay = std::min(KeptCount, room - count);
    std::memmove(Kept, Kept + KeptCount - stay, stay);
    std::memcpy(Kept + stay, bytes, count);
    KeptCount = stay + count;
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
        if (start == length) {
            Keep(Buf, length);
            return;
        }
    }
    KeptCount = 0;
    Target.Dispatch(Buf + start, uint16_t(length - start));
    Target.FrameAccepted();
}
