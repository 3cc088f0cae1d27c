// The bus of simulated devices without a window: a scripted line (bytes with
// the time they arrive at, chunks with their stamps, on a clock moved by
// hand), both receptions, the choice of device by address, what the bus
// sends and reports, and the devices' row lists.
#include "framework/Exception.h"
#include "modbus/FrameSummary.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"
#include "support/ManualClock.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The line's time is the bus's clock, moved by hand.
class ScriptedLine final : public SlaveLink {
public:
    explicit ScriptedLine(ManualClock& clock) : Clock(clock) {}

    // Polled reception: bytes readable from now on, or from atUs on.
    void Arrive(const QByteArray& bytes) { ArriveAt(Clock.NowUs(), bytes); }
    // Bytes are queued in the order of the calls, and ReadStampedByte looks at the front one
    // alone, so a test must add them with rising times. An earlier byte queued behind a later one
    // would have to wait for it.
    void ArriveAt(uint64_t atUs, const QByteArray& bytes)
    {
        for (const char c : bytes)
            Bytes.push_back({atUs, uint8_t(c)});
    }
    // Bus mode: a chunk stamped on the microsecond clock.
    void ArriveChunk(uint64_t stampUs, const QByteArray& bytes) { Chunks.push_back({stampUs, bytes}); }

    bool ReadByte(uint8_t& byte) override
    {
        uint32_t arrivedMs = 0;
        return ReadStampedByte(byte, arrivedMs);
    }
    bool ReadStampedByte(uint8_t& byte, uint32_t& arrivedMs) override
    {
        // A byte whose time has not come counts as not there yet, so a poll sees just what the
        // line has delivered by the clock's present time.
        if (Bytes.empty() || Bytes.front().AtUs > Clock.NowUs())
            return false;
        byte = Bytes.front().Value;
        // The stamp is cut to whole milliseconds, so 12999 µs reads as 12 ms. It is the scripted
        // arrival and not the time of the read, which lets a late poll still measure the gaps
        // between bytes.
        arrivedMs = uint32_t(Bytes.front().AtUs / 1000);
        Bytes.pop_front();
        return true;
    }
    int ReadChunk(uint8_t* buffer, int count, uint64_t& arrivedUs) override
    {
        if (Chunks.empty())
            return 0;
        Chunk& chunk = Chunks.front();
        // A chunk larger than the buffer is handed over in pieces under the same stamp and leaves
        // the queue once it is empty. Unlike with the polled bytes, the stamp is not compared with
        // the clock: a chunk can be read as soon as it is queued.
        const int n = std::min(count, int(chunk.Bytes.size()));
        std::memcpy(buffer, chunk.Bytes.constData(), size_t(n));
        arrivedUs = chunk.StampUs;
        chunk.Bytes.remove(0, n);
        if (chunk.Bytes.isEmpty())
            Chunks.pop_front();
        return n;
    }
    void Send(const uint8_t* bytes, uint8_t count) override
    {
        Sent.push_back(Spaced(QByteArray(reinterpret_cast<const char*>(bytes), count)));
    }

    struct Byte {
        uint64_t AtUs;
        uint8_t Value;
    };
    struct Chunk {
        uint64_t StampUs;
        QByteArray Bytes;
    };
    ManualClock& Clock;
    std::deque<Byte> Bytes;
    std::deque<Chunk> Chunks;
    std::vector<std::string> Sent;
};

struct Handled {
    std::string Frame;
    FrameOutcome Outcome;
    uint8_t Code;
    uint8_t ServedBy = 0;
    bool operator==(const Handled& other) const
    {
        return Frame == other.Frame && Outcome == other.Outcome && Code == other.Code && ServedBy == other.ServedBy;
    }
};

// gtest finds this function by the argument's type and uses it in failure messages. The numbers
// are converted to int because a uint8_t would be printed as a character.
void PrintTo(const Handled& h, std::ostream* out)
{
    *out << "{" << h.Frame << ", outcome " << int(h.Outcome) << ", code " << int(h.Code) << ", served by "
         << int(h.ServedBy) << "}";
}

class Bus : public ::testing::Test {
protected:
    void SetUp() override
    {
        Slave.SetLink(&Line);
        // With the bus on the test's own thread Qt calls these handlers directly during the emit.
        // So Order keeps the true order of frames and replies, and a test can read the results as
        // soon as its call returns.
        QObject::connect(&Slave, &TSlaveBus::FrameHandled, &Slave, [this](const HandledFrame& frame) {
            Seen.push_back({Spaced(frame.Bytes), frame.Outcome, frame.ExceptionCode, frame.ServedBy});
            SeenAtUs.push_back(frame.ArrivedUs);
            Order.push_back("frame");
        });
        QObject::connect(&Slave, &TSlaveBus::ReplySent, &Slave, [this](const SentReply& sent) {
            Replies.push_back(Spaced(sent.Bytes));
            Order.push_back("reply");
        });
        QObject::connect(&Slave, &TSlaveBus::GoodFrameReceived, &Slave, [this] { ++Good; });
    }

    // Goes past both receptions, straight to the handling of a frame already cut. Used where the
    // way a frame arrives does not matter.
    void Process(const QByteArray& frame) { Slave.ProcessRequest(Raw(frame), uint32_t(frame.size())); }
    // A run of the polled reception, and the clock on through the 11 ms of
    // silence of what it took, whose alarm ends the frame.
    void ReceivePolled()
    {
        Slave.ReceivePolled();
        Clock.AdvanceMs(FrameGapMs);
    }
    TSlaveDevice& First() { return Slave.Device(0); }

    void ArriveChunk(const QByteArray& bytes)
    {
        // 115200 bit/s: each chunk's bytes take 86.8 µs apiece on the line.
        Clock.Advance(uint64_t(87 * bytes.size()));
        // The clock has moved first, so the stamp is the time of the chunk's last byte: 8 bytes at
        // 87 µs come 696 µs later.
        Line.ArriveChunk(Clock.NowUs(), bytes);
    }

    ManualClock Clock;
    ScriptedLine Line{Clock};
    // Declared after the clock and the line it uses. Members are destroyed in reverse order, so
    // the bus goes before both.
    TSlaveBus Slave{Clock};
    std::vector<Handled> Seen;
    std::vector<uint64_t> SeenAtUs;  // when each frame was cut
    std::vector<std::string> Replies;
    std::vector<std::string> Order;
    int Good = 0;
};

// A read of registers 10 and 11 from device 1, 8 bytes with its CRC. Several tests split it after
// byte 3, 4 or 5 to make pieces.
const QByteArray ReadTwo = WithCrc("01 03 00 0A 00 02");

