#pragma once
// Bus mode reception: frames are cut where a device on a shared RS-485 bus
// cuts them, and a request is taken as soon as it is known to be one, so a
// reply never waits for a silence it does not need.
//
// What reception sees of the line is chunks of bytes, each stamped (monotonic
// microseconds) when it reached the program. A chunk is stamped after its own
// bytes went over the line, so a chunk of n bytes stamped at t began no later
// than t - n character times: the silence before a chunk is measured from the
// end of the previous chunk to that start.
//
// A frame begins only where a real line lets one begin: after a silence of
// 3.5 character times, or right after a whole frame whose length its own
// header gave, a request's or a reply's (RequestLayout.h), with a good CRC.
// Never inside another device's frame: register data is set by outsiders,
// so the bytes inside a reply may be anything, a whole request included.
// From its start a frame is read both as a request and as a reply, as far as
// the layouts of the served functions know them. It ends
//  - when a reading reaches its length with a good CRC and no other reading
//    is still open: it is dispatched, and the next frame begins after it;
//  - when one reading has reached its length with a good CRC while a longer
//    one is still open, a request's, or a reply's that carries register or
//    coil data (01 to 04, 23: a read request whose address bytes, taken as a
//    byte count, make a longer reply): at the longer one's length, which
//    wins with a good CRC; else the shorter one is the frame, and the bytes
//    after it begin the next; at a silence the shorter one is the frame;
//  - at a silence otherwise: with a good CRC it is dispatched (for this
//    device or not, served or not), else it is dropped. Bytes that belong
//    to no reading (noise, a damaged frame) run on to the silence, and
//    nothing is taken from inside them.
// A USB adapter hands bytes over in packets (an FTDI chip flushes on its
// latency timer, up to 16 ms), so one frame can reach us in pieces with a
// silence between them that was never on the line. A frame that ended at a
// silence while a reading of it was still open is therefore carried on for
// as long as the tolerated gap: the bytes after the silence continue it as
// well as begin a frame of their own, and a whole frame that the continued
// one becomes is taken first (it began first: the bytes after the silence
// lie inside it). A piece that starts with a whole request of its own ends
// what was carried on: a master that gave up and sent its request again.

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
    // dispatch leaves at once: the frame is gone, and so are the bytes after
    // it that had come.
    void Arrived(const uint8_t* bytes, size_t count, uint64_t stampUs);
    // Ends the frame under way when its silence has passed by nowUs.
    void Poll(uint64_t nowUs);
    // When the frame under way ends if nothing more arrives; none without one.
    std::optional<uint64_t> Deadline() const;
    // Drops the frame under way and the frames carried on (the mode was
    // switched, the port opened or closed).
    void Reset();

private:
    // Where the readings of a frame stand.
    struct Reading {
        uint32_t Pending = 0;     // a reading reached its length with a good CRC
        bool RequestOpen = true;  // the request reading wants more bytes
        bool ReplyOpen = true;    // the reply reading does
        bool ReplyHolds = true;   // ... and its data, set by outsiders, lies where the request ends
        bool Live() const { return RequestOpen || ReplyOpen; }
        // Reached: no reading that could swallow the pending one is still open.
        bool Complete() const { return Pending > 0 && !RequestOpen && !ReplyHolds; }
    };
    // A frame that ended at a silence while it could still become a whole
    // frame, carried on across it: its bytes before the frame under way.
    struct Carried {
        uint8_t Bytes[MaxRequestFrame] = {};
        bool SilenceBefore[MaxRequestFrame] = {};  // a silence came before that byte
        uint32_t Count = 0;
        Reading State;
    };
    static constexpr int MostCarried = 3;
    // The longest frame a reading can give: a write of 255 bytes of values (23).
    static constexpr uint32_t LongestReading = ReadWriteHeader + 255 + CrcLength;

    void Take(uint8_t byte);
    void Append(uint8_t byte);
    void Judge(Reading& state, const uint8_t* frame, uint32_t length) const;
    // Takes the first `length` bytes of the frame under way, after the
    // carried frame `carried` (-1: none) as one frame; the bytes after them
    // begin the next.
    void TakeFrame(int carried, uint32_t length);
    void EndAtSilence();
    void Drain();
    void ClearFresh();

    FrameTarget& Target;
    uint32_t SilenceUs = 1750;
    uint32_t CharUs = 86;  // 10 bits at 115200 bit/s
    uint32_t ToleratedUs = DefaultToleratedGapMs * 1000;
    bool MoreFunctions = false;
    uint64_t LastUs = 0;  // the end of the last chunk's bytes: its stamp
    // The frame under way, from where a frame may begin.
    uint8_t Buf[RxBufSize] = {};
    uint32_t Fill = 0;
    Reading Fresh;
    Carried CarriedOn[MostCarried];
    int CarriedCount = 0;  // oldest first
    // Bytes after a frame that was taken, to be read as the next frame's.
    uint8_t Backlog[2 * LongestReading] = {};
    bool BacklogSilence[2 * LongestReading] = {};
    uint32_t BacklogCount = 0;
};
