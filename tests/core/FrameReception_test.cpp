#include "modbus/FrameReception.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

// A scripted serial queue and clock that the test moves. Bytes become
// available at a given tick; reading a byte costs no time. Run plays the runs
// a transport makes: one now, then one each time the silence the last run
// named has passed, until no frame is under way.
class ScriptedPort : public ReceptionPort {
public:
    explicit ScriptedPort(uint32_t start) : Now(start) {}

    void Arrive(uint32_t at, const QByteArray& bytes)
    {
        for (char c : bytes)
            Pending.push_back({at, uint8_t(c)});
    }
    // Bytes back to back on the line from startUs, each arriving when its
    // last bit has: at `characterUs` per byte.
    void ArriveOnLine(uint64_t startUs, const QByteArray& bytes, double characterUs)
    {
        for (int i = 0; i < bytes.size(); ++i)
            Pending.push_back({uint32_t((startUs + uint64_t(characterUs * (i + 1))) / 1000), uint8_t(bytes[i])});
    }

    bool ReadByte(uint8_t& byte, uint32_t& arrivedTick) override
    {
        if (Pending.empty() || int32_t(Pending.front().At - Now) > 0)
            return false;
        byte = Pending.front().Byte;
        arrivedTick = Pending.front().At;
        Pending.pop_front();
        return true;
    }
    uint32_t TickNow() override { return Now; }
    void Run()
    {
        while (const uint32_t silenceMs = ReceiveFrames(*this, Frame)) {
            ++Waits;
            Now += silenceMs;
        }
    }
    void Dispatch(const uint8_t* frame, uint16_t length) override
    {
        Frames.emplace_back(reinterpret_cast<const char*>(frame), length);
        DispatchTimes.push_back(Now);
        Now += DispatchCost;
        if (ThrowOnDispatch)
            throw std::runtime_error("device address is not a number");
    }
    void FrameAccepted() override { ++Accepted; }

    struct Byte {
        uint32_t At;
        uint8_t Byte;
    };
    std::deque<Byte> Pending;
    PolledFrame Frame;  // the frame the runs cut, as a reception owns it
    uint32_t Now;
    int Waits = 0;
    int Accepted = 0;
    bool ThrowOnDispatch = false;
    uint32_t DispatchCost = 0;  // ms spent answering a frame
    std::vector<QByteArray> Frames;
    std::vector<uint32_t> DispatchTimes;
};

const QByteArray Request = WithCrc("01 03 00 00 00 0A");

TEST(FrameReception, NothingQueuedReturnsAtOnce)
{
    ScriptedPort port(1000);
    port.Run();
    EXPECT_EQ(port.Now, 1000u);
    EXPECT_EQ(port.Waits, 0);
    EXPECT_EQ(port.Accepted, 0);
}

TEST(FrameReception, AQueuedRequestEndsElevenMillisecondsAfterItsLastByte)
{
    ScriptedPort port(1000);
    port.Arrive(990, Request);
    port.Run();
    ASSERT_EQ(port.Frames.size(), 1u);
    EXPECT_EQ(Spaced(port.Frames[0]), Spaced(Request));
    EXPECT_EQ(port.DispatchTimes[0], 1001u) << "11 ms after its last byte arrived, though read at 1000";
    EXPECT_EQ(port.Accepted, 1);
}

// A run never waits: it keeps the frame under way and says how long its
// silence still runs; the frame ends in the run that finds the silence past,
// 11 ms after its last byte, whichever run stored that byte.
TEST(FrameReception, AFrameUnderWaySpansRunsAndEachRunSaysTheSilenceLeft)
{
    ScriptedPort port(1000);
    port.Arrive(995, Request.left(3));
    port.Arrive(1004, Request.mid(3));  // 9 ms later: the same frame
    struct Step {
        uint32_t RunAt;
        uint32_t SilenceLeft;
        size_t Frames;
    };
    const Step steps[] = {
        {1000, 6, 0},                 // 5 ms after the first part
        {1003, 3, 0},                 // early: the second part has not come
        {1005, 10, 0},                // the second part renews the stamp
        {1014, 1, 0},  {1015, 0, 1},  // 11 ms after the last byte
        {1020, 0, 1},                 // nothing under way
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.RunAt);
        port.Now = step.RunAt;
        EXPECT_EQ(ReceiveFrames(port, port.Frame), step.SilenceLeft);
        EXPECT_EQ(port.Frames.size(), step.Frames);
    }
    ASSERT_EQ(port.Frames.size(), 1u);
    EXPECT_EQ(Spaced(port.Frames[0]), Spaced(Request));
    EXPECT_EQ(port.DispatchTimes[0], 1015u);

    // A frame dropped between runs (bus mode switched, the port opened) is
    // gone: the next bytes begin a frame of their own.
    port.Arrive(1100, Request.left(3));
    port.Now = 1100;
    EXPECT_EQ(ReceiveFrames(port, port.Frame), 11u);
    port.Frame.Clear();
    port.Arrive(1105, Request);
    port.Now = 1116;
    EXPECT_EQ(ReceiveFrames(port, port.Frame), 0u);
    ASSERT_EQ(port.Frames.size(), 2u);
    EXPECT_EQ(Spaced(port.Frames[1]), Spaced(Request));
}