TEST_F(Bus, PolledReceptionAnswersAndReportsEveryFrameWithItsOutcome)
{
    First().Bank().HoldingRegs[10] = 0x1234;
    First().Bank().HoldingRegs[11] = 0x00FF;
    struct Case {
        const char* Name;
        QByteArray Frame;
        QString Address;
        FrameOutcome Outcome;
        uint8_t Code;
        QByteArray Reply;  // empty: none
    };
    // 01 03 00 0A and 9C 41 00 differ in outcome because the first starts like a known request
    // that needs 8 bytes and so counts as cut short, while the second has function 41, whose
    // length is not known, and is judged by its CRC. The reply to a quantity of 0 has its CRC
    // bytes written out, so that this reply does not rest on the WithCrc helper.
    const Case cases[] = {
        {"a read of two registers", ReadTwo, "1", FrameOutcome::Answered, 0, WithCrc("01 03 04 12 34 00 FF")},
        {"function 07 is not served", WithCrc("01 07"), "1", FrameOutcome::Exception, 1, WithCrc("01 87 01")},
        {"a quantity of 0", WithCrc("01 01 00 00 00 00"), "1", FrameOutcome::Exception, 3, Hex("01 81 03 00 51")},
        {"another device", WithCrc("02 03 00 0A 00 02"), "1", FrameOutcome::OtherDevice, 0, {}},
        {"address 0 while this device is 1", WithCrc("00 06 00 01 00 05"), "1", FrameOutcome::Broadcast, 0, {}},
        {"address 0 is a broadcast, also with the field at 0",
         WithCrc("00 03 00 0A 00 01"),
         "0",
         FrameOutcome::Broadcast,
         0,
         {}},
        {"one byte and a good CRC is too short", WithCrc("01"), "1", FrameOutcome::TooShort, 0, {}},
        {"a bad CRC", Hex("01 03 00 0A 00 02 00 00"), "1", FrameOutcome::BadCrc, 0, {}},
        {"a read cut short after its start address", Hex("01 03 00 0A"), "1", FrameOutcome::Incomplete, 0, {}},
        {"noise", Hex("9C 41 00"), "1", FrameOutcome::BadCrc, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Seen.clear();
        Replies.clear();
        Line.Sent.clear();
        Good = 0;
        First().SetDeviceAddressText(c.Address);
        Line.Arrive(c.Frame);
        ReceivePolled();
        // Device 1 served the frames it answered.
        const bool served = c.Outcome == FrameOutcome::Answered || c.Outcome == FrameOutcome::Exception;
        // An exception counts as served too, since device 1 made the reply. For the other outcomes
        // in the list ServedBy is 0.
        const std::vector<Handled> expected{{Spaced(c.Frame), c.Outcome, c.Code, uint8_t(served ? 1 : 0)}};
        EXPECT_EQ(Seen, expected);
        const std::vector<std::string> reply =
            c.Reply.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{Spaced(c.Reply)};
        EXPECT_EQ(Line.Sent, reply) << "on the line";
        EXPECT_EQ(Replies, reply) << "reported";
        // The indicator marks a frame with a right CRC, even one that is too short or meant for
        // another device. Frames with a bad CRC or cut short leave it alone.
        const bool good = c.Outcome != FrameOutcome::BadCrc && c.Outcome != FrameOutcome::Incomplete;
        EXPECT_EQ(Good, good ? 1 : 0) << "the indicator";
    }
}

// The polled reception ends a frame at 11 ms without a byte, on the bus's
// clock: a request whose second piece comes 11 ms after the first's last byte
// is one frame; 12 ms after, the silence alarm ends the first piece (cut
// short) and the next poll, 100 ms on, takes the rest (noise).
TEST_F(Bus, ThePolledReceptionCutsAFrameAfter11MsWithoutAByte)
{
    struct Case {
        uint64_t GapMs;
        uint64_t RunMs;  // when the first frame ends: 11 ms after the last byte it took
        std::vector<FrameOutcome> Outcomes;
    };
    // The silence runs from the last byte taken. With a gap of 11 ms the alarm at 11 finds the
    // second piece just arrived, and the frame goes on to 11 + 11 = 22. With 12 ms the alarm at 11
    // finds nothing and ends the three bytes there.
    const Case cases[] = {
        {0, 11, {FrameOutcome::Answered}},
        {11, 22, {FrameOutcome::Answered}},
        {12, 11, {FrameOutcome::Incomplete, FrameOutcome::BadCrc}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.GapMs);
        Seen.clear();
        SeenAtUs.clear();
        Line.Sent.clear();
        const uint64_t start = Clock.NowUs();
        Line.Arrive(ReadTwo.left(3));
        Line.ArriveAt(start + c.GapMs * 1000, ReadTwo.mid(3));
        // The port is not opened in this test, so no poll of the bus's own runs: the two calls
        // here are the polls, at 0 and at 100 ms. By the second one the piece that came at 12 ms
        // has been silent for 88 ms, so it is ended in that same call.
        Slave.ReceivePolled();
        Clock.AdvanceTo(start + 100000);
        ASSERT_FALSE(SeenAtUs.empty());
        EXPECT_EQ(SeenAtUs[0] - start, c.RunMs * 1000);
        Slave.ReceivePolled();
        std::vector<FrameOutcome> outcomes;
        for (const Handled& h : Seen)
            outcomes.push_back(h.Outcome);
        EXPECT_EQ(outcomes, c.Outcomes);
        EXPECT_EQ(Line.Sent.size(), c.GapMs <= 11 ? 1u : 0u);
    }
}

// The transport's own poll, on the bus's clock: every 100 ms at a fixed
// phase while the port is open in polled mode, the silence alarm ending a
// frame 11 ms after its last byte between two polls. At 115200 bit/s the
// 8 bytes of a read take 0.7 ms; the pieces below come as an adapter hands
// them over.
TEST_F(Bus, ThePollRunsEvery100MsAndTheSilenceAlarmEndsFramesBetweenPolls)
{
    const uint64_t start = Clock.NowUs();
    uint64_t due = 0;
    Slave.SetPortOpen(true);
    ASSERT_TRUE(Clock.NextDue(due));
    EXPECT_EQ(due, start + 100000) << "the first poll, a period after the port opened";
    struct Arrival {
        uint64_t AtMs;
        QByteArray Bytes;
    };
    // The ends follow from the stamps. The poll at 200 reads the three bytes of 195, whose silence
    // would end at 206; the rest, stamped 203, arrives before that and moves the end to 203 + 11 =
    // 214. At 500 both pieces are read together, but their stamps are 12 ms apart, so they are
    // still cut into two frames.
    const Arrival arrivals[] = {
        {30, ReadTwo},           // read by the poll at 100, long silent by then
        {195, ReadTwo.left(3)},  // split across the poll at 200: ends at 214
        {203, ReadTwo.mid(3)},   //
        {290, ReadTwo},          // 10 ms old at the poll at 300: ends at 301, not 400
        {420, ReadTwo.left(4)},  // 12 ms apart: two frames, both cut short,
        {432, ReadTwo.mid(4)},   // read together by the poll at 500
    };
    for (const Arrival& a : arrivals)
        Line.ArriveAt(start + a.AtMs * 1000, a.Bytes);
    Clock.AdvanceTo(start + 1000000);
    std::vector<uint64_t> endsMs;
    for (const uint64_t at : SeenAtUs)
        endsMs.push_back((at - start) / 1000);
    EXPECT_EQ(endsMs, (std::vector<uint64_t>{100, 214, 301, 500, 500}));
    std::vector<FrameOutcome> outcomes;
    for (const Handled& h : Seen)
        outcomes.push_back(h.Outcome);
    // The last two are both cut short: the first piece is 01 03 00 0A, and the second begins with
    // 00 02, which again looks like the start of a read request. In the test above the second
    // piece begins with 0A 00 instead and is judged as a bad CRC.
    EXPECT_EQ(outcomes, (std::vector<FrameOutcome>{FrameOutcome::Answered, FrameOutcome::Answered, FrameOutcome::Answered,
                                                   FrameOutcome::Incomplete, FrameOutcome::Incomplete}));
    EXPECT_EQ(Line.Sent.size(), 3u);
    // The poll after the one at 1000 ms is due at 1100, although silence alarms ran at 214 and 301
    // in between.
    ASSERT_TRUE(Clock.NextDue(due));
    EXPECT_EQ(due, start + 1100000) << "the phase held through the runs between polls";
}

// The poll goes only while the polled reception is in use on an open port;
// started again, it is a period after the start. A run handed elsewhere and
// made late (the main thread held the engine) keeps the phase: the next poll
// is the next phase point after it, never a burst of the ones missed.
TEST_F(Bus, ThePollStopsWithBusModeAClosedPortOrNoLineAndKeepsItsPhaseWhenLate)
{
    uint64_t due = 0;
    Slave.SetPortOpen(true);
    struct Case {
        const char* Name;
        std::function<void()> Stop;
        std::function<void()> Start;
    };
    // Each way of stopping must leave neither a poll nor a silence alarm on the clock, and each
    // start must set the first poll a full period later.
    const Case cases[] = {
        {"bus mode", [this] { Slave.SetBusMode(true); }, [this] { Slave.SetBusMode(false); }},
        {"the port closed, as the runner closes it",
         [this] {
             Slave.ResetReception();
             Slave.SetPortOpen(false);
         },
         [this] { Slave.SetPortOpen(true); }},
        {"no line", [this] { Slave.SetLink(nullptr); }, [this] { Slave.SetLink(&Line); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Line.Arrive(ReadTwo.left(3));
        Slave.ReceivePolled();  // a frame under way: its silence alarm is armed
        c.Stop();
        EXPECT_FALSE(Clock.NextDue(due)) << "no poll, no silence";
        // Time passes while the poll is stopped, and 250 ms is no multiple of the period, so a
        // restart that kept the old phase would show a due time other than 100 ms from now.
        Clock.AdvanceMs(250);
        Line.Bytes.clear();
        c.Start();
        ASSERT_TRUE(Clock.NextDue(due));
        EXPECT_EQ(due, Clock.NowUs() + 100000);
    }
    EXPECT_TRUE(Seen.empty()) << "the frame under way was dropped each time";

    std::vector<std::function<void()>> handed;
    // From here a run is not made by the alarm itself but collected, so the test decides when it
    // takes place and can make it late.
    Slave.Rtu().SetPolledThread(nullptr, [&handed](const std::function<void()>& run) { handed.push_back(run); });
    // The last case has just restarted the poll, so its first run is due 100 ms from now. The
    // later times are measured from this point.
    const uint64_t phase = Clock.NowUs() + 100000;
    Clock.AdvanceMs(100);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_FALSE(Clock.NextDue(due)) << "the next poll waits for the run";
    Clock.AdvanceMs(250);
    Line.Arrive(ReadTwo);
    // This run comes 250 ms late, at phase + 250. The request it reads is fresh, so the next alarm
    // is the end of its silence at phase + 261, ahead of the next poll.
    handed[0]();
    ASSERT_TRUE(Clock.NextDue(due));
    EXPECT_EQ(due, Clock.NowUs() + 11000) << "the request's silence";
    Clock.AdvanceMs(11);
    ASSERT_EQ(handed.size(), 2u);
    handed[1]();
    EXPECT_EQ(Line.Sent.size(), 1u);
    // At phase + 261 the points at 100 and 200 have gone by, so the next is 300. The two that were
    // missed are not made up.
    ASSERT_TRUE(Clock.NextDue(due));
    EXPECT_EQ(due, phase + 300000) << "the next phase point after the late run";
    Clock.AdvanceTo(phase + 300000);
    ASSERT_EQ(handed.size(), 3u);
    handed[2]();
    ASSERT_TRUE(Clock.NextDue(due));
    EXPECT_EQ(due, phase + 400000);
}

TEST_F(Bus, TheFrameIsReportedBeforeItsReplyAndReceptionDoesNothingInTheOtherMode)
{
    Line.Arrive(ReadTwo);
    Slave.SetBusMode(true);
    // The bytes stay on the line unread in bus mode and are answered once the polled reception is
    // on again.
    ReceivePolled();
    EXPECT_TRUE(Line.Sent.empty()) << "the polled reception is off in bus mode";
    Slave.SetBusMode(false);
    ReceivePolled();
    EXPECT_EQ(Order, (std::vector<std::string>{"frame", "reply"}));

    ArriveChunk(ReadTwo);
    Slave.ReceiveArrived();
    EXPECT_EQ(Line.Sent.size(), 1u) << "bus reception is off in polled mode";
}

TEST_F(Bus, BusModeAnswersACompleteRequestAtOnceAndOneInPiecesAtItsLastByte)
{
    Slave.SetBusMode(true);
    Slave.SetLineTiming(115200, 10);
    ArriveChunk(ReadTwo);
    Slave.ReceiveArrived();
    EXPECT_EQ(Line.Sent.size(), 1u) << "no wait for the silence";

    // An FTDI adapter's latency timer: 3 bytes, then 16 ms later the rest.
    ArriveChunk(ReadTwo.left(3));
    Slave.ReceiveArrived();
    Clock.AdvanceMs(16);  // the silence's alarm: the fragment ends, its bytes are kept
    ArriveChunk(ReadTwo.mid(3));
    Slave.ReceiveArrived();
    EXPECT_EQ(Line.Sent.size(), 2u);
    // Three frames for two requests: the first one whole, the fragment reported as it ended, and
    // the request joined from the kept fragment and the rest.
    ASSERT_EQ(Seen.size(), 3u);
    EXPECT_EQ(Seen[1].Outcome, FrameOutcome::Incomplete) << "the fragment, shown as it ended";
    EXPECT_EQ(Seen[2].Frame, Spaced(ReadTwo));
    EXPECT_EQ(Seen[2].Outcome, FrameOutcome::Answered);

    // Past the tolerated gap the pieces are two frames.
    Slave.SetToleratedGapMs(5);
    ArriveChunk(ReadTwo.left(3));
    Slave.ReceiveArrived();
    // 8 ms, plus the 435 µs that the five remaining bytes take, is past the 5 ms tolerated. The
    // kept bytes are no longer joined to the new ones, and neither piece alone is a request to
    // answer.
    Clock.AdvanceMs(8);
    ArriveChunk(ReadTwo.mid(3));
    Clock.AdvanceMs(2);
    Slave.ReceiveArrived();
    EXPECT_EQ(Line.Sent.size(), 2u);
}

TEST_F(Bus, BusModeEndsAnUnknownFunctionAtTheSilenceOnItsOwnTimer)
{
    Slave.SetBusMode(true);
    Slave.SetLineTiming(9600, 10);  // a silence of 3.6 ms
    // Function 41 has no layout that the bus knows, so it cannot tell from the bytes that the
    // frame is whole, and the silence has to end it.
    const QByteArray unknown = WithCrc("01 41 00 01");
    Clock.Advance(6 * 1042);  // 6 bytes at 9600 bit/s, 1042 µs apiece
    Line.ArriveChunk(Clock.NowUs(), unknown);
    Slave.ReceiveArrived();
    // 3.5 byte times of 1042 µs make about 3647 µs: 3500 is just short of that and 200 more goes
    // past it. No receive call is made in between, so the reply must come from the bus's own
    // alarm.
    Clock.Advance(3500);
    EXPECT_TRUE(Line.Sent.empty()) << "it waits for the silence";
    Clock.Advance(200);
    EXPECT_EQ(Line.Sent.size(), 1u) << "the bus's alarm ends the frame at the silence";
    EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(WithCrc("01 C1 01"))}) << "exception 01";
}

TEST_F(Bus, AResetForgetsTheFrameUnderWayAndTheBytesKept)
{
    Slave.SetBusMode(true);
    ArriveChunk(ReadTwo.left(5));
    Slave.ReceiveArrived();
    // Without the reset the 3 bytes below would complete the 5 received before and make a whole
    // request, which would be answered.
    Slave.ResetReception();  // the port was closed and opened again
    ArriveChunk(ReadTwo.mid(5));
    Slave.ReceiveArrived();
    Clock.AdvanceMs(5);
    Slave.ReceiveArrived();
    EXPECT_TRUE(Line.Sent.empty());
}

TEST_F(Bus, WritesUpdateTheRowsThatListTheirAddressesInTheListsForm)
{
    RegisterRowTable& holding = First().RowTable(TSlaveDevice::HoldingRegisters);
    // One key is in hex and one in decimal. Requests carry numbers, so a write must find its row
    // in either notation.
    holding.AppendImported(QStringLiteral("0x000A"), QStringLiteral("1"));
    holding.AppendImported(QStringLiteral("11"), QStringLiteral("2"));
    First().RowTable(TSlaveDevice::Coils).AppendImported(QStringLiteral("3"), QStringLiteral("0"));
    EXPECT_EQ(First().ImportedRows[TSlaveDevice::HoldingRegisters], 2);
    struct Case {
        const char* Name;
        QByteArray Request;
        bool ValuesInHex;
        TSlaveDevice::Table Table;
        int Position;
        QString Shown;
    };
    // 04 D2 is 1234. The rows keep their values from case to case: function 16 writes 7 and 8 over
    // the 1234 in both rows, so a case expects a text that its row did not have before.
    const Case cases[] = {
        {"06 to a listed register, decimal", WithCrc("01 06 00 0A 04 D2"), false, TSlaveDevice::HoldingRegisters, 1,
         "1234"},
        {"06 to a listed register, hex", WithCrc("01 06 00 0B 04 D2"), true, TSlaveDevice::HoldingRegisters, 2, "0x04D2"},
        {"16 over both rows", WithCrc("01 10 00 0A 00 02 04 00 07 00 08"), false, TSlaveDevice::HoldingRegisters, 2, "8"},
        {"05 to a listed coil", WithCrc("01 05 00 03 FF 00"), false, TSlaveDevice::Coils, 1, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Set ahead of the request, since the list's form decides whether the value is shown as
        // 1234 or as 0x04D2.
        First().SetValuesInHex(TSlaveDevice::HoldingRegisters, c.ValuesInHex);
        const TKeyValueRows& rows = First().Rows(c.Table);
        Process(c.Request);
        // The request touched no row; the list's refresh shows the write.
        EXPECT_NE(rows.Cell(TKeyValueRows::ValueColumn, c.Position), c.Shown);
        // The refresh comes on its own some time after the request, so the row is waited for
        // rather than read once.
        EXPECT_TRUE(WaitUntil([&] { return rows.Cell(TKeyValueRows::ValueColumn, c.Position) == c.Shown; }))
            << rows.Cell(TKeyValueRows::ValueColumn, c.Position).toStdString();
    }
    EXPECT_EQ(First().Bank().HoldingRegs[10], 7);
    EXPECT_EQ(First().Bank().Coils[3], 1);
}

TEST_F(Bus, TheAddressCheckCoversTheImportedRowsOnly)
{
    First().RowTable(TSlaveDevice::HoldingRegisters).AppendImported(QStringLiteral("10"), QStringLiteral("5"));
    First().Rows(TSlaveDevice::HoldingRegisters).AppendRow(QStringLiteral("11"), QStringLiteral("6"));  // typed
    First().SetAddressCheck(true);
    const QByteArray one = WithCrc("01 03 00 0A 00 01");
    Process(one);
    // The request before this one reads register 10 alone, which is imported. This one adds
    // register 11, whose row was typed, so the whole request is refused with exception 02.
    Process(ReadTwo);
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].Outcome, FrameOutcome::Answered);
    EXPECT_EQ(Seen[1].Outcome, FrameOutcome::Exception);
    EXPECT_EQ(Seen[1].Code, ExIllegalDataAddress);
}

