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

namespace {

// What the readings of a frame of `n` bytes say, its first bytes in header.
struct Readings {
    bool RequestOpen = false;  // the request reading wants more bytes
    bool ReplyOpen = false;    // the reply reading does
    bool ReplyHolds = false;   // ... and carries register or coil data
    bool AtLength = false;     // a reading ends at n
};

Readings Read(const uint8_t* header, uint32_t n, bool moreFunctions)
{
    Readings r;
    if (n < 2) {
        r.RequestOpen = true;
        r.ReplyOpen = true;
        r.ReplyHolds = true;
        return r;
    }
    const uint32_t given = std::min(n, ReadWriteHeader);
    if (IsServedFunction(header[1], moreFunctions)) {
        const uint32_t length = RequestLength(header, given, moreFunctions);
        r.RequestOpen = length == 0 || length > n;  // 0: the byte count has not come
        r.AtLength = length == n;
    }
    if (HasReplyLayout(header[1], moreFunctions)) {
        const uint32_t length = ReplyLength(header, given, moreFunctions);
        r.ReplyOpen = n < 3 || length > n;  // from 3 bytes on, 0 is a count no reply carries
        r.AtLength = r.AtLength || length == n;
        // Data that outsiders set (registers, coils) begins at byte 3 of
        // these replies: it may hold a request's CRC where a request ends.
        const uint8_t function = header[1];
        r.ReplyHolds = r.ReplyOpen && (function <= FnReadInputRegisters || function == FnReadWriteMultiple);
    }
    return r;
}

}  // namespace

void BusReception::Reset()
{
    ClearFresh();
    CarriedCount = 0;
    BacklogCount = 0;
}

void BusReception::ClearFresh()
{
    Fill = 0;
    Fresh = Reading();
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
    try {
        if (Fill > 0 && gapUs >= SilenceUs)
            EndAtSilence();
        // Past the tolerated gap nothing is carried on.
        if (gapUs > ToleratedUs)
            CarriedCount = 0;
        // A piece that starts a frame with a whole request of its own is that
        // request, not the end of one that began in a carried frame (a
        // master that gave up and sent it again).
        if (CarriedCount > 0 && Fill == 0) {
            const uint32_t length =
                RequestLength(bytes, uint32_t(std::min(count, size_t(ReadWriteHeader))), MoreFunctions);
            if (length > 0 && length <= count && Crc16(bytes, uint16_t(length)) == 0)
                CarriedCount = 0;
        }
        LastUs = std::max(LastUs, stampUs);
        for (size_t i = 0; i < count; ++i)
            Take(bytes[i]);
    } catch (...) {
        BacklogCount = 0;
        throw;
    }
}

void BusReception::Poll(uint64_t nowUs)
{
    if (Fill == 0 || nowUs < LastUs || nowUs - LastUs < SilenceUs)
        return;
    try {
        EndAtSilence();
    } catch (...) {
        BacklogCount = 0;
        throw;
    }
}

std::optional<uint64_t> BusReception::Deadline() const
{
    if (Fill == 0)
        return std::nullopt;
    return LastUs + SilenceUs;
}

void BusReception::Take(uint8_t byte)
{
    Append(byte);
    Drain();
}

// Reads the bytes after a frame that was taken as the next frame's.
void BusReception::Drain()
{
    while (BacklogCount > 0) {
        if (BacklogSilence[0]) {
            // The byte stays first in line while the frame before it ends.
            BacklogSilence[0] = false;
            if (Fill > 0) {
                EndAtSilence();
                continue;
            }
        }
        const uint8_t byte = Backlog[0];
        --BacklogCount;
        std::memmove(Backlog, Backlog + 1, BacklogCount);
        std::memmove(BacklogSilence, BacklogSilence + 1, BacklogCount);
        Append(byte);
    }
}

// Brings the readings of a frame up to its `length` bytes.
void BusReception::Judge(Reading& state, const uint8_t* frame, uint32_t length) const
{
    const Readings r = Read(frame, length, MoreFunctions);
    if (r.AtLength && Crc16(frame, uint16_t(length)) == 0)
        state.Pending = length;
    state.RequestOpen = r.RequestOpen;
    state.ReplyOpen = r.ReplyOpen;
    state.ReplyHolds = r.ReplyHolds;
}

void BusReception::Append(uint8_t byte)
{
    // Past RxBufSize bytes the rest of a burst is discarded, as in the polled
    // reception; no reading is that long.
    if (Fill >= uint32_t(RxBufSize))
        return;
    Buf[Fill++] = byte;
    const uint32_t n = Fill;
    if (Fresh.Live())
        Judge(Fresh, Buf, n);

    // The carried frames, continued by this byte; one that cannot
    // become a whole frame is dropped.
    int kept = 0;
    for (int i = 0; i < CarriedCount; ++i) {
        Carried& c = CarriedOn[i];
        const uint32_t total = c.Count + n;
        if (c.State.Live()) {
            if (total > uint32_t(MaxRequestFrame)) {
                c.State.RequestOpen = c.State.ReplyOpen = c.State.ReplyHolds = false;
            } else {
                uint8_t joined[MaxRequestFrame];
                std::memcpy(joined, c.Bytes, c.Count);
                std::memcpy(joined + c.Count, Buf, n);
                Judge(c.State, joined, total);
            }
        }
        if (c.State.Live() || c.State.Pending > 0) {
            if (kept != i)
                CarriedOn[kept] = c;
            ++kept;
        }
    }
    CarriedCount = kept;

    // A carried frame that became whole began first: what came after its
    // start lies inside it.
    for (int i = 0; i < CarriedCount; ++i) {
        if (CarriedOn[i].State.Complete()) {
            TakeFrame(i, CarriedOn[i].State.Pending);
            return;
        }
    }
    if (Fresh.Complete())
        TakeFrame(-1, Fresh.Pending);
}

