// The simulator process fed frames straight on the wire: the worked examples
// byte for byte, frames of odd lengths, and frames it must not answer, in
// both reception modes; then what only bus mode does, where the gaps between
// writes are what is tested: another device's traffic on a shared line,
// requests back to back, requests that reach the PC in pieces as a USB
// adapter hands them over, frames cut by longer pauses. The expected replies carry
// CRCs computed by the test's own bitwise CRC.
#include "RawPort.h"
#include "SlaveProcess.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than a tick of the reception timer plus the frame gap: a reply
// that was coming has come by then.
constexpr int SilenceWindowMs = 400;

class RawFrames : public WithSlaveProcess {
protected:
    void SetUp() override
    {
        WithSlaveProcess::SetUp();
        QString error;
        ASSERT_TRUE(Port.Open(Slave->MasterPath(), &error)) << error.toStdString();
    }

    // Sends the request and expects exactly `reply` back.
    void ExpectReply(const QByteArray& request, const QByteArray& reply)
    {
        EXPECT_EQ(Spaced(Port.Exchange(request, reply)), Spaced(reply)) << "request " << Spaced(request);
    }
    // Sends the bytes in one write and expects nothing back; then a good
    // request must still be answered.
    void ExpectNoReply(const QByteArray& bytes)
    {
        Port.Discard();
        ASSERT_TRUE(Port.Write(bytes));
        EXPECT_EQ(Spaced(Port.Listen(SilenceWindowMs)), "") << "sent " << Spaced(bytes);
        ExpectReply(WithCrc("01 04 00 00 00 01"), WithCrc("01 04 02 00 00"));
    }

    RawPort Port;
};

// A function-03 request of `length` bytes: start 0x0100, quantity 1, then
// padding, then the CRC.
QByteArray PaddedRead(int length)
{
    QByteArray frame = Hex("01 03 01 00 00 01");
    frame.append(QByteArray(length - 2 - frame.size(), '\x5A'));
    return WithCrc(frame);
}

