// The slave engine without a window: a scripted line (bytes with the tick
// they arrive at, chunks with their stamps, a clock that waiting advances),
// both receptions, what the engine sends and reports, and its row lists.
#include "framework/Exception.h"
#include "registers/SlaveEngine.h"
#include "support/FrameHelpers.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

class ScriptedLine final : public SlaveLink {
public:
    // Polled reception: bytes readable from a tick on.
    void Arrive(uint32_t atMs, const QByteArray& bytes)
    {
        for (const char c : bytes)
            Bytes.push_back({atMs, uint8_t(c)});
    }
    // Bus mode: a chunk stamped on the microsecond clock.
    void ArriveChunk(uint64_t stampUs, const QByteArray& bytes) { Chunks.push_back({stampUs, bytes}); }

    bool ReadByte(uint8_t& byte) override
    {
        if (Bytes.empty() || int32_t(Bytes.front().AtMs - NowMs) > 0)
            return false;
        byte = Bytes.front().Value;
        Bytes.pop_front();
        return true;
    }
    int ReadChunk(uint8_t* buffer, int count, uint64_t& arrivedUs) override
    {
        if (Chunks.empty())
            return 0;
        Chunk& chunk = Chunks.front();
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
    void WaitForByte(uint32_t timeoutMs) override
    {
        uint32_t until = NowMs + timeoutMs;
        if (!Bytes.empty() && int32_t(Bytes.front().AtMs - until) < 0)
            until = Bytes.front().AtMs;
        NowMs = until == NowMs ? NowMs + 1 : until;
    }
    uint32_t TickNow() override { return NowMs; }
    uint64_t NowUs() override { return RealClock ? SteadyUs() : ClockUs; }

    static uint64_t SteadyUs()
    {
        using namespace std::chrono;
        return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }

    struct Byte {
        uint32_t AtMs;
        uint8_t Value;
    };
    struct Chunk {
        uint64_t StampUs;
        QByteArray Bytes;
    };
    std::deque<Byte> Bytes;
    std::deque<Chunk> Chunks;
    std::vector<std::string> Sent;
    uint32_t NowMs = 0xFFFFFFF0u;  // a few ms before the counter wraps
    uint64_t ClockUs = 1000;
    bool RealClock = false;
};

struct Handled {
    std::string Frame;
    FrameOutcome Outcome;
    uint8_t Code;
    bool operator==(const Handled& other) const
    {
        return Frame == other.Frame && Outcome == other.Outcome && Code == other.Code;
    }
};

void PrintTo(const Handled& h, std::ostream* out)
{
    *out << "{" << h.Frame << ", outcome " << int(h.Outcome) << ", code " << int(h.Code) << "}";
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        Slave.SetLink(&Line);
        QObject::connect(&Slave, &TSlaveEngine::FrameHandled, &Slave,
                         [this](const uint8_t* frame, uint32_t length, FrameOutcome outcome, uint8_t code,
                                const InjectedFaults&) {
                             Seen.push_back({Spaced(QByteArray(reinterpret_cast<const char*>(frame), int(length))),
                                             outcome, code});
                             Order.push_back("frame");
                         });
        QObject::connect(&Slave, &TSlaveEngine::ReplySent, &Slave, [this](const uint8_t* frame, uint32_t length) {
            Replies.push_back(Spaced(QByteArray(reinterpret_cast<const char*>(frame), int(length))));
            Order.push_back("reply");
        });
        QObject::connect(&Slave, &TSlaveEngine::GoodFrameReceived, &Slave, [this] { ++Good; });
    }

    void ArriveChunk(const QByteArray& bytes)
    {
        // 115200 bit/s: each chunk's bytes take 86.8 µs apiece on the line.
        Line.ClockUs += uint64_t(87 * bytes.size());
        Line.ArriveChunk(Line.ClockUs, bytes);
    }

    ScriptedLine Line;
    TSlaveEngine Slave;
    std::vector<Handled> Seen;
    std::vector<std::string> Replies;
    std::vector<std::string> Order;
    int Good = 0;
};

const QByteArray ReadTwo = WithCrc("01 03 00 0A 00 02");