// Only 1 to 247 is a device address. Anything else in the field answers no
// request, and raises nothing: the operator is typing, and an error box
// each poll would be in their way.
TEST_F(Bus, AFieldWithoutADeviceAddressAnswersNothingAndRaisesNothing)
{
    struct Case {
        const char* text;
        bool valid;
        const char* request;
    };
    // For the numbers out of range the request goes to the address they would give if cut to a
    // byte: 300 - 256 = 44 = 2C, and -1 gives FF. So a field that was shortened instead of refused
    // would be noticed. The last case shows that hex text is accepted as well.
    const Case cases[] = {
        {"", false, "01 03 00 0A 00 02"},    {"abc", false, "01 03 00 0A 00 02"}, {"0", false, "00 03 00 0A 00 02"},
        {"248", false, "F8 03 00 0A 00 02"}, {"255", false, "FF 03 00 0A 00 02"}, {"300", false, "2C 03 00 0A 00 02"},
        {"-1", false, "FF 03 00 0A 00 02"},  {"1", true, "01 03 00 0A 00 02"},    {"247", true, "F7 03 00 0A 00 02"},
        {"0x11", true, "11 03 00 0A 00 02"},
    };
    TSlaveDevice& second = *Slave.AddDevice();
    second.SetDeviceAddressText(QStringLiteral("200"));
    const QByteArray toSecond = WithCrc("C8 03 00 0A 00 02");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Seen.clear();
        Line.Sent.clear();
        First().SetDeviceAddressText(QString::fromLatin1(c.text));
        EXPECT_EQ(First().DeviceAddressValid(), c.valid);
        const QByteArray request = WithCrc(c.request);
        EXPECT_EQ(Slave.DeviceAt(uint8_t(request[0])), c.valid ? &First() : nullptr);
        EXPECT_NO_THROW(Process(request));
        EXPECT_EQ(Line.Sent.size(), c.valid ? 1u : 0u);
        Process(toSecond);
        EXPECT_EQ(Line.Sent.size(), c.valid ? 2u : 1u) << "the other device answers all the same";
    }
}

