// Bus mode reception with scripted chunk stamps: frames end at the line's
// real silences, or at once when the bytes form a complete served request.
#include "modbus/BusReception.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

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

struct Chunk {
    uint64_t AtUs;
    QByteArray Bytes;
};

constexpr uint32_t Silence = 1750;  // 115200 bit/s

// Requests and replies written out with their CRC from the bitwise reference.
const QByteArray OurRead = WithCrc("01 03 00 00 00 0A");            // device 1 reads 10 registers
const QByteArray OtherRead = WithCrc("07 03 00 10 00 02");          // device 7, another slave
const QByteArray OtherReply = WithCrc("07 03 04 00 01 00 02");      // device 7 answers
const QByteArray OurWriteMultiple = WithCrc("01 10 00 01 00 02 04 00 0A 01 02");
const QByteArray Unknown = WithCrc("01 2B 0E 01 00");              // function 43: not served

TEST(BusReception, FramesEndAtRealSilencesOrWhenARequestIsComplete)
{
    struct Case {
        const char* Name;
        std::vector<Chunk> Chunks;
        uint64_t PollAtUs;  // 0: no poll after the chunks
        std::vector<QByteArray> Expected;
    };
    const Case cases[] = {
        {"a read request in one chunk ends at once", {{1000, OurRead}}, 0, {OurRead}},
        {"a request in two chunks ends with its last byte", {{1000, OurRead.left(3)}, {1200, OurRead.mid(3)}}, 0,
         {OurRead}},
        {"a write-multiple request ends once its byte count is in", {{1000, OurWriteMultiple}}, 0,
         {OurWriteMultiple}},
        {"two requests back to back in one chunk", {{1000, OurRead + OurWriteMultiple}}, 0,
         {OurRead, OurWriteMultiple}},
        {"another device's exchange, then ours 5 ms later",
         {{1000, OtherRead}, {4000, OtherReply}, {9000 + 4 * 87, OurRead}}, 0, {OtherRead, OtherReply, OurRead}},
        {"a reply waits for the silence: it is no complete request", {{1000, OtherReply}}, 1000 + Silence - 1, {}},
        {"... and ends at the silence", {{1000, OtherReply}}, 1000 + Silence, {OtherReply}},
        {"an unknown function ends at the silence", {{1000, Unknown}}, 1000 + Silence, {Unknown}},
        {"an unknown function before the silence is still open", {{1000, Unknown}}, 1000 + Silence - 1, {}},
        {"a gap shorter than the silence joins the chunks", {{1000, OtherReply.left(4)}, {1000 + Silence - 1, OtherReply.mid(4)}},
         1000 + 2 * Silence, {OtherReply}},
        {"a gap of the silence cuts them (both halves fail the CRC)",
         {{1000, OtherReply.left(4)}, {1000 + Silence, OtherReply.mid(4)}}, 1000 + 3 * Silence, {}},
        {"a bad CRC is dropped", {{1000, Hex("01 03 00 00 00 0A 00 00")}}, 1000 + Silence, {}},
        {"noise, then a request after a silence", {{1000, Hex("FF 00")}, {1000 + Silence, OurRead}}, 0, {OurRead}},
        {"a request that follows noise too closely is taken from the end of the frame",
         {{1000, Hex("FF")}, {1100, OurRead}}, 1100 + Silence, {OurRead}},
        {"... and so is one that follows another device's reply",
         {{1000, OtherRead}, {3000, OtherReply}, {3500, OurRead}}, 3500 + Silence, {OtherRead, OurRead}},
        {"... and a write-multiple request", {{1000, OtherReply}, {1500, OurWriteMultiple}}, 1500 + Silence,
         {OurWriteMultiple}},
        {"a frame that fails its CRC and ends with no whole request is dropped",
         {{1000, OtherReply}, {1500, OurRead.left(7)}}, 1500 + Silence, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RecordingTarget target;
        BusReception reception(target);
        reception.SetSilenceUs(Silence);
        for (const Chunk& chunk : c.Chunks)
            reception.Arrived(reinterpret_cast<const uint8_t*>(chunk.Bytes.constData()), size_t(chunk.Bytes.size()),
                              chunk.AtUs);
        if (c.PollAtUs)
            reception.Poll(c.PollAtUs);
        std::vector<std::string> expected;
        for (const QByteArray& frame : c.Expected)
            expected.push_back(Spaced(frame));
        EXPECT_EQ(target.Frames, expected);
        EXPECT_EQ(target.Accepted, int(expected.size()));
    }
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
    EXPECT_THROW(reception.Arrived(reinterpret_cast<const uint8_t*>(OurRead.constData()), size_t(OurRead.size()), 10),
                 std::runtime_error);
    EXPECT_FALSE(reception.Deadline());
    target.Throw = false;
    reception.Arrived(reinterpret_cast<const uint8_t*>(OurRead.constData()), size_t(OurRead.size()), 20);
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
        {9600, 10, 3646},      // 3.5 * 10 / 9600 s = 3645.8 µs
        {9600, 11, 4011},      // 8E1: 4010.4 µs
        {1200, 11, 32084},     // 8N2
        {19200, 10, 1823},     // 1822.9 µs: still by the characters
        {19200, 12, 2188},     // 8E2
        {4800, 8.5, 6198},     // 6N1.5
        {38400, 10, 1750},     // above 19200 bit/s: at least 1750 µs
        {115200, 11, 1750},
        {256000, 10, 1750},
        {110, 11, 350000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rate);
        EXPECT_EQ(BusSilenceUs(c.Rate, c.Bits), c.Expected);
    }
}

}  // namespace