TEST_F(Engine, PolledReceptionAnswersAndReportsEveryFrameWithItsOutcome)
{
    Slave.Bank().HoldingRegs[10] = 0x1234;
    Slave.Bank().HoldingRegs[11] = 0x00FF;
    struct Case {
        const char* Name;
        QByteArray Frame;
        QString Address;
        FrameOutcome Outcome;
        uint8_t Code;
        QByteArray Reply;  // empty: none
    };
    const Case cases[] = {
        {"a read of two registers", ReadTwo, "1", FrameOutcome::Answered, 0,
         WithCrc("01 03 04 12 34 00 FF")},
        {"function 07 is not served", WithCrc("01 07"), "1", FrameOutcome::Exception, 1,
         WithCrc("01 87 01")},
        {"a quantity of 0", WithCrc("01 01 00 00 00 00"), "1",
         FrameOutcome::Exception, 3, Hex("01 81 03 00 51")},
        {"another device", WithCrc("02 03 00 0A 00 02"), "1",
         FrameOutcome::OtherDevice, 0, {}},
        {"address 0 while this device is 1", WithCrc("00 06 00 01 00 05"), "1",
         FrameOutcome::Broadcast, 0, {}},
        {"address 0 is a broadcast, also with the field at 0", WithCrc("00 03 00 0A 00 01"), "0",
         FrameOutcome::Broadcast, 0, {}},
        {"one byte and a good CRC is too short", WithCrc("01"), "1",
         FrameOutcome::TooShort, 0, {}},
        {"a bad CRC", Hex("01 03 00 0A 00 02 00 00"), "1", FrameOutcome::BadCrc, 0,
         {}},
        {"a read cut short after its start address", Hex("01 03 00 0A"), "1", FrameOutcome::Incomplete, 0, {}},
        {"noise", Hex("9C 41 00"), "1", FrameOutcome::BadCrc, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Seen.clear();
        Replies.clear();
        Line.Sent.clear();
        Good = 0;
        Slave.SetDeviceAddressText(c.Address);
        Line.Arrive(Line.NowMs, c.Frame);
        Slave.ReceivePolled();
        const std::vector<Handled> expected{{Spaced(c.Frame), c.Outcome, c.Code}};
        EXPECT_EQ(Seen, expected);
        const std::vector<std::string> reply =
            c.Reply.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{Spaced(c.Reply)};
        EXPECT_EQ(Line.Sent, reply) << "on the line";
        EXPECT_EQ(Replies, reply) << "reported";
        const bool good = c.Outcome != FrameOutcome::BadCrc && c.Outcome != FrameOutcome::Incomplete;
        EXPECT_EQ(Good, good ? 1 : 0) << "the indicator";
    }
}

TEST_F(Engine, TheFrameIsReportedBeforeItsReplyAndReceptionDoesNothingInTheOtherMode)
{
    Line.Arrive(Line.NowMs, ReadTwo);
    Slave.SetBusMode(true);
    Slave.ReceivePolled();
    EXPECT_TRUE(Line.Sent.empty()) << "the polled reception is off in bus mode";
    Slave.SetBusMode(false);
    Slave.ReceivePolled();
    EXPECT_EQ(Order, (std::vector<std::string>{"frame", "reply"}));

    ArriveChunk(ReadTwo);
    Slave.ReceiveArrived();
    EXPECT_EQ(Line.Sent.size(), 1u) << "bus reception is off in polled mode";
}

TEST_F(Engine, BusModeAnswersACompleteRequestAtOnceAndOneInPiecesAtItsLastByte)
{
    Slave.SetBusMode(true);
    Slave.SetLineTiming(115200, 10);
    ArriveChunk(ReadTwo);
    Slave.ReceiveArrived();
    EXPECT_EQ(Line.Sent.size(), 1u) << "no wait for the silence";

    // An FTDI adapter's latency timer: 3 bytes, then 16 ms later the rest.
    ArriveChunk(ReadTwo.left(3));
    Slave.ReceiveArrived();
    Line.ClockUs += 16000;
    Slave.ReceiveArrived();  // the silence timer: the fragment ends, its bytes are kept
    ArriveChunk(ReadTwo.mid(3));
    Slave.ReceiveArrived();
    EXPECT_EQ(Line.Sent.size(), 2u);
    ASSERT_EQ(Seen.size(), 3u);
    EXPECT_EQ(Seen[1].Outcome, FrameOutcome::Incomplete) << "the fragment, shown as it ended";
    EXPECT_EQ(Seen[2].Frame, Spaced(ReadTwo));
    EXPECT_EQ(Seen[2].Outcome, FrameOutcome::Answered);

    // Past the tolerated gap the pieces are two frames.
    Slave.SetToleratedGapMs(5);
    ArriveChunk(ReadTwo.left(3));
    Slave.ReceiveArrived();
    Line.ClockUs += 8000;
    Slave.ReceiveArrived();
    ArriveChunk(ReadTwo.mid(3));
    Line.ClockUs += 2000;
    Slave.ReceiveArrived();
    EXPECT_EQ(Line.Sent.size(), 2u);
}

TEST_F(Engine, BusModeEndsAnUnknownFunctionAtTheSilenceOnItsOwnTimer)
{
    Line.RealClock = true;
    Slave.SetBusMode(true);
    Slave.SetLineTiming(9600, 10);  // a silence of 3.6 ms
    const QByteArray unknown = WithCrc("01 41 00 01");
    Line.ArriveChunk(ScriptedLine::SteadyUs(), unknown);
    Slave.ReceiveArrived();
    EXPECT_TRUE(Line.Sent.empty()) << "it waits for the silence";
    ASSERT_TRUE(WaitUntil([&] { return !Line.Sent.empty(); }, 2000)) << "the engine's timer ends the frame";
    EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(WithCrc("01 C1 01"))}) << "exception 01";
}