// A row whose key names no address is not in the way of a write.
TEST_F(Bus, ARowWithoutAnAddressIsNotInTheWayOfAWrite)
{
    // The unreadable key stands in row 1, ahead of address 5 in row 2, so a search through the
    // rows has to get past it.
    First().Rows(TSlaveDevice::HoldingRegisters).AppendRow(QStringLiteral("abc"), QStringLiteral("1"), true);
    First().RowTable(TSlaveDevice::HoldingRegisters).AppendImported(QStringLiteral("5"), QStringLiteral("1"));
    First().SetAddressCheck(true);
    const QByteArray write = WithCrc("01 06 00 05 00 09");
    EXPECT_NO_THROW(Process(write));
    EXPECT_EQ(First().Bank().HoldingRegs[5], 9);
    EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(write)});
    First().RowTable(TSlaveDevice::HoldingRegisters).Refresh();
    EXPECT_EQ(First().Rows(TSlaveDevice::HoldingRegisters).Cell(TKeyValueRows::ValueColumn, 2), QStringLiteral("9"));
}

TEST_F(Bus, WithoutALineNothingIsReceivedAndRepliesAreDropped)
{
    // Neither reception may use the missing line, while ProcessRequest still handles the frame:
    // the request is answered and the reply reported, but there is nowhere to send it.
    Slave.SetLink(nullptr);
    Slave.ReceivePolled();
    Slave.SetBusMode(true);
    Slave.ReceiveArrived();
    Process(ReadTwo);
    EXPECT_EQ(Replies.size(), 1u) << "the reply is still reported";
}

