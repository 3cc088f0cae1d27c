#pragma once
// Bus mode reception: frames are cut where the line fell silent, as a device
// on a shared RS-485 bus cuts them, and a request is taken as soon as it is
// complete, so a reply never waits for a silence.
//
// What reception sees of the line is chunks of bytes, each stamped (monotonic
// microseconds) when it reached the program. A chunk is stamped after its own
// bytes went over the line, so a chunk of n bytes stamped at t began no later
// than t - n character times: the silence before a chunk is measured from the
// end of the previous chunk to that start. A frame ends
//  - at once when its bytes so far are a whole served request with a good CRC;
//  - at a silence of 3.5 character times; with a good CRC it is dispatched
//    (for this device or not, served or not), and one that fails the CRC
//    gives up the whole served request it ends with, if any; the rest is dropped.
// A USB adapter hands bytes over in packets (an FTDI chip flushes on its
// latency timer, up to 16 ms), so one request can reach us in pieces with a
// silence between them that was never on the line. The bytes of a frame that
// ended at a silence without a request are therefore kept, for as long as the
// tolerated gap: when the bytes after them complete a whole served request
// with a good CRC that began among the kept ones, that request is dispatched.

#include "modbus/FrameReception.h"
#include "modbus/RequestLayout.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// 3.5 character times at the line settings, in microseconds; above 19200
// bit/s at least 1750 µs, as the serial-line rules of Modbus fix it there.
// bitsPerCharacter counts start, data, parity and stop bits (1.5 stop bits
// included as 1.5).
uint32_t BusSilenceUs(int bitsPerSecond, double bitsPerCharacter);
// One character time in microseconds, rounded down (so a chunk's start is
// never put earlier than it can have been).
uint32_t CharacterUs(int bitsPerSecond, double bitsPerCharacter);

// The longest gap inside a frame that bus mode tolerates by default: a stock
// FTDI adapter's 16 ms latency timer, a USB frame, and the few milliseconds
// a loaded PC may take to wake the thread that stamps the pieces.
constexpr uint32_t DefaultToleratedGapMs = 25;

class BusReception {
public:
    explicit BusReception(FrameTarget& target) : Target(target) {}

    void SetSilenceUs(uint32_t silenceUs) { SilenceUs = silenceUs; }
    uint32_t Silence() const { return SilenceUs; }
    void SetCharacterUs(uint32_t characterUs) { CharUs = characterUs; }
    void SetToleratedGapUs(uint32_t gapUs) { ToleratedUs = gapUs; }
    // Whether the functions beyond the six are served (their layouts count).
    void SetMoreFunctions(bool on) { MoreFunctions = on; }
    uint32_t ToleratedGap() const { return ToleratedUs; }

    // Bytes that arrived together, stamped when they arrived. A frame under
    // way whose silence has passed by then ends first. An exception from the
    // dispatch leaves at once: the frame is gone, and so are the chunk's bytes
    // after it.
    void Arrived(const uint8_t* bytes, size_t count, uint64_t stampUs);
    // Ends the frame under way when its silence has passed by nowUs.
    void Poll(uint64_t nowUs);
    // When the frame under way ends if nothing more arrives; none without one.
    std::optional<uint64_t> Deadline() const;
    // Drops the frame under way and the kept bytes (the mode was switched,
    // the port opened or closed).
    void Reset()
    {
        Fill = 0;
        KeptCount = 0;
    }

private:
    // 8 bytes, or 4 (07, 17) with the protocol additions.
    uint32_t ShortestRequest() const { return MoreFunctions ? 4 : FixedRequestLength; }
    bool CompleteRequest() const;
    uint32_t RequestAtEnd(uint32_t length) const;
    bool CompletesKeptRequest();
    void Keep(const uint8_t* bytes, uint32_t count);
    void EndFrame();

    FrameTarget& Target;
    uint32_t SilenceUs = 1750;
    uint32_t CharUs = 86;  // 10 bits at 115200 bit/s
    uint32_t ToleratedUs = DefaultToleratedGapMs * 1000;
    bool MoreFunctions = false;
    uint8_t Buf[RxBufSize] = {};
    uint32_t Fill = 0;
    uint64_t LastUs = 0;  // the end of the last chunk's bytes: its stamp
    // The last bytes of the frames that ended at a silence without a request,
    // as long as a request that began among them could still be completed.
    uint8_t Kept[MaxRequestFrame - 1] = {};
    uint32_t KeptCount = 0;
};