TEST_F(Engine, AResetForgetsTheFrameUnderWayAndTheBytesKept)
{
    Slave.SetBusMode(true);
    ArriveChunk(ReadTwo.left(5));
    Slave.ReceiveArrived();
    Slave.ResetReception();  // the port was closed and opened again
    ArriveChunk(ReadTwo.mid(5));
    Slave.ReceiveArrived();
    Line.ClockUs += 5000;
    Slave.ReceiveArrived();
    EXPECT_TRUE(Line.Sent.empty());
}

TEST_F(Engine, WritesUpdateTheRowsThatListTheirAddressesInTheListsForm)
{
    RegisterRowTable& holding = Slave.RowTable(TSlaveEngine::HoldingRegisters);
    holding.AppendImported(QStringLiteral("0x000A"), QStringLiteral("1"));
    holding.AppendImported(QStringLiteral("11"), QStringLiteral("2"));
    Slave.RowTable(TSlaveEngine::Coils).AppendImported(QStringLiteral("3"), QStringLiteral("0"));
    EXPECT_EQ(Slave.ImportedRows[TSlaveEngine::HoldingRegisters], 2);
    struct Case {
        const char* Name;
        QByteArray Request;
        bool ValuesInHex;
        TSlaveEngine::Table Table;
        int Position;
        QString Shown;
    };
    const Case cases[] = {
        {"06 to a listed register, decimal", WithCrc("01 06 00 0A 04 D2"), false, TSlaveEngine::HoldingRegisters, 1,
         "1234"},
        {"06 to a listed register, hex", WithCrc("01 06 00 0B 04 D2"), true, TSlaveEngine::HoldingRegisters, 2,
         "0x04D2"},
        {"16 over both rows", WithCrc("01 10 00 0A 00 02 04 00 07 00 08"), false, TSlaveEngine::HoldingRegisters, 2,
         "8"},
        {"05 to a listed coil", WithCrc("01 05 00 03 FF 00"), false, TSlaveEngine::Coils, 1, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Slave.SetValuesInHex(TSlaveEngine::HoldingRegisters, c.ValuesInHex);
        Slave.ProcessRequest(reinterpret_cast<const uint8_t*>(c.Request.constData()), uint32_t(c.Request.size()));
        EXPECT_EQ(Slave.Rows(c.Table).Cell(TKeyValueRows::ValueColumn, c.Position), c.Shown);
    }
    EXPECT_EQ(Slave.Bank().HoldingRegs[10], 7);
    EXPECT_EQ(Slave.Bank().Coils[3], 1);
}

TEST_F(Engine, TheAddressCheckCoversTheImportedRowsOnly)
{
    Slave.RowTable(TSlaveEngine::HoldingRegisters).AppendImported(QStringLiteral("10"), QStringLiteral("5"));
    Slave.Rows(TSlaveEngine::HoldingRegisters).AppendRow(QStringLiteral("11"), QStringLiteral("6"));  // typed
    Slave.SetAddressCheck(true);
    const QByteArray one = WithCrc("01 03 00 0A 00 01");
    Slave.ProcessRequest(reinterpret_cast<const uint8_t*>(one.constData()), uint32_t(one.size()));
    Slave.ProcessRequest(reinterpret_cast<const uint8_t*>(ReadTwo.constData()), uint32_t(ReadTwo.size()));
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].Outcome, FrameOutcome::Answered);
    EXPECT_EQ(Seen[1].Outcome, FrameOutcome::Exception);
    EXPECT_EQ(Seen[1].Code, ExIllegalDataAddress);
}