TEST_F(Bus, FramesTooShortForAnAddressAFunctionAndACrcAreTooShort)
{
    // The least is 4 bytes: address, function and two of CRC. FF FF is also the CRC of no bytes at
    // all, so a CRC that matches does not make that frame long enough.
    for (const QByteArray& frame : {QByteArray(), Hex("01"), Hex("FF FF"), Hex("01 03 00")}) {
        SCOPED_TRACE(Spaced(frame));
        Seen.clear();
        Process(frame);
        ASSERT_EQ(Seen.size(), 1u);
        EXPECT_EQ(Seen[0].Outcome, FrameOutcome::TooShort);
        EXPECT_TRUE(Line.Sent.empty());
    }
}

// Three devices: 1 (the first), 17 with the added addresses 5 and 6, and 30.
// Each holds its own address in holding register 0, so a reply shows which
// device made it.
class Routing : public Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        Meter = Slave.AddDevice();
        Meter->SetDeviceAddressText(QStringLiteral("17"));
        Third = Slave.AddDevice();
        Third->SetDeviceAddressText(QStringLiteral("30"));
        // Must follow the two AddDevice calls, as it reaches through Meter and Third. It also
        // gives the meter its added addresses 5 and 6.
        SetBroadcasts(true, false, true);
        Devices = {&First(), Meter, Third};
        for (TSlaveDevice* device : Devices)
            device->Bank().HoldingRegs[0] = device->DeviceAddress();
    }
    void SetBroadcasts(bool first, bool meter, bool third)
    {
        const bool on[] = {first, meter, third};
        TSlaveDevice* devices[] = {&First(), Meter, Third};
        for (int i = 0; i < 3; ++i) {
            ProtocolOptions options;
            options.Broadcast = on[i];
            // The options are replaced as a whole, so the added addresses are given again on each
            // call. Otherwise changing a broadcast flag would take 5 and 6 away from the meter.
            const QString more = devices[i] == Meter ? QStringLiteral("5, 6") : QString();
            ASSERT_TRUE(ParseAddressList(more, options.MoreAddresses));
            devices[i]->SetProtocolOptions(options, more);
        }
    }

    TSlaveDevice* Meter = nullptr;
    TSlaveDevice* Third = nullptr;
    std::vector<TSlaveDevice*> Devices;
};

TEST_F(Routing, EachFrameGoesToTheDeviceThatAnswersItsAddress)
{
    struct Case {
        const char* Name;
        const char* Request;
        FrameOutcome Outcome;
        const char* Reply;  // nullptr: none
        uint8_t ServedBy;
    };
    // For 05 the reply keeps the address asked, while its data 00 11 = 17 shows that the meter
    // made it. ServedBy gives the device's own address, 17, and not the one used in the request.
    // 1E is 30, the third device.
    const Case cases[] = {
        {"the first device at its own address", "01 03 00 00 00 01", FrameOutcome::Answered, "01 03 02 00 01", 1},
        {"another device at its own address", "11 03 00 00 00 01", FrameOutcome::Answered, "11 03 02 00 11", 17},
        {"the last device", "1E 03 00 00 00 01", FrameOutcome::Answered, "1E 03 02 00 1E", 30},
        {"an added address: the reply carries it", "05 03 00 00 00 01", FrameOutcome::Answered, "05 03 02 00 11", 17},
        {"the other added address, an exception", "06 03 00 00 00 00", FrameOutcome::Exception, "06 83 03", 17},
        {"an address no device answers", "02 03 00 00 00 01", FrameOutcome::OtherDevice, nullptr, 0},
        {"247, answered by none", "F7 03 00 00 00 01", FrameOutcome::OtherDevice, nullptr, 0},
        {"address 0 is a broadcast: a read is never answered", "00 03 00 00 00 01", FrameOutcome::Broadcast, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Seen.clear();
        Line.Sent.clear();
        const QByteArray request = WithCrc(c.Request);
        Process(request);
        const uint8_t code = c.Outcome == FrameOutcome::Exception ? ExIllegalDataValue : 0;
        EXPECT_EQ(Seen, (std::vector<Handled>{{Spaced(request), c.Outcome, code, c.ServedBy}}));
        EXPECT_EQ(Line.Sent, c.Reply ? std::vector<std::string>{Spaced(WithCrc(c.Reply))} : std::vector<std::string>{});
        TSlaveDevice* expected = nullptr;
        for (TSlaveDevice* device : Devices)
            expected = device->DeviceAddress() == c.ServedBy && c.ServedBy != 0 ? device : expected;
        EXPECT_EQ(Slave.DeviceAt(uint8_t(request[0])), expected);
    }
}

TEST_F(Routing, ABroadcastWriteReachesOnlyTheDevicesWhoseBroadcastOptionIsOn)
{
    struct Case {
        bool On[3];
        FrameOutcome Outcome;
    };
    const Case cases[] = {
        {{true, false, true}, FrameOutcome::BroadcastApplied},
        {{false, true, false}, FrameOutcome::BroadcastApplied},
        {{true, true, true}, FrameOutcome::BroadcastApplied},
        {{false, false, false}, FrameOutcome::Broadcast},
    };
    const QByteArray write = WithCrc("00 06 00 05 00 09");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.On[0] << c.On[1] << c.On[2]);
        SetBroadcasts(c.On[0], c.On[1], c.On[2]);
        for (TSlaveDevice* device : Devices)
            device->Bank().HoldingRegs[5] = 0;
        Seen.clear();
        Process(write);
        ASSERT_EQ(Seen.size(), 1u);
        EXPECT_EQ(Seen[0].Outcome, c.Outcome);
        EXPECT_EQ(Seen[0].ServedBy, 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Devices[size_t(i)]->Bank().HoldingRegs[5], c.On[i] ? 9 : 0) << "device " << i;
    }
    EXPECT_TRUE(Line.Sent.empty()) << "a broadcast is never answered";
}

TEST_F(Routing, TheRoutesFollowEveryChangeOfTheDevices)
{
    // Counts the changes of the device list. A new address text alone is not one: after the change
    // to 18 and the removal the count is 1.
    int changes = 0;
    QObject::connect(&Slave, &TSlaveBus::DevicesChanged, &Slave, [&] { ++changes; });

    Meter->SetDeviceAddressText(QStringLiteral("18"));
    EXPECT_EQ(Slave.DeviceAt(17), nullptr);
    EXPECT_EQ(Slave.DeviceAt(18), Meter);
    EXPECT_EQ(Slave.DeviceAt(5), Meter) << "its added addresses stay";

    Slave.RemoveDevice(Slave.IndexOf(Meter));
    EXPECT_EQ(Slave.DeviceCount(), 2);
    EXPECT_EQ(Slave.DeviceAt(18), nullptr);
    EXPECT_EQ(Slave.DeviceAt(5), nullptr);
    EXPECT_EQ(changes, 1);

    // Two devices claiming one address (while an operator types): the earlier keeps it.
    Third->SetDeviceAddressText(QStringLiteral("1"));
    EXPECT_EQ(Slave.DeviceAt(1), &First());
    EXPECT_EQ(Slave.DeviceAt(30), nullptr);
    uint8_t claimed = 0;
    // Claimant passes over the device given as its second argument, so Third's own claim to 1 is
    // not reported. It returns the other device that answers one of the addresses and puts that
    // address into claimed. The pointer may be left out, as in the call below.
    EXPECT_EQ(Slave.Claimant(Third->AnsweredAddresses(), Third, &claimed), &First());
    EXPECT_EQ(claimed, 1);
    EXPECT_EQ(Slave.Claimant({2, 3}, Third), nullptr);
    // Index 0 is the first device. With it gone, Third's claim to 1 takes effect without its text
    // being set again.
    Slave.RemoveDevice(0);
    EXPECT_EQ(Slave.DeviceAt(1), Third) << "the other one takes it over";

    // A bus keeps at least one device: this call removes nothing and gives no signal, which the
    // count of 2 shows.
    Slave.RemoveDevice(0);
    EXPECT_EQ(Slave.DeviceCount(), 1) << "the last device stays";
    EXPECT_EQ(changes, 2);

    // The devices are made outside the bus with their addresses already set, and their ownership
    // passes on with the move.
    std::vector<std::unique_ptr<TSlaveDevice>> replacements;
    for (const char* address : {"40", "41"}) {
        replacements.push_back(std::make_unique<TSlaveDevice>());
        replacements.back()->SetDeviceAddressText(QString::fromLatin1(address));
    }
    Slave.ReplaceDevices(std::move(replacements));
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(Slave.DeviceCount(), 2);
    EXPECT_EQ(Slave.DeviceAt(1), nullptr);
    EXPECT_EQ(Slave.DeviceAt(41), &Slave.Device(1));
    // A change after the replacement must still reach the routes, so the bus has to follow devices
    // that it did not make itself.
    Slave.Device(1).SetDeviceAddressText(QStringLiteral("42"));
    EXPECT_EQ(Slave.DeviceAt(42), &Slave.Device(1)) << "a device put in by a replacement reroutes too";
}