void BusReception::TakeFrame(int carried, uint32_t length)
{
    // The frame's bytes: a carried frame's first, then those under way.
    const uint32_t before = carried >= 0 ? CarriedOn[carried].Count : 0;
    const uint8_t* bytes = Buf;
    uint8_t frame[MaxRequestFrame];
    if (carried >= 0) {
        std::memcpy(frame, CarriedOn[carried].Bytes, std::min(before, length));
        if (length > before)
            std::memcpy(frame + before, Buf, length - before);
        bytes = frame;
    }
    // The bytes after it begin the next frame, ahead of any still to be read,
    // with the silences that came between them.
    uint8_t rest[sizeof Backlog];
    bool restSilence[sizeof Backlog];
    uint32_t restCount = 0;
    if (length < before) {
        restCount = before - length;
        std::memcpy(rest, CarriedOn[carried].Bytes + length, restCount);
        std::memcpy(restSilence, CarriedOn[carried].SilenceBefore + length, restCount);
        restSilence[0] = false;  // right after the frame taken
    }
    const uint32_t fromFresh = length > before ? length - before : 0;
    const uint32_t restFresh = Fill - fromFresh;
    if (restCount + restFresh + BacklogCount <= sizeof Backlog) {
        std::memcpy(rest + restCount, Buf + fromFresh, restFresh);
        std::fill(restSilence + restCount, restSilence + restCount + restFresh, false);
        if (restCount > 0 && restFresh > 0)
            restSilence[restCount] = true;  // the frame under way began after a silence
        restCount += restFresh;
        std::memmove(Backlog + restCount, Backlog, BacklogCount);
        std::memmove(BacklogSilence + restCount, BacklogSilence, BacklogCount);
        std::memcpy(Backlog, rest, restCount);
        std::memcpy(BacklogSilence, restSilence, restCount);
        BacklogCount += restCount;
    }
    // Buf keeps its bytes through the dispatch: only the fill is cleared.
    ClearFresh();
    CarriedCount = 0;
    Target.Dispatch(bytes, uint16_t(length));
    Target.FrameAccepted();
}

void BusReception::EndAtSilence()
{
    while (Fill > 0) {
        // A reading that reached its length is the frame: the longer one it
        // waited for did not come before the silence. The oldest first.
        int pending = -1;
        for (int i = 0; i < CarriedCount && pending < 0; ++i)
            if (CarriedOn[i].State.Pending > 0)
                pending = i;
        if (pending >= 0 || Fresh.Pending > 0) {
            TakeFrame(pending, pending >= 0 ? CarriedOn[pending].State.Pending : Fresh.Pending);
            Drain();
            continue;
        }
        if (Crc16(Buf, uint16_t(Fill)) == 0) {
            const uint32_t length = Fill;
            ClearFresh();  // gone even when the dispatch raises
            CarriedCount = 0;
            Target.Dispatch(Buf, uint16_t(length));
            Target.FrameAccepted();
            return;
        }
        Target.FrameDropped(Buf, uint16_t(Fill));
        // Carried on: the frames carried so far, continued by this one, and
        // this one, while each can still become a whole frame.
        int kept = 0;
        for (int i = 0; i < CarriedCount; ++i) {
            Carried& c = CarriedOn[i];
            if (!c.State.Live() || c.Count + Fill > uint32_t(MaxRequestFrame))
                continue;
            std::memcpy(c.Bytes + c.Count, Buf, Fill);
            std::fill(c.SilenceBefore + c.Count, c.SilenceBefore + c.Count + Fill, false);
            c.SilenceBefore[c.Count] = true;
            c.Count += Fill;
            if (kept != i)
                CarriedOn[kept] = c;
            ++kept;
        }
        CarriedCount = kept;
        if (Fresh.Live() && Fill < uint32_t(MaxRequestFrame)) {
            if (CarriedCount == MostCarried) {
                std::move(CarriedOn + 1, CarriedOn + MostCarried, CarriedOn);
                --CarriedCount;
            }
            Carried& c = CarriedOn[CarriedCount++];
            std::memcpy(c.Bytes, Buf, Fill);
            std::fill(c.SilenceBefore, c.SilenceBefore + Fill, false);
            c.Count = Fill;
            c.State = Fresh;
        }
        ClearFresh();
    }
}
