// Bus mode reception with scripted pieces and stamps that a line and an
// adapter could produce: frames end at silences on the line, or at once when
// the bytes form a complete served request.
#include "modbus/BusReception.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Random numbers and bytes of a seeded run: the same traffic every time.
struct Dice {
    explicit Dice(uint32_t seed) : Random(seed) {}
    int operator()(int low, int high) { return std::uniform_int_distribution<int>(low, high)(Random); }
    QByteArray Bytes(int count)
    {
        QByteArray out;
        for (int i = 0; i < count; ++i)
            out.append(char((*this)(0, 255)));
        return out;
    }

    std::mt19937 Random;
};

struct RecordingTarget : FrameTarget {
    std::vector<std::string> Frames;  // spaced hex
    int Accepted = 0;
    bool Throw = false;
    void Dispatch(const uint8_t* frame, uint16_t length) override
    {
        Frames.push_back(Spaced(QByteArray(reinterpret_cast<const char*>(frame), length)));
        if (Throw)
            throw std::runtime_error("device address is not a number");
    }
    void FrameAccepted() override { ++Accepted; }
};

// One piece of what the adapter hands over: its bytes went over the line back
// to back from LineStartUs, one character time each, and reached the program
// HandOverUs after the last of them ended (a UART FIFO's trigger, a USB
// adapter's latency timer). Its stamp is when it reached the program.
struct Piece {
    uint64_t LineStartUs;
    QByteArray Bytes;
    uint64_t HandOverUs = 0;
};

// 115200 bit/s, 8N1: a character is 10 bits, 86.8 µs.
constexpr double CharUs = 1e6 * 10 / 115200;
constexpr uint32_t Silence = 1750;
constexpr uint32_t Tolerated = DefaultToleratedGapMs * 1000;

uint64_t LineEndUs(const Piece& piece)
{
    return piece.LineStartUs + uint64_t(CharUs * double(piece.Bytes.size()) + 0.5);
}

uint64_t StampUs(const Piece& piece)
{
    return LineEndUs(piece) + piece.HandOverUs;
}

// Requests and replies written out with their CRC from the bitwise reference.
const QByteArray OurRead = WithCrc("01 03 00 00 00 0A");        // device 1 reads 10 registers
const QByteArray OtherRead = WithCrc("07 03 00 10 00 02");      // device 7, another slave
const QByteArray OtherReply = WithCrc("07 03 04 00 01 00 02");  // device 7 answers
const QByteArray OurWriteMultiple = WithCrc("01 10 00 01 00 02 04 00 0A 01 02");
const QByteArray Unknown = WithCrc("01 2B 0E 01 00");  // function 43: not served

// Pieces of one message sent back to back on the line from startUs, each
// handed over `gapUs` after the one before (the first as soon as it ended).
std::vector<Piece> Split(const QByteArray& message, std::vector<int> cuts, uint64_t startUs, uint64_t gapUs)
{
    std::vector<Piece> pieces;
    cuts.push_back(int(message.size()));
    int from = 0;
    uint64_t handedUs = 0;
    for (const int to : cuts) {
        Piece piece{startUs + uint64_t(CharUs * from + 0.5), message.mid(from, to - from)};
        const uint64_t endUs = LineEndUs(piece);
        piece.HandOverUs = pieces.empty() ? 0 : std::max(handedUs + gapUs, endUs) - endUs;
        handedUs = endUs + piece.HandOverUs;
        pieces.push_back(piece);
        from = to;
    }
    return pieces;
}