// Only 1 to 247 is a device address. Anything else in the field answers no
// request, and raises nothing: the operator is typing, and an error box
// each poll would be in their way.
TEST_F(Engine, AFieldWithoutADeviceAddressAnswersNothingAndRaisesNothing)
{
    struct Case {
        const char* text;
        bool valid;
        const char* request;
    };
    const Case cases[] = {
        {"", false, "01 03 00 0A 00 02"},     {"abc", false, "01 03 00 0A 00 02"},
        {"0", false, "00 03 00 0A 00 02"},    {"248", false, "F8 03 00 0A 00 02"},
        {"255", false, "FF 03 00 0A 00 02"},  {"300", false, "2C 03 00 0A 00 02"},
        {"-1", false, "FF 03 00 0A 00 02"},   {"1", true, "01 03 00 0A 00 02"},
        {"247", true, "F7 03 00 0A 00 02"},   {"0x11", true, "11 03 00 0A 00 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Seen.clear();
        Line.Sent.clear();
        Slave.SetDeviceAddressText(QString::fromLatin1(c.text));
        EXPECT_EQ(Slave.DeviceAddressValid(), c.valid);
        const QByteArray request = WithCrc(c.request);
        EXPECT_NO_THROW(Slave.ProcessRequest(reinterpret_cast<const uint8_t*>(request.constData()),
                                             uint32_t(request.size())));
        EXPECT_EQ(Line.Sent.size(), c.valid ? 1u : 0u);
    }
}

// A row whose key names no address is not in the way of a write.
TEST_F(Engine, ARowWithoutAnAddressIsNotInTheWayOfAWrite)
{
    Slave.Rows(TSlaveEngine::HoldingRegisters).AppendRow(QStringLiteral("abc"), QStringLiteral("1"), true);
    Slave.RowTable(TSlaveEngine::HoldingRegisters).AppendImported(QStringLiteral("5"), QStringLiteral("1"));
    Slave.SetAddressCheck(true);
    const QByteArray write = WithCrc("01 06 00 05 00 09");
    EXPECT_NO_THROW(Slave.ProcessRequest(reinterpret_cast<const uint8_t*>(write.constData()), uint32_t(write.size())));
    EXPECT_EQ(Slave.Bank().HoldingRegs[5], 9);
    EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(write)});
    EXPECT_EQ(Slave.Rows(TSlaveEngine::HoldingRegisters).Cell(TKeyValueRows::ValueColumn, 2), QStringLiteral("9"));
}

TEST_F(Engine, WithoutALineNothingIsReceivedAndRepliesAreDropped)
{
    Slave.SetLink(nullptr);
    Slave.ReceivePolled();
    Slave.SetBusMode(true);
    Slave.ReceiveArrived();
    Slave.ProcessRequest(reinterpret_cast<const uint8_t*>(ReadTwo.constData()), uint32_t(ReadTwo.size()));
    EXPECT_EQ(Replies.size(), 1u) << "the reply is still reported";
}

}  // namespace