TEST_P(RawFrames, WorkedExamplesAreAnsweredByteForByte)
{
    // The first example as it is usually quoted, CRC and all.
    ASSERT_EQ(Spaced(Hex("01 03 00 00 00 0A C5 CD")), Spaced(WithCrc("01 03 00 00 00 0A")));
    ASSERT_EQ(Spaced(Hex("01 81 03 00 51")), Spaced(WithCrc("01 81 03")));

    struct Case {
        const char* name;
        QByteArray request;
        QByteArray reply;
    };
    const Case cases[] = {
        {"ten holding registers at 0", Hex("01 03 00 00 00 0A C5 CD"), WithCrc(Hex("01 03 14") + QByteArray(20, '\0'))},
        {"one input register (04)", WithCrc("01 04 00 00 00 01"), WithCrc("01 04 02 00 00")},
        {"coils with quantity 0", WithCrc("01 01 00 00 00 00"), Hex("01 81 03 00 51")},
        {"nine coils: two reply bytes", WithCrc("01 01 00 00 00 09"), WithCrc("01 01 02 00 00")},
        {"one discrete input (02)", WithCrc("01 02 FF FF 00 01"), WithCrc("01 02 01 00")},
        {"a 256-byte request is still read", PaddedRead(256), WithCrc("01 03 02 00 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectReply(c.request, c.reply);
    }
}

TEST_P(RawFrames, FramesShorterThanTheirLayoutOrLongerThan256BytesGetException03)
{
    struct Case {
        const char* name;
        QByteArray request;
        const char* reply;  // without CRC
    };
    const Case cases[] = {
        {"address, function, CRC", WithCrc("01 03"), "01 83 03"},
        {"read with one field byte", WithCrc("01 03 00"), "01 83 03"},
        {"read one byte short", WithCrc("01 03 00 00 00"), "01 83 03"},
        {"read coils one byte short", WithCrc("01 01 00 00 00"), "01 81 03"},
        {"write coil without its value", WithCrc("01 05 01 00"), "01 85 03"},
        {"write register one byte short", WithCrc("01 06 01 00 12"), "01 86 03"},
        {"write multiple without byte count", WithCrc("01 10 01 00 00 02"), "01 90 03"},
        {"write multiple short of its last byte", WithCrc("01 10 01 00 00 02 04 00 0A 00"), "01 90 03"},
        {"write 124 registers (257 bytes)", WithCrc(Hex("01 10 01 00 00 7C F8") + QByteArray(248, '\x11')), "01 90 03"},
        {"257-byte read", PaddedRead(257), "01 83 03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectReply(c.request, WithCrc(c.reply));
    }
    // None of the refused writes reached the table.
    ExpectReply(WithCrc("01 03 01 00 00 02"), WithCrc("01 03 04 00 00 00 00"));
    ExpectReply(WithCrc("01 01 01 00 00 01"), WithCrc("01 01 01 00"));
}

TEST_P(RawFrames, UnservedFunctionsGetException01WhateverTheirLength)
{
    struct Case {
        const char* name;
        QByteArray request;
        const char* reply;  // without CRC
    };
    const Case cases[] = {
        {"function 00", WithCrc("01 00"), "01 80 01"},
        {"read exception status (07)", WithCrc("01 07"), "01 87 01"},
        {"report slave id (11)", WithCrc("01 11"), "01 91 01"},
        {"function 41, one byte", WithCrc("01 41 00"), "01 C1 01"},
        {"device identification (2B)", WithCrc("01 2B 0E 01 00"), "01 AB 01"},
        {"diagnostics (08)", WithCrc("01 08 00 00 A5 37"), "01 88 01"},
        {"write multiple coils (0F)", WithCrc("01 0F 00 13 00 0A 02 CD 01"), "01 8F 01"},
        {"mask write register (16)", WithCrc("01 16 00 04 00 F2 00 25"), "01 96 01"},
        {"read/write registers (17)", WithCrc("01 17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF"), "01 97 01"},
        {"function 7F, 254 bytes", WithCrc(Hex("01 7F") + QByteArray(250, '\x01')), "01 FF 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectReply(c.request, WithCrc(c.reply));
    }
}

TEST_P(RawFrames, FramesForAnotherDeviceOrWithABadCrcAreNotAnswered)
{
    const QByteArray read = WithCrc("01 03 00 00 00 01");
    QByteArray badCrc = read;
    badCrc[7] = char(badCrc[7] ^ 0x01);
    QByteArray swappedCrc = read.left(6);
    swappedCrc.append(read[7]).append(read[6]);
    // Two good frames in one write land in the same tick of the polled
    // reception and are taken as one burst, whose CRC does not check. Bus
    // mode ends the first at its last byte and answers both (BusFrames).
    const QByteArray twoFrames = read + WithCrc("01 04 00 00 00 01");
    ASSERT_NE(ReferenceCrc(twoFrames), 0);

    struct Case {
        const char* name;
        QByteArray bytes;
        bool polledOnly;  // answered in bus mode
    };
    const Case cases[] = {
        {"bad CRC", badCrc, false},
        {"CRC bytes swapped", swappedCrc, false},
        {"device 2", WithCrc("02 03 00 00 00 01"), false},
        {"broadcast address 0", WithCrc("00 03 00 00 00 01"), false},
        {"device 0x81 (low bits 1)", WithCrc("81 03 00 00 00 01"), false},
        {"device 247", WithCrc("F7 03 00 00 00 01"), false},
        {"device 255", WithCrc("FF 03 00 00 00 01"), false},
        {"device 2, unserved function", WithCrc("02 07"), false},
        {"device 2, short frame", WithCrc("02 03"), false},
        {"three bytes with a good CRC", WithCrc("01"), false},
        {"two frames in one write", twoFrames, true},
    };
    for (const Case& c : cases) {
        if (c.polledOnly && Mode() != ReceptionMode::Polled)
            continue;
        SCOPED_TRACE(c.name);
        ExpectNoReply(c.bytes);
    }
}

// Stray bytes (an RS-485 driver switching on, a character cut short), then
// 20 ms of silence, then a request: the polled reception's timer reads them
// together up to 100 ms later, and only their arrival tells them apart.
TEST_P(RawFrames, ARequestAfterStrayBytesAndASilenceIsAnswered)
{
    constexpr int Rounds = 5;
    const QByteArray request = WithCrc("01 04 00 00 00 01");
    const QByteArray reply = WithCrc("01 04 02 00 00");
    int answered = 0;
    for (int round = 0; round < Rounds; ++round) {
        Port.Discard();
        ASSERT_TRUE(Port.Write(Hex("FF 00")));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(Port.Write(request));
        answered += Port.Read(int(reply.size()), 2000) == reply ? 1 : 0;
    }
    EXPECT_EQ(answered, Rounds);
}

INSTANTIATE_TEST_SUITE_P(Polled, RawFrames, ::testing::Values(ReceptionMode::Polled));
INSTANTIATE_TEST_SUITE_P(Bus, RawFrames, ::testing::Values(ReceptionMode::Bus));

// Bus mode only: frames are cut where the line falls silent for 3.5
// characters (1750 µs at the 115200 bit/s of these tests) or where a served
// request is complete, so the gaps the test leaves between its writes decide
// the frames. The simulator stamps bytes when its serial thread gets them,
// after socat has passed them on, so on a busy machine a gap shrinks on the
// way (5 ms gaps arrived below the silence in about one round of 60 with two
// cores shared by several builds); a request merged that way into the
// traffic before it is still taken from the end of the frame. Gaps that must
// keep two frames apart for another reason are 20 ms or more (the test
// thread only ever sleeps longer).
class BusFrames : public RawFrames {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Mode(), ReceptionMode::Bus) << "these tests need bus mode";
        RawFrames::SetUp();
    }
};

constexpr auto BusSilence = 1750us;
constexpr int AnswerTimeoutMs = 2000;
// The longest pause inside a request that bus mode bridges when the settings
// file has no FrameGapMs: a stock FTDI adapter's 16 ms latency timer and
// some room.
constexpr auto DefaultFrameGap = 25ms;

// One character at the 115200 bit/s of these tests: start, 8 data and 2 more
// bits, 11 / 115200 s = 95.5 µs.
constexpr double CharacterUs = 11 * 1e6 / 115200;

// The bytes a line carries in `period` when they come back to back: what a
// USB adapter gathers between two expiries of its latency timer (1 ms: 10
// bytes, 16 ms: 167).
int BytesIn(std::chrono::milliseconds period)
{
    return int(double(period.count()) * 1000 / CharacterUs);
}

// A write of `count` holding registers (16) at 0x0800, 9 + 2 x count bytes,
// whose values carry `tag` (1 to 255) in their high byte.
QByteArray WriteRegisters(int count, int tag)
{
    QByteArray frame = Hex("01 10 08 00 00");
    frame.append(char(count)).append(char(2 * count));
    for (int i = 0; i < count; ++i)
        frame.append(char(tag)).append(char(i));
    return WithCrc(frame);
}

std::string Micros(Clock::duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) + " µs";
}

// Another master's request to device 7 and device 7's reply, written as if
// from the other slave 2 ms later; 5 ms after the reply comes our request to
// device 1. The other request is complete at its last byte, so it ends even
// when the 2 ms shrink; the reply has no length the reception knows and
// ends at the silence before our request, or, where that gap shrank below
// the silence on the way in, our request is taken from the end of the frame. Round after round our request
// alternates between writing holding register 0x0700 (06) and reading it
// back (03), so every reply carries something the round before decided.
TEST_P(BusFrames, AnotherDevicesRequestAndReplyAreIgnoredAndTheRequestAfterThemIsAnswered)
{
    struct Traffic {
        const char* name;
        QByteArray request;  // from the other master
        QByteArray reply;    // from device 7
    };
    const Traffic traffic[] = {
        {"read (03), four-byte reply", WithCrc("07 03 00 00 00 02"), WithCrc("07 03 04 00 01 00 02")},
        {"write register (06), echoed", WithCrc("07 06 00 10 12 34"), WithCrc("07 06 00 10 12 34")},
        {"write registers (16)", WithCrc("07 10 00 20 00 02 04 00 0A 01 02"), WithCrc("07 10 00 20 00 02")},
        {"read refused with exception 02", WithCrc("07 04 FF FF 00 02"), WithCrc("07 84 02")},
    };
    constexpr int Rounds = 50;
    constexpr int MostFailuresShown = 5;

    for (int t = 0; t < int(std::size(traffic)); ++t) {
        const Traffic& other = traffic[t];
        SCOPED_TRACE(other.name);
        int failures = 0;
        std::string failed;
        for (int round = 0; round < Rounds && failures < MostFailuresShown; ++round) {
            // Even rounds write the value, odd rounds read back the one before.
            const bool write = round % 2 == 0;
            const uint16_t value = uint16_t(((t + 1) << 12) | ((write ? round : round - 1) * 0x21));
            QByteArray field(2, '\0');
            field[0] = char(value >> 8);
            field[1] = char(value & 0xFF);
            const QByteArray request = write ? WithCrc(Hex("01 06 07 00") + field) : WithCrc("01 03 07 00 00 01");
            const QByteArray expected = write ? request : WithCrc(Hex("01 03 02") + field);

            std::string sent;
            Port.Discard();
            const Clock::time_point start = Clock::now();
            ASSERT_TRUE(Port.Write(other.request));
            std::this_thread::sleep_for(2ms);
            const Clock::time_point replied = Clock::now();
            ASSERT_TRUE(Port.Write(other.reply));
            std::this_thread::sleep_for(5ms);
            const Clock::time_point asked = Clock::now();
            ASSERT_TRUE(Port.Write(request));
            sent = Spaced(other.request) + " | " + Micros(replied - start) + " | " + Spaced(other.reply) + " | " +
                   Micros(asked - replied) + " | " + Spaced(request);
            const QByteArray got = Port.Read(int(expected.size()), AnswerTimeoutMs);
            if (got != expected) {
                ++failures;
                failed += "\n  round " + std::to_string(round) + ": " + sent + "\n    expected " + Spaced(expected) +
                          "\n    got      " + Spaced(got);
            }
        }
        EXPECT_EQ(failures, 0) << "rounds not answered as expected (write | gap | write | gap | write):" << failed;
    }
}

// Several requests in one write: each is complete at its last byte and
// answered before the next is looked at, so a read after a write sees it.
TEST_P(BusFrames, RequestsWrittenBackToBackAreEachAnsweredInOrder)
{
    struct Case {
        const char* name;
        QByteArray requests;  // one write
        QByteArray replies;
    };
    const Case cases[] = {
        {"two reads", WithCrc("01 04 00 00 00 01") + WithCrc("01 03 07 10 00 02"),
         WithCrc("01 04 02 00 00") + WithCrc("01 03 04 00 00 00 00")},
        {"write a register (06), read it back", WithCrc("01 06 07 20 AB CD") + WithCrc("01 03 07 20 00 01"),
         WithCrc("01 06 07 20 AB CD") + WithCrc("01 03 02 AB CD")},
        {"write two registers (16), read three",
         WithCrc("01 10 07 30 00 02 04 12 34 56 78") + WithCrc("01 03 07 30 00 03"),
         WithCrc("01 10 07 30 00 02") + WithCrc("01 03 06 12 34 56 78 00 00")},
        {"coil on (05), read coils, coil off, read again",
         WithCrc("01 05 07 40 FF 00") + WithCrc("01 01 07 40 00 02") + WithCrc("01 05 07 40 00 00") +
             WithCrc("01 01 07 40 00 02"),
         WithCrc("01 05 07 40 FF 00") + WithCrc("01 01 01 01") + WithCrc("01 05 07 40 00 00") + WithCrc("01 01 01 00")},
        {"another device's request, then ours", WithCrc("07 03 00 00 00 01") + WithCrc("01 04 00 00 00 01"),
         WithCrc("01 04 02 00 00")},
        {"ours, then another device's write (16)", WithCrc("01 02 00 00 00 08") + WithCrc("07 10 07 50 00 01 02 00 01"),
         WithCrc("01 02 01 00")},
        {"the same read three times", WithCrc("01 04 00 00 00 01").repeated(3), WithCrc("01 04 02 00 00").repeated(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectReply(c.requests, c.replies);
    }
    // Device 7's write did not reach our table.
    ExpectReply(WithCrc("01 03 07 50 00 01"), WithCrc("01 03 02 00 00"));
}

// A frame of a function the slave does not serve has no length the reception
// knows, so it ends only at the silence after it: its exception cannot come
// sooner than that after the write began. A request written after the silence
// is a frame of its own.
TEST_P(BusFrames, UnservedFunctionsGetException01AfterTheSilence)
{
    struct Case {
        const char* name;
        QByteArray request;
        const char* reply;  // without CRC
    };
    const Case cases[] = {
        {"read exception status (07), 4 bytes", WithCrc("01 07"), "01 87 01"},
        {"device identification (2B), 7 bytes", WithCrc("01 2B 0E 01 00"), "01 AB 01"},
        {"diagnostics (08), 8 bytes like a read", WithCrc("01 08 00 00 A5 37"), "01 88 01"},
        {"write multiple coils (0F), 11 bytes", WithCrc("01 0F 00 13 00 0A 02 CD 01"), "01 8F 01"},
        {"mask write register (16), 10 bytes", WithCrc("01 16 00 04 00 F2 00 25"), "01 96 01"},
    };
    const QByteArray read = WithCrc("01 04 00 00 00 01");
    const QByteArray readReply = WithCrc("01 04 02 00 00");
    int secondRuns = 0;  // at most one in the test
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray exception = WithCrc(c.reply);

        Port.Discard();
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(Port.Write(c.request));
        const QByteArray got = Port.Read(int(exception.size()), AnswerTimeoutMs);
        const Clock::duration took = Clock::now() - start;
        EXPECT_EQ(Spaced(got), Spaced(exception));
        EXPECT_GE(took, BusSilence) << "the exception came " << Micros(took) << " after the write began";

        // Then the same with a good request 20 ms behind it.
        const auto withRequestBehind = [&] {
            Port.Discard();
            if (!Port.Write(c.request))
                return QByteArrayLiteral("<write failed>");
            std::this_thread::sleep_for(20ms);
            if (!Port.Write(read))
                return QByteArrayLiteral("<write failed>");
            return Port.Read(int(exception.size() + readReply.size()), AnswerTimeoutMs);
        };
        QByteArray both = withRequestBehind();
        if (both.isEmpty() && secondRuns++ == 0) {
            std::cout << "[   NOTE   ] " << c.name << ": nothing came back, written once more" << std::endl;
            both = withRequestBehind();
        }
        EXPECT_EQ(Spaced(both), Spaced(exception + readReply));
    }
}

// A USB adapter hands a request over in pieces (an FTDI chip sends what it
// holds each time its latency timer runs out, every 1 to 16 ms), so bytes
// that were back to back on the line reach the simulator with pauses far
// longer than the silence between them. Each row is one adapter and request:
// the first piece is what came before the timer ran out, a middle piece
// what the line carries in one period of the timer, the last piece the rest,
// which must fit in one period. A request no longer on the line than one
// period comes in at most two pieces, so three pieces need a longer write;
// past 62 bytes an FT232R sends a full packet before its timer runs out,
// which a high-speed FT232H (510-byte packets) does not. Every request is
// answered before the next is written; every write carries a tag of its own
// in its values, and a read after a row must show the row's last one.
TEST_P(BusFrames, ARequestReachingThePcInPiecesIsAnsweredWhenThePausesAreWithinTheFrameGap)
{
    // 0: the ten-register read quoted as the worked example (03, 8 bytes),
    // else a write (16) of that many registers.
    struct Case {
        const char* name;
        int registers;
        std::chrono::milliseconds timer;
        int firstPiece;
        int pieces;
    };
    const Case cases[] = {
        {"FT232R latency timer 1 ms: read (03, 8 bytes) split after 3 bytes", 0, 1ms, 3, 2},
        {"FT232R latency timer 3 ms: read (03, 8 bytes) split after 3 bytes", 0, 3ms, 3, 2},
        {"FT232R latency timer 8 ms: read (03, 8 bytes) split after 3 bytes", 0, 8ms, 3, 2},
        {"FT232R latency timer 16 ms: read (03, 8 bytes) split after 3 bytes", 0, 16ms, 3, 2},
        {"FT232R latency timer 1 ms: write 3 registers (15 bytes) split after the byte count", 3, 1ms, 7, 2},
        {"FT232R latency timer 3 ms: write 3 registers (15 bytes) split after the byte count", 3, 3ms, 7, 2},
        {"FT232R latency timer 8 ms: write 3 registers (15 bytes) split after the byte count", 3, 8ms, 7, 2},
        {"FT232R latency timer 16 ms: write 3 registers (15 bytes) split after the byte count", 3, 16ms, 7, 2},
        {"FT232R latency timer 1 ms: write 3 registers (15 bytes, 1.4 ms) as 2 + 10 + 3 bytes", 3, 1ms, 2, 3},
        {"FT232R latency timer 3 ms: write 16 registers (41 bytes, 3.9 ms) as 5 + 31 + 5 bytes", 16, 3ms, 5, 3},
        {"FT232H latency timer 8 ms: write 60 registers (129 bytes, 12.3 ms) as 20 + 83 + 26 bytes", 60, 8ms, 20, 3},
        {"FT232H latency timer 16 ms: write 100 registers (209 bytes, 20 ms) as 20 + 167 + 22 bytes", 100, 16ms, 20, 3},
    };
    constexpr int Rounds = 10;
    constexpr int MostFailuresShown = 2;  // a request lost costs the whole answer timeout
    // A round whose test thread was held up so long that a pause it wrote
    // went this far past the row's timer stands for another adapter; when it
    // fails it is written again, a few times at most in the test.
    constexpr auto StretchedBy = 2ms;
    int stretchedLeft = 12;  // a tenth of the rounds: a loaded machine holds the writer up now and then

    for (int row = 0; row < int(std::size(cases)); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        const auto tag = [&](int round) { return 1 + row * Rounds + round; };
        const QByteArray tenRegistersRead = Hex("01 03 00 00 00 0A C5 CD");
        const int length = c.registers == 0 ? int(tenRegistersRead.size()) : 9 + 2 * c.registers;
        std::vector<int> cuts{c.firstPiece};
        if (c.pieces == 3)
            cuts.push_back(c.firstPiece + BytesIn(c.timer));
        // The row must be an adapter's: the last piece is what came within
        // one period after the last expiry of the timer.
        ASSERT_LT(cuts.back(), length);
        ASSERT_LE(length - cuts.back(), BytesIn(c.timer)) << "the request would come in more pieces";

        int failures = 0;
        std::string failed;
        Port.Discard();
        for (int round = 0; round < Rounds && failures < MostFailuresShown;) {
            const QByteArray request = c.registers == 0 ? tenRegistersRead : WriteRegisters(c.registers, tag(round));
            const QByteArray expected =
                c.registers == 0 ? WithCrc(Hex("01 03 14") + QByteArray(20, '\0')) : WithCrc(request.left(6));
            std::string sent;
            Clock::duration longestPause{};
            int from = 0;
            Clock::time_point last = Clock::now();
            for (size_t piece = 0; piece <= cuts.size(); ++piece) {
                const int to = piece < cuts.size() ? cuts[piece] : length;
                if (piece > 0) {
                    std::this_thread::sleep_for(c.timer);
                    const Clock::time_point now = Clock::now();
                    longestPause = std::max(longestPause, now - last);
                    sent += " | " + Micros(now - last) + " | ";
                    last = now;
                }
                ASSERT_TRUE(Port.Write(request.mid(from, to - from)));
                sent += std::to_string(to - from) + " bytes";
                from = to;
            }
            const QByteArray got = Port.Read(int(expected.size()), AnswerTimeoutMs);
            if (got == expected) {
                ++round;
                continue;
            }
            Port.Discard();
            if (longestPause > c.timer + StretchedBy && stretchedLeft > 0) {
                --stretchedLeft;
                std::cout << "[   NOTE   ] " << c.name << ", round " << round << ": a pause took "
                          << Micros(longestPause) << ", written again" << std::endl;
                continue;
            }
            ++failures;
            failed += "\n  round " + std::to_string(round) + ": " + sent + "\n    request  " + Spaced(request) +
                      "\n    expected " + Spaced(expected) + "\n    got      " + Spaced(got);
            ++round;
        }
        EXPECT_EQ(failures, 0) << "requests not answered as expected (piece | pause | piece ...):" << failed;

        // The last write reached the table whole. Not Exchange: a reply
        // given twice must not be thrown away unseen.
        if (c.registers > 0 && failures == 0) {
            const QByteArray last = WriteRegisters(c.registers, tag(Rounds - 1));
            QByteArray readBack = Hex("01 03 08 00 00");
            readBack.append(char(c.registers));
            const QByteArray values = WithCrc(Hex("01 03") + last.mid(6, 1 + 2 * c.registers));
            ASSERT_TRUE(Port.Write(WithCrc(readBack)));
            EXPECT_EQ(Spaced(Port.Read(int(values.size()), AnswerTimeoutMs)), Spaced(values));
        }
    }
    EXPECT_EQ(Spaced(Port.Listen(SilenceWindowMs)), "") << "replies beyond one per request";
}

// A request whose bytes stop for longer than the tolerated gap (a master
// held up in the middle of a frame; 100 ms is five times the default gap,
// so the pause stays beyond it however much it shrinks on the way in) is
// two frames, and neither has a good CRC.
TEST_P(BusFrames, ARequestInterruptedByAPauseBeyondTheFrameGapIsTwoFramesAndNotAnswered)
{
    constexpr auto PauseBeyondFrameGap = 5 * DefaultFrameGap;
    struct Case {
        const char* name;
        QByteArray request;
        int firstPart;  // bytes before the pause
    };
    const Case cases[] = {
        {"read, pause after the function", WithCrc("01 03 00 00 00 01"), 2},
        {"read, pause before the CRC", WithCrc("01 03 00 00 00 01"), 6},
        {"read, pause before the last CRC byte", WithCrc("01 03 00 00 00 01"), 7},
        {"write register (06), pause in the value", WithCrc("01 06 07 60 12 34"), 5},
        {"write registers (16), pause after the byte count", WithCrc("01 10 07 60 00 01 02 56 78"), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Port.Discard();
        ASSERT_TRUE(Port.Write(c.request.left(c.firstPart)));
        std::this_thread::sleep_for(PauseBeyondFrameGap);
        ASSERT_TRUE(Port.Write(c.request.mid(c.firstPart)));
        EXPECT_EQ(Spaced(Port.Listen(SilenceWindowMs)), "");
    }
    // Neither write reached the table, and the next request is answered.
    ExpectReply(WithCrc("01 03 07 60 00 01"), WithCrc("01 03 02 00 00"));
}

// Register data is set by outsiders, so another device's reply may carry a
// whole request for this slave in its data. Device 5's reply to a read of 14
// bytes whose first 8 bytes are themselves a whole request for device 5, and
// whose data then holds "write 0x1234 to register 10 of device 1"; and the
// same request at the very end of a reply, after a noise byte. Neither is
// carried out or answered.
TEST_P(BusFrames, ARequestInsideAnotherDevicesReplyIsNotCarriedOut)
{
    const QByteArray write = WithCrc("01 06 00 0A 12 34");
    // dev 03 N a b c, its CRC as data bytes 4 and 5, then the write, then padding.
    QByteArray startsAsRequest = WithCrc("05 03 0E 11 22 33") + write;
    startsAsRequest.append(QByteArray(3 + 0x0E - int(startsAsRequest.size()), '\0'));
    startsAsRequest = WithCrc(startsAsRequest);
    ASSERT_EQ(ReferenceCrc(startsAsRequest.left(8)), 0);
    // dev 03 N x x, then the write without its CRC: x x chosen so that the
    // reply's CRC is the write's.
    QByteArray endsInRequest = Hex("05 03 08 00 00") + write.left(6);
    for (int x = 0; x < 65536 && WithCrc(endsInRequest).right(2) != write.right(2); ++x) {
        endsInRequest[3] = char(x >> 8);
        endsInRequest[4] = char(x & 0xFF);
    }
    endsInRequest = WithCrc(endsInRequest);
    ASSERT_EQ(Spaced(endsInRequest.right(8)), Spaced(write));

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"a reply whose first 8 bytes are a request, carrying a write in its data", startsAsRequest},
        {"a noise byte, then a reply that ends in a write", Hex("FF") + endsInRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Port.Discard();
        ASSERT_TRUE(Port.Write(WithCrc("05 03 00 00 00 07")));  // the master asks device 5
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(Port.Write(c.bytes));  // device 5 answers
        EXPECT_EQ(Spaced(Port.Listen(SilenceWindowMs)), "");
        ExpectReply(WithCrc("01 03 00 0A 00 01"), WithCrc("01 03 02 00 00"));
    }
}

INSTANTIATE_TEST_SUITE_P(Bus, BusFrames, ::testing::Values(ReceptionMode::Bus));

// FrameGapMs=100 in the settings file, for an adapter whose latency timer
// was set to 60 ms: a 60 ms pause inside a request is bridged, which the
// default gap would not do, and a 250 ms one is not. The wider gap holds
// back nothing else: a complete request is answered at its last byte and a
// function the slave does not serve at the silence, both well before the
// gap would run out.
TEST(BusFramesWithFrameGapSet, TheSettingDecidesWhichPausesARequestBridgesAndDelaysNothingElse)
{
    constexpr auto FrameGap = 100ms;
    SlaveProcess slave(ReceptionMode::Bus, int(FrameGap.count()));
    ASSERT_TRUE(slave.Start()) << slave.Error().toStdString();
    RawPort port;
    QString error;
    ASSERT_TRUE(port.Open(slave.MasterPath(), &error)) << error.toStdString();

    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        bool answered;
    };
    const Case cases[] = {
        {"latency timer 60 ms, within the gap", 60ms, true},
        {"a master held up for 250 ms, beyond the gap", 250ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray request = WithCrc("01 06 08 F0 00 3C");
        port.Discard();
        ASSERT_TRUE(port.Write(request.left(3)));
        std::this_thread::sleep_for(c.pause);
        const Clock::time_point complete = Clock::now();
        ASSERT_TRUE(port.Write(request.mid(3)));
        if (!c.answered) {
            EXPECT_EQ(Spaced(port.Listen(SilenceWindowMs)), "");
            continue;
        }
        const QByteArray got = port.Read(int(request.size()), AnswerTimeoutMs);
        const Clock::duration took = Clock::now() - complete;
        EXPECT_EQ(Spaced(got), Spaced(request));
        if (got == request) {
            EXPECT_TRUE(took < FrameGap) << "the reply came " << Micros(took) << " after the request's last byte";
        }
    }

    const QByteArray unserved = WithCrc("01 2B 0E 01 00");
    const QByteArray exception = WithCrc("01 AB 01");
    port.Discard();
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(port.Write(unserved));
    EXPECT_EQ(Spaced(port.Read(int(exception.size()), AnswerTimeoutMs)), Spaced(exception));
    const Clock::duration took = Clock::now() - start;
    EXPECT_TRUE(took < FrameGap) << "the exception came " << Micros(took) << " after the write began";
    EXPECT_TRUE(slave.Running()) << slave.Output().toStdString();
}

}  // namespace