std::vector<Piece> Join(std::vector<Piece> a, const std::vector<Piece>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Outcome {
    std::vector<std::string> Frames;
    int Accepted = 0;
};

// Feeds the pieces in the order they reach the program, each after the line
// could have carried it, then looks once more at pollAtUs.
Outcome Feed(const std::vector<Piece>& pieces, uint64_t pollAtUs, uint32_t toleratedUs = Tolerated,
             int bitsPerSecond = 115200)
{
    RecordingTarget target;
    BusReception reception(target);
    reception.SetSilenceUs(BusSilenceUs(bitsPerSecond, 10));
    reception.SetCharacterUs(CharacterUs(bitsPerSecond, 10));
    reception.SetToleratedGapUs(toleratedUs);
    uint64_t lineFreeUs = 0;
    uint64_t lastStampUs = 0;
    for (const Piece& piece : pieces) {
        // The bus's timer looks once the silence after a piece has passed.
        if (lastStampUs && StampUs(piece) > lastStampUs + reception.Silence())
            reception.Poll(lastStampUs + reception.Silence());
        // What could not happen on a line: bytes overlapping earlier ones, or
        // reaching us before they were sent or before earlier bytes.
        EXPECT_GE(piece.LineStartUs, lineFreeUs) << "pieces overlap on the line";
        EXPECT_GE(StampUs(piece), lastStampUs) << "pieces reach the program out of order";
        lineFreeUs = LineEndUs(piece);
        lastStampUs = StampUs(piece);
        reception.Arrived(reinterpret_cast<const uint8_t*>(piece.Bytes.constData()), size_t(piece.Bytes.size()),
                          StampUs(piece));
    }
    if (pollAtUs)
        reception.Poll(pollAtUs);
    return {target.Frames, target.Accepted};
}

std::vector<std::string> Spaced(const std::vector<QByteArray>& frames)
{
    std::vector<std::string> spaced;
    for (const QByteArray& frame : frames)
        spaced.push_back(::Spaced(frame));
    return spaced;
}

TEST(BusReception, FramesEndAtSilencesOnTheLineOrWhenARequestIsComplete)
{
    const Piece otherRead{1000, OtherRead};
    // Device 7 answers 3.5 characters after the request ended.
    const Piece otherReply{LineEndUs(otherRead) + Silence, OtherReply};
    struct Case {
        const char* Name;
        std::vector<Piece> Pieces;
        uint64_t PollAtUs;  // 0: no look after the pieces
        std::vector<QByteArray> Expected;
    };
    const Case cases[] = {
        {"a read request in one piece ends at once", {{1000, OurRead}}, 0, {OurRead}},
        {"a request in two pieces with no gap on the line (a UART's FIFO) ends with its last byte",
         Split(OurRead, {3}, 1000, 0),
         0,
         {OurRead}},
        {"a write-multiple request ends once its byte count is in", {{1000, OurWriteMultiple}}, 0, {OurWriteMultiple}},
        {"two requests back to back in one piece", {{1000, OurRead + OurWriteMultiple}}, 0, {OurRead, OurWriteMultiple}},
        {"another device's exchange, then ours 5 ms after its reply",
         {otherRead, otherReply, {LineEndUs(otherReply) + 5000, OurRead}},
         0,
         {OtherRead, OtherReply, OurRead}},
        {"a reply ends at the length its header gives, before the silence",
         {{1000, OtherReply}},
         StampUs({1000, OtherReply}) + Silence - 1,
         {OtherReply}},
        {"a frame of no length a header gives (an odd count of register bytes) waits for the silence",
         {{1000, WithCrc("07 03 03 00 01 00 02")}},
         StampUs({1000, WithCrc("07 03 03 00 01 00 02")}) + Silence - 1,
         {}},
        {"... and ends at it",
         {{1000, WithCrc("07 03 03 00 01 00 02")}},
         StampUs({1000, WithCrc("07 03 03 00 01 00 02")}) + Silence,
         {WithCrc("07 03 03 00 01 00 02")}},
        {"an unknown function ends at the silence, not at the tolerated gap",
         {{1000, Unknown}},
         StampUs({1000, Unknown}) + Silence,
         {Unknown}},
        {"an unknown function before the silence is still open",
         {{1000, Unknown}},
         StampUs({1000, Unknown}) + Silence - 1,
         {}},
        {"a reply whose two halves are 1 ms apart on the line is one frame",
         {{1000, OtherReply.left(4)}, {1000 + 347 + 1000, OtherReply.mid(4)}},
         10000,
         {OtherReply}},
        {"a reply whose second piece comes a silence later is carried on as one frame (an adapter's pause)",
         {{1000, OtherReply.left(4)}, {1000 + 347 + Silence, OtherReply.mid(4)}},
         30000,
         {OtherReply}},
        {"a bad CRC is dropped", {{1000, Hex("01 03 00 00 00 0A 00 00")}}, 30000, {}},
        {"noise, then a request after a silence", {{1000, Hex("FF 00")}, {1000 + 174 + Silence, OurRead}}, 0, {OurRead}},
        // A real line gives a frame no start after a noise byte without a
        // silence; one taken from the end of the bytes could lie inside
        // another device's frame.
        {"a request that follows noise too closely is lost with it", {{1000, Hex("FF")}, {1100, OurRead}}, 30000, {}},
        {"a request that follows another device's reply on its heels begins where the reply's length ends",
         {otherRead, otherReply, {LineEndUs(otherReply) + 200, OurRead}},
         30000,
         {OtherRead, OtherReply, OurRead}},
        {"... and a write-multiple request",
         {{1000, OtherReply}, {1000 + 781 + 100, OurWriteMultiple}},
         30000,
         {OtherReply, OurWriteMultiple}},
        {"a request, its reply and ours, all in one piece of an adapter",
         {{1000, OtherRead + OtherReply + OurRead}},
         0,
         {OtherRead, OtherReply, OurRead}},
        {"bytes on a reply's heels that make no whole request are dropped",
         {{1000, OtherReply}, {1000 + 781 + 100, OurRead.left(7)}},
         30000,
         {OtherReply}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Outcome run = Feed(c.Pieces, c.PollAtUs);
        EXPECT_EQ(run.Frames, Spaced(c.Expected));
        EXPECT_EQ(run.Accepted, int(c.Expected.size()));
    }
}

// A USB adapter hands the bytes of one request over in pieces: an FTDI chip
// when its latency timer runs out (1 to 16 ms) or its packet is full, a CH340
// or CP210x in a rhythm of its own. The bytes were back to back on the line.
TEST(BusReception, ARequestHandedOverInPiecesIsAnsweredWithinTheToleratedGap)
{
    struct Case {
        const char* Name;
        QByteArray Request;
        std::vector<int> Cuts;
        uint64_t GapUs;
    };
    const Case cases[] = {
        {"latency timer 1 ms, split after 3 bytes", OurRead, {3}, 1000},
        {"latency timer 3 ms, split after 3 bytes", OurRead, {3}, 3000},
        {"latency timer 8 ms, split after 1 byte", OurRead, {1}, 8000},
        {"latency timer 16 ms, split after 7 bytes", OurRead, {7}, 16000},
        {"latency timer 16 ms, three pieces", OurRead, {2, 5}, 16000},
        {"latency timer 8 ms, write-multiple split inside its header", OurWriteMultiple, {5}, 8000},
        {"latency timer 16 ms, write-multiple in three pieces", OurWriteMultiple, {4, 9}, 16000},
        {"the default tolerated gap, 25 ms", OurRead, {4}, Tolerated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<Piece> pieces = Split(c.Request, c.Cuts, 1000, c.GapUs);
        const Outcome run = Feed(pieces, 0);
        EXPECT_EQ(run.Frames, Spaced({c.Request})) << "answered at its last byte, without a look later";
        EXPECT_EQ(run.Accepted, 1);
    }
}

TEST(BusReception, WhatIsKeptAcrossASilenceCompletesOnlyAWholeRequest)
{
    const std::vector<Piece> abandoned = {{1000, OurRead.left(3)}};
    const uint64_t abandonedEnd = LineEndUs(abandoned[0]);
    struct Case {
        const char* Name;
        std::vector<Piece> Pieces;
        uint32_t ToleratedUs;
        std::vector<QByteArray> Expected;
    };
    const Case cases[] = {
        {"a request whose pieces are further apart than the tolerated gap is two frames",
         Split(OurRead, {3}, 1000, Tolerated + 1000),
         Tolerated,
         {}},
        {"with no gap tolerated, pieces 3 ms apart are two frames", Split(OurRead, {3}, 1000, 3000), 0, {}},
        {"the master gives up and sends the request again 10 ms later: the whole one is answered",
         Join(abandoned, {{abandonedEnd + 10000, OurRead}}),
         Tolerated,
         {OurRead}},
        {"a fragment, then another device's whole request: neither is ours, nothing is made of them",
         Join(abandoned, {{abandonedEnd + 5000, OtherRead}}),
         Tolerated,
         {OtherRead}},
        // 01 06 00 05 23 5E is a write whose CRC is 01 03: kept, it and the
        // first two bytes of the read after it would make a whole request.
        {"a whole request after a kept fragment is that request, not the end of one made up with the fragment",
         Join({{1000, Hex("01 06 00 05 23 5E")}}, {{1000 + 521 + 5000, OurRead}}),
         Tolerated,
         {OurRead}},
        {"another device's reply in two pieces 8 ms apart is that reply, no request is made of it",
         Split(OtherReply, {4}, 1000, 8000),
         Tolerated,
         {OtherReply}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Outcome run = Feed(c.Pieces, 200000, c.ToleratedUs);
        EXPECT_EQ(run.Frames, Spaced(c.Expected));
    }
}

// At 9600 bit/s a character takes 1.04 ms: an adapter that hands over every
// four characters as they come stamps them 4.2 ms apart, more than the
// 3.6 ms silence, though the line never fell silent. The gap is measured from
// the end of one piece to the start of the next, so with no gap tolerated at
// all the request is still one frame.
TEST(BusReception, TheGapIsMeasuredToTheStartOfAPieceOnTheLine)
{
    constexpr double Char9600 = 1e6 * 10 / 9600;
    RecordingTarget target;
    BusReception reception(target);
    reception.SetSilenceUs(BusSilenceUs(9600, 10));
    reception.SetCharacterUs(CharacterUs(9600, 10));
    reception.SetToleratedGapUs(0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(OurRead.constData());
    reception.Arrived(bytes, 4, uint64_t(4 * Char9600));
    reception.Arrived(bytes + 4, 4, uint64_t(8 * Char9600));
    EXPECT_EQ(target.Frames, Spaced({OurRead}));
}

TEST(BusReception, DeadlineIsTheLastArrivalPlusTheSilence)
{
    RecordingTarget target;
    BusReception reception(target);
    reception.SetSilenceUs(Silence);
    EXPECT_FALSE(reception.Deadline());
    reception.Arrived(reinterpret_cast<const uint8_t*>(OtherReply.constData()), 3, 5000);
    ASSERT_TRUE(reception.Deadline());
    EXPECT_EQ(*reception.Deadline(), 5000u + Silence);
    reception.Arrived(reinterpret_cast<const uint8_t*>(OtherReply.constData()) + 3, 2, 6000);
    EXPECT_EQ(*reception.Deadline(), 6000u + Silence);
    reception.Reset();
    EXPECT_FALSE(reception.Deadline());
    reception.Poll(100000);
    EXPECT_TRUE(target.Frames.empty()) << "a reset drops the frame under way";
}

TEST(BusReception, AFailedDispatchLosesItsFrameOnly)
{
    RecordingTarget target;
    BusReception reception(target);
    reception.SetSilenceUs(Silence);
    target.Throw = true;
    EXPECT_THROW(reception.Arrived(reinterpret_cast<const uint8_t*>(OurRead.constData()), size_t(OurRead.size()), 1000),
                 std::runtime_error);
    EXPECT_FALSE(reception.Deadline());
    target.Throw = false;
    reception.Arrived(reinterpret_cast<const uint8_t*>(OurRead.constData()), size_t(OurRead.size()), 2000);
    EXPECT_EQ(target.Frames, (std::vector<std::string>{Spaced(OurRead), Spaced(OurRead)}));
    EXPECT_EQ(target.Accepted, 1);
}

TEST(BusReception, SilenceIsThreeAndAHalfCharacters)
{
    struct Case {
        int Rate;
        double Bits;  // start + data + parity + stop
        uint32_t Expected;
    };
    const Case cases[] = {
        {9600, 10, 3646},   // 3.5 * 10 / 9600 s = 3645.8 µs
        {9600, 11, 4011},   // 8E1: 4010.4 µs
        {1200, 11, 32084},  // 8N2
        {19200, 10, 1823},  // 1822.9 µs: still by the characters
        {19200, 12, 2188},  // 8E2
        {4800, 8.5, 6198},  // 6N1.5
        {38400, 10, 1750},  // above 19200 bit/s: at least 1750 µs
        {115200, 11, 1750}, {256000, 10, 1750}, {110, 11, 350000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rate);
        EXPECT_EQ(BusSilenceUs(c.Rate, c.Bits), c.Expected);
    }
    EXPECT_EQ(CharacterUs(115200, 10), 86u) << "86.8 µs, rounded down";
    EXPECT_EQ(CharacterUs(9600, 11), 1145u) << "1145.8 µs";
    EXPECT_EQ(CharacterUs(0, 10), 0u);
}

// Other devices' traffic on a shared bus behind a USB adapter, and noise,
// with no request for device 1 among it. A request that reception makes up
// of it (from the end of a frame, or across a silence) would be carried out
// though no master sent it. Counted over a long run: for any device, and for
// device 1.
TEST(BusReception, RandomTrafficOfOtherDevicesMakesUpNoRequest)
{
    Dice uniform(20261216);
    struct Counter : FrameTarget {
        std::set<QByteArray> Sent;
        long Dispatched = 0, MadeUp = 0, MadeUpForUs = 0;
        void Dispatch(const uint8_t* frame, uint16_t length) override
        {
            ++Dispatched;
            const QByteArray bytes(reinterpret_cast<const char*>(frame), length);
            if (Sent.count(bytes))
                return;
            ++MadeUp;
            if (frame[0] == 1 && IsServedFunction(frame[1]))
                ++MadeUpForUs;
        }
        void FrameAccepted() override {}
    } counter;
    BusReception reception(counter);
    reception.SetSilenceUs(Silence);
    reception.SetCharacterUs(CharacterUs(115200, 10));
    reception.SetToleratedGapUs(Tolerated);

    constexpr int Frames = 60000;
    uint64_t lineUs = 1000;
    uint64_t handedUs = 0;
    for (int n = 0; n < Frames; ++n) {
        QByteArray frame;
        const int kind = uniform(0, 9);
        const QByteArray device(1, char(uniform(2, 247)));
        if (kind < 4) {  // another device's request of a served function
            const char functions[] = {1, 2, 3, 4, 5, 6};
            frame = WithCrc(device + QByteArray(1, functions[uniform(0, 5)]) + uniform.Bytes(4));
        } else if (kind < 8) {  // a reply: function, byte count, data
            const int count = uniform(1, 40);
            frame =
                WithCrc(device + QByteArray(1, char(uniform(1, 4))) + QByteArray(1, char(count)) + uniform.Bytes(count));
        } else {  // noise
            frame = uniform.Bytes(uniform(1, 30));
        }
        counter.Sent.insert(frame);
        // Silences on the line between 3.5 characters and 30 ms, now and
        // then shorter (noise on the heels of a frame).
        lineUs += uint64_t(uniform(0, 9) == 0 ? uniform(0, int(Silence)) : uniform(int(Silence), 30000));
        // The adapter hands it over in pieces of 1 to 64 bytes, each up to
        // 16 ms after its last byte ended, never before the piece before it.
        for (int from = 0; from < frame.size();) {
            const int size = std::min(int(frame.size()) - from, uniform(1, 64));
            const uint64_t endUs = lineUs + uint64_t(CharUs * (from + size) + 0.5);
            handedUs = std::max(handedUs, endUs + uint64_t(uniform(0, 16000)));
            if (const std::optional<uint64_t> deadline = reception.Deadline(); deadline && *deadline < handedUs)
                reception.Poll(*deadline);
            reception.Arrived(reinterpret_cast<const uint8_t*>(frame.constData()) + from, size_t(size), handedUs);
            from += size;
        }
        lineUs += uint64_t(CharUs * double(frame.size()) + 0.5);
    }
    reception.Poll(handedUs + 1000000);
    std::printf("%d frames of other devices and noise: %ld dispatched, %ld made up (%ld for device 1)\n", Frames,
                counter.Dispatched, counter.MadeUp, counter.MadeUpForUs);
    EXPECT_EQ(counter.MadeUpForUs, 0);
    // Measured: 5 made up in 60000 (a frame whose pieces, joined across a
    // short gap, end in bytes that pass as another device's request); about
    // one in 250 of those would be for device 1.
    EXPECT_LE(counter.MadeUp, Frames / 5000) << "made-up frames of any device";
}

// Register data is set by outsiders (a name, a text field), so the bytes
// inside another device's reply can be anything, a whole request included.
// Replies of device 5 (function 03) crafted so.

// A reply whose first 8 bytes are themselves a whole request for the same
// device with a good CRC, its register data then carrying `inside`.
QByteArray ReplyStartingAsARequest(uint8_t device, const QByteArray& inside)
{
    // dev 03 N a b c, and the CRC of those six bytes as data bytes 4 and 5.
    int count = 5 + int(inside.size());
    count += count % 2;
    QByteArray head;
    head.append(char(device)).append(char(3)).append(char(count)).append(Hex("11 22 33"));
    QByteArray reply = WithCrc(head) + inside;
    reply.append(QByteArray(3 + count - int(reply.size()), '\0'));
    return WithCrc(reply);
}

// A reply whose last bytes are `tail`, a whole request with its CRC: two of
// its data bytes are chosen so that the reply's CRC is the request's.
QByteArray ReplyEndingIn(uint8_t device, const QByteArray& tail)
{
    int count = 2 + int(tail.size()) - 2;
    const int pad = count % 2;
    count += pad;
    QByteArray reply;
    reply.append(char(device)).append(char(3)).append(char(count)).append(QByteArray(2, '\0'));
    reply.append(QByteArray(pad, '\x20'));
    reply.append(tail.left(tail.size() - 2));
    for (int x = 0; x < 65536; ++x) {
        reply[3] = char(x >> 8);
        reply[4] = char(x & 0xFF);
        if (WithCrc(reply).right(2) == tail.right(2))
            return WithCrc(reply);
    }
    return {};
}

TEST(BusReception, ARequestInsideAnotherDevicesFrameIsNotTaken)
{
    const QByteArray write = Hex("01 06 00 0A 12 34 A4 BF");  // device 1: 0x1234 into register 10
    ASSERT_EQ(Spaced(write), Spaced(WithCrc("01 06 00 0A 12 34")));
    const QByteArray startsAsRequest = ReplyStartingAsARequest(5, write);
    ASSERT_EQ(ReferenceCrc(startsAsRequest.left(8)), 0) << "its first 8 bytes are a whole request";
    const QByteArray endsInRequest = ReplyEndingIn(5, write);
    ASSERT_FALSE(endsInRequest.isEmpty());
    ASSERT_EQ(Spaced(endsInRequest.right(8)), Spaced(write));
    const QByteArray readOfDevice5 = WithCrc("05 03 00 00 00 0A");
    const Piece ask{1000, readOfDevice5};
    const uint64_t replyUs = LineEndUs(ask) + Silence;  // device 5 answers after the silence
    struct Case {
        const char* Name;
        std::vector<Piece> Pieces;
        std::vector<QByteArray> Expected;
    };
    const Case cases[] = {
        {"device 5's reply whose first 8 bytes are a request, between silences",
         {{1000, startsAsRequest}},
         {startsAsRequest}},
        {"... after the read it answers", {ask, {replyUs, startsAsRequest}}, {readOfDevice5, startsAsRequest}},
        {"... handed over in pieces of 8 bytes, 1 ms apart",
         Split(startsAsRequest, {8, 16, 24}, 1000, 1000),
         {startsAsRequest}},
        {"... read, reply and both in one piece of an adapter",
         {{1000, readOfDevice5 + startsAsRequest}},
         {readOfDevice5, startsAsRequest}},
        {"device 5's reply that ends in a request, one noise byte before it",
         {{1000, Hex("FF")}, {1000 + 87, endsInRequest}},
         {}},
        {"... and the same reply after a silence, whole", {{1000, endsInRequest}}, {endsInRequest}},
        {"... in pieces of 4 bytes 16 ms apart (an adapter)",
         Split(endsInRequest, {4, 8, 12}, 1000, 16000),
         {endsInRequest}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Outcome run = Feed(c.Pieces, 200000);
        EXPECT_EQ(run.Frames, Spaced(c.Expected));
    }
}

// Random traffic of other devices whose replies carry whole requests for
// device 1 in their register data: anywhere, right after a first 8 bytes
// that are a request themselves, or at the very end after a noise byte.
// Counted: requests for device 1 dispatched that no master sent. Whole
// frames as a line carries them (silences of 3.5 characters to 30 ms, now
// and then shorter); then the same handed over by a USB adapter in pieces.
TEST(BusReception, RequestsCarriedInOtherDevicesDataAreNotTaken)
{
    Dice uniform(20261217);
    const auto requestForUs = [&] {
        switch (uniform(0, 2)) {
        case 0: return WithCrc(Hex("01 06") + uniform.Bytes(4));
        case 1: return WithCrc(Hex("01 03") + uniform.Bytes(4));
        default: {
            const int registers = uniform(1, 4);
            QByteArray write = Hex("01 10") + uniform.Bytes(2);
            write.append(char(0)).append(char(registers)).append(char(2 * registers)).append(uniform.Bytes(2 * registers));
            return WithCrc(write);
        }
        }
    };
    // Replies that end in a request cost a search each: a pool of them.
    std::vector<QByteArray> endingPool;
    for (int i = 0; i < 40; ++i)
        endingPool.push_back(ReplyEndingIn(uint8_t(uniform(2, 247)), requestForUs()));

    struct Counter : FrameTarget {
        std::set<QByteArray> Sent;
        long Dispatched = 0, TakenForUs = 0;
        void Dispatch(const uint8_t* frame, uint16_t length) override
        {
            ++Dispatched;
            const QByteArray bytes(reinterpret_cast<const char*>(frame), length);
            if (!Sent.count(bytes) && frame[0] == 1)
                ++TakenForUs;
        }
        void FrameAccepted() override {}
    };
    constexpr int Frames = 20000;
    const auto run = [&](bool adapter) {
        Counter counter;
        BusReception reception(counter);
        reception.SetSilenceUs(Silence);
        reception.SetCharacterUs(CharacterUs(115200, 10));
        reception.SetToleratedGapUs(Tolerated);
        int carrying = 0;
        uint64_t lineUs = 1000;
        uint64_t handedUs = 0;
        for (int n = 0; n < Frames; ++n) {
            QByteArray frame;
            const uint8_t device = uint8_t(uniform(2, 247));
            const int kind = uniform(0, 9);
            if (kind < 3) {  // another device's read
                frame = WithCrc(QByteArray(1, char(device)) + Hex("03") + uniform.Bytes(4));
            } else if (kind < 6) {  // its reply, a request for device 1 somewhere in the data
                const QByteArray inside = requestForUs();
                const int before = uniform(0, 20);
                int count = before + int(inside.size()) + uniform(0, 20);
                count += count % 2;
                QByteArray reply = QByteArray(1, char(device)) + Hex("03") + QByteArray(1, char(count)) +
                                   uniform.Bytes(before) + inside;
                reply.append(uniform.Bytes(3 + count - int(reply.size())));
                frame = WithCrc(reply);
                ++carrying;
            } else if (kind < 8) {  // a reply whose first 8 bytes are a request
                frame = ReplyStartingAsARequest(device, requestForUs());
                ++carrying;
            } else if (kind < 9) {  // a noise byte, then a reply that ends in a request
                frame = QByteArray(1, char(uniform(0, 255))) + endingPool[size_t(uniform(0, 39))];
                ++carrying;
            } else {  // noise
                frame = uniform.Bytes(uniform(1, 30));
            }
            counter.Sent.insert(frame);
            lineUs += uint64_t(uniform(0, 9) == 0 ? uniform(0, int(Silence)) : uniform(int(Silence), 30000));
            // Whole, as it ended on the line; or in pieces of 1 to 64 bytes,
            // each up to 16 ms after its last byte ended.
            for (int from = 0; from < frame.size();) {
                const int size = adapter ? std::min(int(frame.size()) - from, uniform(1, 64)) : int(frame.size());
                const uint64_t endUs = lineUs + uint64_t(CharUs * (from + size) + 0.5);
                handedUs = std::max(handedUs, endUs + (adapter ? uint64_t(uniform(0, 16000)) : 0));
                if (const std::optional<uint64_t> deadline = reception.Deadline(); deadline && *deadline < handedUs)
                    reception.Poll(*deadline);
                reception.Arrived(reinterpret_cast<const uint8_t*>(frame.constData()) + from, size_t(size), handedUs);
                from += size;
            }
            lineUs += uint64_t(CharUs * double(frame.size()) + 0.5);
        }
        reception.Poll(handedUs + 1000000);
        std::printf("%s: %d frames of other devices, %d carrying a request for device 1: %ld dispatched, %ld taken "
                    "for device 1\n",
                    adapter ? "in an adapter's pieces" : "whole", Frames, carrying, counter.Dispatched,
                    counter.TakenForUs);
        return counter.TakenForUs;
    };
    EXPECT_EQ(run(false), 0);
    // Measured: about 350 of 12000 (with frames cut at any whole request:
    // about 6000). An adapter's pause that falls right where the carried
    // request begins looks like a silence on the line, and a frame may begin
    // there; a reply around it holds it back only while the reply is carried
    // on across that pause.
    EXPECT_LE(run(true), Frames / 40);
}

}  // namespace