TEST(FrameReception, GapDecidesWhereFramesEnd)
{
    struct Case {
        const char* name;
        uint32_t secondPartAt;  // ms after the first part was taken
        size_t frames;
        int accepted;
    };
    // The request split in two parts: 10 ms apart they join; once 11 ms have
    // passed the first part is a frame of its own (a byte that lands exactly at
    // 11 ms races with the check, so the table steps over that instant).
    const Case cases[] = {
        {"second part 5 ms later joins", 5, 1, 1},
        {"second part 10 ms later joins", 10, 1, 1},
        {"second part 12 ms later is a new frame", 12, 0, 0},
    };
    for (const Case& c : cases) {
        ScriptedPort port(5000);
        port.Arrive(5000, Request.left(3));
        port.Arrive(5000 + c.secondPartAt, Request.mid(3));
        port.Run();
        EXPECT_EQ(port.Frames.size(), c.frames) << c.name;
        EXPECT_EQ(port.Accepted, c.accepted) << c.name;
        port.Now += 100;  // the next tick takes what came after the run
        port.Run();
        EXPECT_TRUE(port.Pending.empty()) << c.name;
        EXPECT_EQ(port.Frames.size(), c.frames) << c.name;
    }
}

// The 100 ms timer starts a run long after the bytes came: what tells frames
// apart is the ticks at which the bytes arrived. At 9600 bit/s 8N1 a
// character takes 1.04 ms; a run that starts 100 ms after the first byte
// reads everything at once.
TEST(FrameReception, TheSilenceIsMeasuredBetweenArrivalsNotReads)
{
    constexpr double Char9600Us = 1e6 * 10 / 9600;
    const QByteArray stray = Hex("FF 00");  // a driver switching on, a dropped character
    const uint64_t strayEndUs = 1000000 + uint64_t(2 * Char9600Us);
    struct Case {
        const char* Name;
        uint64_t SilenceUs;  // on the line, from the stray bytes' end to the request
        bool Answered;
    };
    const Case cases[] = {
        {"a request 15 ms after stray bytes", 15000, true},
        {"a request 30 ms after stray bytes", 30000, true},
        {"a request 50 ms after stray bytes", 50000, true},
        {"a request 80 ms after stray bytes", 80000, true},
        {"a request 12 ms after stray bytes: just beyond the gap", 12000, true},
        {"a request 5 ms after stray bytes is the same frame", 5000, false},
        {"a request 10 ms after stray bytes is the same frame", 10000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const uint64_t requestUs = strayEndUs + c.SilenceUs;
        const uint32_t requestEndMs = uint32_t((requestUs + uint64_t(double(Request.size()) * Char9600Us)) / 1000);
        // The poll comes 100 ms after the stray bytes, once everything is in.
        ScriptedPort port(uint32_t(1000 + 100));
        ASSERT_GE(port.Now, requestEndMs);
        port.ArriveOnLine(1000000, stray, Char9600Us);
        port.ArriveOnLine(requestUs, Request, Char9600Us);
        port.Run();
        EXPECT_EQ(port.Frames.size(), c.Answered ? 1u : 0u);
        if (c.Answered && port.Frames.size() == 1) {
            EXPECT_EQ(Spaced(port.Frames[0]), Spaced(Request));
            // It ends 11 ms after its last byte arrived, or at once when
            // the run reads it later than that.
            EXPECT_EQ(port.DispatchTimes[0], std::max(1100u, requestEndMs + 11));
        }
    }
}

// The same with the request still coming in when the run starts: the stray
// bytes end at the first byte of the request, the request 11 ms after its
// last byte.
TEST(FrameReception, StrayBytesReadLateEndWhereTheRequestBegins)
{
    ScriptedPort port(1100);
    port.Arrive(1005, Hex("FF 00"));
    port.Arrive(1095, Request.left(4));
    port.Arrive(1104, Request.mid(4));
    port.Run();
    ASSERT_EQ(port.Frames.size(), 1u);
    EXPECT_EQ(Spaced(port.Frames[0]), Spaced(Request));
    EXPECT_EQ(port.DispatchTimes[0], 1115u);
}

// Frames end only at 11 ms without a byte, so the bytes inside another
// device's frame never become a frame of their own, whatever they hold.
// Register data is set by outsiders: device 5's replies below carry a whole
// request for device 1 (write 0x1234 to register 10) in their data. At
// 9600 bit/s a character takes 1.04 ms; each row's bytes arrive back to back
// from their start, and the 100 ms timer reads them after the last one.
TEST(FrameReception, RequestsInsideOtherDevicesFramesAreNotTaken)
{
    constexpr double Char9600Us = 1e6 * 10 / 9600;
    const QByteArray write = WithCrc("01 06 00 0A 12 34");
    QByteArray startsAsRequest = WithCrc("05 03 0E 11 22 33") + write;  // its first 8 bytes: a request
    startsAsRequest.append(QByteArray(3 + 0x0E - int(startsAsRequest.size()), '\0'));
    startsAsRequest = WithCrc(startsAsRequest);
    const QByteArray carrying = WithCrc(Hex("05 03 0A 00 01") + write);  // the write in the middle
    const QByteArray otherRead = WithCrc("05 03 00 00 00 07");
    struct Piece {
        uint64_t StartUs;
        QByteArray Bytes;
    };
    struct Case {
        const char* Name;
        std::vector<Piece> Pieces;
        std::vector<QByteArray> Expected;
    };
    const uint64_t afterRead = uint64_t(8 * Char9600Us) + 15000;  // device 5 answers 15 ms after the read
    const Case cases[] = {
        {"a reply whose first 8 bytes are a request, carrying a write", {{0, startsAsRequest}}, {startsAsRequest}},
        {"a reply carrying a write in its data", {{0, carrying}}, {carrying}},
        {"a noise byte just before the reply: one frame, dropped whole", {{0, Hex("FF") + carrying}}, {}},
        {"another device's read, its reply 15 ms later, ours 15 ms after that",
         {{0, otherRead}, {afterRead, carrying}, {afterRead + uint64_t(13 * Char9600Us) + 15000, Request}},
         {otherRead, carrying, Request}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedPort port(1100);
        for (const Piece& piece : c.Pieces)
            port.ArriveOnLine(1000000 + piece.StartUs, piece.Bytes, Char9600Us);
        port.Run();
        std::vector<std::string> got, want;
        for (const QByteArray& frame : port.Frames)
            got.push_back(Spaced(frame));
        for (const QByteArray& frame : c.Expected)
            want.push_back(Spaced(frame));
        EXPECT_EQ(got, want);
    }

    // Random replies of other devices carrying requests for device 1, 12 to
    // 60 ms apart, read by the timer in bursts: none is taken.
    std::mt19937 random(20261217);
    const auto uniform = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    ScriptedPort port(0);
    std::set<QByteArray> sent;
    uint64_t lineUs = 0;
    for (int n = 0; n < 2000; ++n) {
        QByteArray data = QByteArray(uniform(0, 10), char(uniform(0, 255)));
        data.append(WithCrc(Hex("01 06") + QByteArray(4, char(uniform(0, 255)))));
        data.append(QByteArray(int(data.size()) % 2, '\0'));
        QByteArray reply = QByteArray(1, char(uniform(2, 247))) + Hex("03");
        reply = WithCrc(reply + QByteArray(1, char(data.size())) + data);
        sent.insert(reply);
        port.ArriveOnLine(lineUs, reply, Char9600Us);
        lineUs += uint64_t(Char9600Us * double(reply.size())) + uint64_t(uniform(12000, 60000));
    }
    while (!port.Pending.empty()) {
        port.Now += 100;
        port.Run();
    }
    int taken = 0;
    for (const QByteArray& frame : port.Frames)
        taken += sent.count(frame) ? 0 : 1;
    EXPECT_EQ(port.Frames.size(), 2000u);
    EXPECT_EQ(taken, 0);
}

TEST(FrameReception, TwoRequestsQueuedBackToBackFormOneBadFrame)
{
    ScriptedPort port(100);
    port.Arrive(50, Request + Request);
    port.Run();
    EXPECT_TRUE(port.Frames.empty());
    EXPECT_EQ(port.Accepted, 0);
}

TEST(FrameReception, SeveralFramesWithGapsAreHandledInOneRun)
{
    // The second request comes in while the first is being answered, so the
    // run finds it waiting and goes on.
    ScriptedPort port(100);
    port.DispatchCost = 5;
    const QByteArray other = WithCrc("02 06 00 01 00 03");
    port.Arrive(100, Request);
    port.Arrive(113, other);
    port.Run();
    ASSERT_EQ(port.Frames.size(), 2u);
    EXPECT_EQ(Spaced(port.Frames[1]), Spaced(other)) << "frames for other devices pass the CRC test too";
    EXPECT_EQ(port.Accepted, 2);
}

TEST(FrameReception, CorruptedFrameIsDroppedAndLightsNothing)
{
    QByteArray bad = Request;
    bad[4] = char(bad[4] ^ 0x01);
    ScriptedPort port(0);
    port.Arrive(0, bad);
    port.Run();
    EXPECT_TRUE(port.Frames.empty());
    EXPECT_EQ(port.Accepted, 0);
}

TEST(FrameReception, TickCounterWrapYieldsASmallElapsedTime)
{
    EXPECT_EQ(TicksSince(6, 0xFFFFFFFBu), 11u);  // 5 ms before the wrap, read 6 ms after it
    EXPECT_EQ(TicksSince(0xFFFFFFFFu, 0xFFFFFFF5u), 10u);

    ScriptedPort port(0xFFFFFFF0u);
    port.Arrive(0xFFFFFFF0u, Request.left(4));
    port.Arrive(0x00000000u, Request.mid(4));  // 16 ms later, across the wrap
    port.Run();
    EXPECT_TRUE(port.Frames.empty()) << "the gap ends the first part before the wrap";

    ScriptedPort joined(0xFFFFFFF8u);
    joined.Arrive(0xFFFFFFF8u, Request.left(4));
    joined.Arrive(0x00000002u, Request.mid(4));  // 10 ms later, across the wrap
    joined.Run();
    ASSERT_EQ(joined.Frames.size(), 1u);
    EXPECT_EQ(joined.DispatchTimes[0], 0x0000000Du) << "ends 11 ms after the last byte";
}

TEST(FrameReception, BufferKeeps65535BytesAndDiscardsTheRestWithoutRenewingTheStamp)
{
    ScriptedPort port(0);
    port.Arrive(0, QByteArray(65535, char(0x55)));
    port.Arrive(8, QByteArray(3, char(0x66)));  // bytes 65536.. of the same burst
    port.Run();
    // The whole burst fails the CRC test; what matters is where the frame ended.
    EXPECT_TRUE(port.Pending.empty());
    EXPECT_TRUE(port.Frames.empty());
    EXPECT_LE(port.Now, 11u + 1) << "the discarded bytes at 8 ms did not push the end to 19 ms";

    // A frame of exactly 65535 bytes is stored whole and checked like any other.
    QByteArray big(65533, char(0x01));
    big = WithCrc(big);
    ScriptedPort whole(0);
    whole.Arrive(0, big);
    whole.Run();
    ASSERT_EQ(whole.Frames.size(), 1u);
    EXPECT_EQ(whole.Frames[0].size(), 65535);
}

TEST(FrameReception, AnErrorInTheDispatcherLeavesTheRestQueued)
{
    ScriptedPort port(0);
    port.ThrowOnDispatch = true;
    port.Arrive(0, Request);
    port.Arrive(40, Request);
    EXPECT_THROW(port.Run(), std::runtime_error);
    EXPECT_EQ(port.Frames.size(), 1u);
    EXPECT_EQ(port.Accepted, 0) << "the indicator is not set";
    EXPECT_EQ(port.Pending.size(), size_t(Request.size())) << "the second request waits for the next run";
}

}  // namespace