// A new device takes the lowest address that no device answers, added
// addresses included; none is added past 247 devices or addresses.
TEST(BusDevices, ADeviceAddedGetsTheLowestFreeAddress)
{
    struct Case {
        const char* Name;
        std::vector<std::pair<const char*, const char*>> Devices;  // address text, added addresses
        int Expected;                                              // 0: none added
    };
    // The new device gets the lowest number from 1 to 247 that is neither a device's own address
    // nor an added one: with 1, 2 to 4 and 6 taken it is 5. A field with abc holds no address, so
    // 1 is free again.
    const Case cases[] = {
        {"one device at 1", {{"1", ""}}, 2},
        {"a gap below", {{"5", ""}}, 1},
        {"added addresses are taken", {{"1", "2-4"}, {"6", ""}}, 5},
        {"a device without an address leaves its old one free", {{"abc", ""}, {"2", ""}}, 1},
        {"every address answered by one device", {{"1", "2-247"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSlaveBus bus;
        for (size_t i = 0; i < c.Devices.size(); ++i) {
            TSlaveDevice& device = i == 0 ? bus.Device(0) : *bus.AddDevice();
            ProtocolOptions options;
            ASSERT_TRUE(ParseAddressList(QString::fromLatin1(c.Devices[i].second), options.MoreAddresses));
            device.SetProtocolOptions(options);
            device.SetDeviceAddressText(QString::fromLatin1(c.Devices[i].first));
        }
        const int before = bus.DeviceCount();
        TSlaveDevice* added = bus.AddDevice();
        if (c.Expected == 0) {
            EXPECT_EQ(added, nullptr);
            EXPECT_EQ(bus.DeviceCount(), before);
        } else {
            ASSERT_NE(added, nullptr);
            EXPECT_EQ(added->DeviceAddress(), c.Expected);
            EXPECT_EQ(bus.DeviceAt(uint8_t(c.Expected)), added);
            EXPECT_EQ(bus.DeviceCount(), before + 1);
        }
    }

    TSlaveBus full;
    // One device is there from the start, so 246 more, for i from 1 to 246, make 247. With no gaps
    // the device at index n has address n + 1.
    for (int i = 1; i < MaxDeviceCount; ++i)
        ASSERT_NE(full.AddDevice(), nullptr) << i;
    EXPECT_EQ(full.DeviceCount(), 247);
    EXPECT_EQ(full.Device(246).DeviceAddress(), 247);
    EXPECT_EQ(full.AddDevice(), nullptr);
}

TEST(BusDevices, HowMessagesNameADevice)
{
    struct Case {
        const char* Address;
        const char* Name;
        const char* Title;
    };
    // A valid address is printed as a decimal number, so 0x11 becomes 17; other text, 248
    // included, is quoted as it was typed. The name follows in brackets when there is one.
    const Case cases[] = {
        {"17", "", "device 17"},
        {"0x11", "meter 3", "device 17 (meter 3)"},
        {"abc", "", "device 'abc'"},
        {"248", "pump", "device '248' (pump)"},
    };
    for (const Case& c : cases) {
        TSlaveDevice device;
        device.SetDeviceAddressText(QString::fromUtf8(c.Address));
        device.SetName(QString::fromUtf8(c.Name));
        EXPECT_EQ(TSlaveBus::DeviceTitle(device), QString::fromUtf8(c.Title));
    }
}

// Bus mode takes a request of the functions beyond the six whole as soon as
// any device serves them, not only the first.
TEST_F(Bus, BusModeKnowsTheLayoutsThatAnyDeviceServes)
{
    TSlaveDevice& meter = *Slave.AddDevice();
    meter.SetDeviceAddressText(QStringLiteral("17"));
    Slave.SetBusMode(true);
    Slave.SetLineTiming(9600, 10);
    const QByteArray report = WithCrc("11 11");
    ArriveChunk(report);
    Slave.ReceiveArrived();
    EXPECT_TRUE(Line.Sent.empty()) << "no device serves 17 yet: the frame waits for its silence";
    // Drops the frame still waiting for its silence, so that its bytes do not run into the second
    // one.
    Slave.ResetReception();

    ProtocolOptions options;
    // The option is set on the second device while the first leaves it off, so the layouts known
    // in bus mode have to cover the devices together and to follow a change of options at once.
    options.MoreFunctions = true;
    meter.SetProtocolOptions(options);
    ArriveChunk(report);
    Slave.ReceiveArrived();
    ASSERT_EQ(Line.Sent.size(), 1u) << "answered at once";
    EXPECT_EQ(Line.Sent[0].substr(0, 5), "11 11");
}

// The monitors' lines for every outcome the bus reports and every fault, as
// the headless slave prints them: the JSON line (the time left out) and the
// window's words, for each frame cut and each reply or part of one sent. A
// fresh bus per case: device 1, and device 17 (added address 5) with the
// faults of the case; the requests arrive on the polled line.
class BusMonitor : public ::testing::Test {
protected:
    void Start(const std::function<void(TSlaveDevice&, TSlaveDevice&)>& setUp)
    {
        // A new bus starts its sequence numbers at 1 and has no replies waiting, which the
        // expected lines rely on. The clock and the line are kept across the cases.
        Slave = std::make_unique<TSlaveBus>(Clock);
        Slave->SetLink(&Line);
        Faulty = Slave->AddDevice();
        Faulty->SetDeviceAddressText(QStringLiteral("17"));
        ProtocolOptions options;
        options.MoreAddresses = {5};
        Faulty->SetProtocolOptions(options, QStringLiteral("5"));
        Faulty->Bank().HoldingRegs[5] = 0x002A;
        // Runs after the address and the added address 5 are set, so a case can extend these
        // options instead of building them all.
        setUp(Slave->Device(0), *Faulty);
        Json.clear();
        Text.clear();
        QObject::connect(Slave.get(), &TSlaveBus::FrameHandled, Slave.get(), [this](const HandledFrame& frame) {
            Json.push_back(RequestJson("T", frame).toStdString());
            Text.push_back(RequestSummary(frame, ReportText(frame)).toStdString());
        });
        QObject::connect(Slave.get(), &TSlaveBus::ReplySent, Slave.get(), [this](const SentReply& sent) {
            Json.push_back(ReplyJson("T", sent).toStdString());
            Text.push_back(ReplySummary(sent).toStdString());
        });
    }
    void Arrive(const QByteArray& frame)
    {
        Line.Arrive(frame);
        Slave->ReceivePolled();
        Clock.AdvanceMs(FrameGapMs);  // the frame's silence
    }

    ManualClock Clock;
    ScriptedLine Line{Clock};
    std::unique_ptr<TSlaveBus> Slave;
    TSlaveDevice* Faulty = nullptr;
    std::vector<std::string> Json;
    std::vector<std::string> Text;
};

// The start of a JSON line up to "bytes"; function < 0 is null.
std::string Head(uint64_t seq, const char* dir, int device, int function, const QByteArray& bytes)
{
    // The object is left open after the bytes, so that Rx and Tx can add their own fields and the
    // closing brace. The bytes are written in lower-case hex without spaces.
    return "{\"time\": \"T\", \"seq\": " + std::to_string(seq) + ", \"dir\": \"" + dir +
           "\", \"device\": " + std::to_string(device) +
           ", \"function\": " + (function < 0 ? std::string("null") : std::to_string(function)) + ", \"bytes\": \"" +
           bytes.toHex().toStdString() + "\"";
}
std::string Rx(uint64_t seq, int device, int function, const QByteArray& bytes, const std::string& rest)
{
    return Head(seq, "rx", device, function, bytes) + ", " + rest + "}";
}
// Replies have a sequence of their own, and both parts of a split reply carry the same number.
std::string Tx(uint64_t seq, int device, int function, const QByteArray& bytes, const std::string& rest)
{
    return Head(seq, "tx", device, function, bytes) + ", " + rest + "}";
}

TEST_F(BusMonitor, EveryOutcomeAndEveryFaultAsJsonLinesAndWords)
{
    // Register 5 holds 0x002A, so the answer is 11 03 02 00 2A and two CRC bytes, 7 in all. The
    // cases that cut or split the reply count from this.
    const QByteArray read = WithCrc("11 03 00 05 00 01");
    const QByteArray answer = WithCrc("11 03 02 00 2A");
    QByteArray badCrcAnswer = answer;  // the CRC's bytes changed as the fault changes them
    // Bytes 5 and 6, counted from 0, are the CRC. The exclusive-or changes both and leaves the
    // data as it was.
    badCrcAnswer[5] = char(uint8_t(badCrcAnswer[5]) ^ 0xFF);
    badCrcAnswer[6] = char(uint8_t(badCrcAnswer[6]) ^ 0x5A);
    // Turns a change to default fault settings into the setup of a case, which puts them on device
    // 17. A case then names just the settings that matter to it.
    const auto faults = [](auto change) {
        return [change](TSlaveDevice&, TSlaveDevice& faulty) {
            FaultSettings settings;
            change(settings);
            faulty.SetFaults(settings);
        };
    };
    const auto nothing = [](TSlaveDevice&, TSlaveDevice&) {};
    const std::string noFaults = "\"faults\": []";
    const std::string whole = "\"part\": 1, \"parts\": 1, ";
    struct Case {
        const char* Name;
        std::function<void(TSlaveDevice&, TSlaveDevice&)> SetUp;
        std::vector<QByteArray> Requests;
        std::vector<std::string> Json;
        std::vector<std::string> Text;
    };
    // The fault list in a request's line names what is done to its reply, and the reply's line
    // repeats it. Where nothing is sent the request's line stands alone.
    const Case cases[] = {
        {"answered",
         nothing,
         {read},
         {Rx(1, 17, 3, read, "\"outcome\": \"answered\", " + noFaults), Tx(1, 17, 3, answer, whole + noFaults)},
         {"device 17, function 03, start 5, quantity 1: answered", "device 17, function 03, 2 data bytes"}},
        {"an exception of the device",
         nothing,
         {WithCrc("11 03 00 05 00 00")},
         {Rx(1, 17, 3, WithCrc("11 03 00 05 00 00"), "\"outcome\": \"exception\", \"exceptionCode\": 3, " + noFaults),
          Tx(1, 17, 131, WithCrc("11 83 03"), whole + noFaults)},
         {"device 17, function 03, start 5, quantity 0: exception 03", "device 17, function 83, exception 03"}},
        {"served at an added address",
         nothing,
         {WithCrc("05 03 00 05 00 01")},
         {Rx(1, 5, 3, WithCrc("05 03 00 05 00 01"), "\"outcome\": \"answered\", \"servedBy\": 17, " + noFaults),
          Tx(1, 5, 3, WithCrc("05 03 02 00 2A"), whole + noFaults)},
         {"device 5, function 03, start 5, quantity 1: answered by device 17", "device 5, function 03, 2 data bytes"}},
        {"for another device",
         nothing,
         {WithCrc("20 03 00 05 00 01")},
         {Rx(1, 32, 3, WithCrc("20 03 00 05 00 01"), "\"outcome\": \"other-device\", " + noFaults)},
         {"device 32, function 03, start 5, quantity 1: for another device"}},
        {"a broadcast no device takes",
         nothing,
         {WithCrc("00 06 00 05 00 09")},
         {Rx(1, 0, 6, WithCrc("00 06 00 05 00 09"), "\"outcome\": \"broadcast\", " + noFaults)},
         {"device 0, function 06, address 5, value 9: broadcast, not answered"}},
        {"a broadcast write carried out",
         [](TSlaveDevice&, TSlaveDevice& faulty) {
             ProtocolOptions options = faulty.Protocol();
             options.Broadcast = true;
             faulty.SetProtocolOptions(options, QStringLiteral("5"));
         },
         {WithCrc("00 06 00 05 00 09")},
         {Rx(1, 0, 6, WithCrc("00 06 00 05 00 09"), "\"outcome\": \"broadcast-applied\", " + noFaults)},
         {"device 0, function 06, address 5, value 9: broadcast, carried out"}},
        {"an address and a CRC are too short",
         nothing,
         {WithCrc("11")},
         {Rx(1, 17, -1, WithCrc("11"), "\"outcome\": \"too-short\", " + noFaults)},
         {"device 17, function " +
          QByteArray::number(uint8_t(WithCrc("11")[1]), 16).toUpper().rightJustified(2, '0').toStdString() +
          ": too short"}},
        {"a bad CRC",
         nothing,
         {Hex("11 03 00 05 00 01 00 00")},
         {Rx(1, 17, 3, Hex("11 03 00 05 00 01 00 00"), "\"outcome\": \"bad-crc\", " + noFaults)},
         {"device 17, function 03, start 5, quantity 1: bad CRC"}},
        {"a request cut short",
         nothing,
         {Hex("11 03 00 05")},
         {Rx(1, 17, 3, Hex("11 03 00 05"), "\"outcome\": \"incomplete\", " + noFaults)},
         {"device 17, function 03, start 5: incomplete request"}},
        {"a device still answering takes no third request",
         faults([](FaultSettings& f) {
             // The requests are cut at 11, 22 and 33 ms, all before the first reply is due. So
             // when the third comes, two replies are still outstanding and it is dropped, and both
             // reply lines follow after the three request lines.
             f.Delay.On = true;
             f.DelayMs = 100;  // the three requests come 11 ms apart, the polled reception's silence
         }),
         {read, read, read},
         {Rx(1, 17, 3, read, "\"outcome\": \"answered\", \"faults\": [\"delay\"], \"delayMs\": 100"),
          Rx(2, 17, 3, read, "\"outcome\": \"answered\", \"faults\": [\"delay\"], \"delayMs\": 100"),
          Rx(3, 17, 3, read, "\"outcome\": \"busy\", " + noFaults),
          Tx(1, 17, 3, answer, whole + "\"faults\": [\"delay\"], \"delayMs\": 100"),
          Tx(2, 17, 3, answer, whole + "\"faults\": [\"delay\"], \"delayMs\": 100")},
         {"device 17, function 03, start 5, quantity 1: answered, delayed 100 ms (injected)",
          "device 17, function 03, start 5, quantity 1: answered, delayed 100 ms (injected)",
          "device 17, function 03, start 5, quantity 1: dropped: device still answering",
          "device 17, function 03, 2 data bytes", "device 17, function 03, 2 data bytes"}},
        {"no reply",
         faults([](FaultSettings& f) { f.NoReply.On = true; }),
         {read},
         {Rx(1, 17, 3, read, "\"outcome\": \"not-answered\", \"faults\": [\"no-reply\"]")},
         {"device 17, function 03, start 5, quantity 1: no reply (injected)"}},
        {"no reply withholds the device's exception",
         faults([](FaultSettings& f) { f.NoReply.On = true; }),
         {WithCrc("11 03 00 05 00 00")},
         {Rx(1, 17, 3, WithCrc("11 03 00 05 00 00"), "\"outcome\": \"not-answered\", \"faults\": [\"no-reply\"]")},
         {"device 17, function 03, start 5, quantity 0: no reply (injected)"}},
        {"an exception injected",
         faults([](FaultSettings& f) {
             f.Exception.On = true;
             // Function 3 with the top bit set is 0x83: the JSON line gives it as 131 and the
             // words as 83.
             f.ExceptionCode = 6;
         }),
         {read},
         {Rx(1, 17, 3, read, "\"outcome\": \"exception\", \"exceptionCode\": 6, \"faults\": [\"exception\"]"),
          Tx(1, 17, 131, WithCrc("11 83 06"), whole + "\"faults\": [\"exception\"]")},
         {"device 17, function 03, start 5, quantity 1: exception 06 (injected)", "device 17, function 83, exception 06"}},
        {"a bad CRC injected",
         faults([](FaultSettings& f) { f.Corrupt.On = true; }),
         {read},
         {Rx(1, 17, 3, read, "\"outcome\": \"answered\", \"faults\": [\"bad-crc\"]"),
          Tx(1, 17, 3, badCrcAnswer, whole + "\"faults\": [\"bad-crc\"]")},
         {"device 17, function 03, start 5, quantity 1: answered, bad CRC (injected)",
          "device 17, function 03, 2 data bytes, bad CRC (injected)"}},
        {"another device address injected",
         faults([](FaultSettings& f) {
             f.Corrupt.On = true;
             // The address goes from 17 to 18 and the CRC is made to match it, so a master sees a
             // well-formed reply from the wrong device.
             f.CorruptHow = Corruption::OtherDevice;
         }),
         {read},
         {Rx(1, 17, 3, read, "\"outcome\": \"answered\", \"faults\": [\"other-device-address\"]"),
          Tx(1, 18, 3, WithCrc("12 03 02 00 2A"), whole + "\"faults\": [\"other-device-address\"]")},
         {"device 17, function 03, start 5, quantity 1: answered, other device address (injected)",
          "device 18, function 03, 2 data bytes, other device address (injected)"}},
        {"a reply cut short by 2 bytes",
         faults([](FaultSettings& f) {
             f.Corrupt.On = true;
             f.CorruptHow = Corruption::CutShort;
             f.CutBytes = 2;
         }),
         {read},
         {Rx(1, 17, 3, read, "\"outcome\": \"answered\", \"faults\": [\"cut-short\"]"),
          Tx(1, 17, 3, answer.left(5), whole + "\"faults\": [\"cut-short\"]")},
         {"device 17, function 03, start 5, quantity 1: answered, cut short (injected)",
          "device 17, function 03, 5 of 7 bytes, cut short (injected)"}},
        {"a byte changed",
         faults(
             [](FaultSettings& f) {
                 f.Corrupt.On = true;
                 f.CorruptHow = Corruption::ChangedByte;
                 // Counted from 0, byte 3 is the high byte of the register value, 00, and it
                 // becomes FF. The CRC is made after the change and fits the new bytes.
                 f.ChangedByteAt = 3;
             }),
         {read},
         {Rx(1, 17, 3, read, "\"outcome\": \"answered\", \"faults\": [\"changed-byte\"]"),
          Tx(1, 17, 3, WithCrc("11 03 02 FF 2A"), whole + "\"faults\": [\"changed-byte\"]")},
         {"device 17, function 03, start 5, quantity 1: answered, byte changed (injected)",
          "device 17, function 03, 2 data bytes, byte changed (injected)"}},
        {"a split reply",
         faults(
             [](FaultSettings& f) {
                 f.Split.On = true;
                 // The first part is bytes 1 to 3 and the second the 4 left. Both lines give the
                 // device and function of the whole reply, though the second part's own bytes do
                 // not start with them.
                 f.SplitAt = 3;
                 f.SplitGapMs = 5;
             }),
         {read},
         {Rx(1, 17, 3, read, "\"outcome\": \"answered\", \"faults\": [\"split\"]"),
          Tx(1, 17, 3, answer.left(3), "\"part\": 1, \"parts\": 2, \"faults\": [\"split\"]"),
          Tx(1, 17, 3, answer.mid(3), "\"part\": 2, \"parts\": 2, \"faults\": [\"split\"]")},
         {"device 17, function 03, start 5, quantity 1: answered, split (injected)",
          "device 17, function 03, 2 data bytes, part 1 of 2 (bytes 1 to 3)",
          "device 17, function 03, 2 data bytes, part 2 of 2 (bytes 4 to 7)"}},
        {"a reply cut short, then split",
         faults(
             [](FaultSettings& f) {
                 f.Corrupt.On = true;
                 f.CorruptHow = Corruption::CutShort;
                 // The cut is made before the split: 7 - 1 = 6 bytes remain, which go out as 2 and
                 // 4.
                 f.CutBytes = 1;
                 f.Split.On = true;
                 f.SplitAt = 2;
                 f.SplitGapMs = 5;
             }),
         {read},
         {Rx(1, 17, 3, read, "\"outcome\": \"answered\", \"faults\": [\"cut-short\", \"split\"]"),
          Tx(1, 17, 3, answer.left(2), "\"part\": 1, \"parts\": 2, \"faults\": [\"cut-short\", \"split\"]"),
          Tx(1, 17, 3, answer.mid(2, 4), "\"part\": 2, \"parts\": 2, \"faults\": [\"cut-short\", \"split\"]")},
         {"device 17, function 03, start 5, quantity 1: answered, cut short (injected), split (injected)",
          "device 17, function 03, 6 of 7 bytes, part 1 of 2 (bytes 1 to 2), cut short (injected)",
          "device 17, function 03, 6 of 7 bytes, part 2 of 2 (bytes 3 to 6), cut short (injected)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(c.SetUp);
        for (const QByteArray& request : c.Requests)
            Arrive(request);
        // Moves the clock on through the alarms still set, so that delayed replies and second
        // parts are sent before the lines are compared.
        ASSERT_TRUE(Clock.RunDown());
        EXPECT_EQ(Slave->RepliesWaiting(), 0);
        EXPECT_EQ(Json, c.Json);
        EXPECT_EQ(Text, c.Text);
    }
}

}  // namespace
