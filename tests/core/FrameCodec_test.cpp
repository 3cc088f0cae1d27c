/*
 * Pins the Modbus RTU codec to exact bytes: the CRC and its tables, the big-endian word read, and
 * the reply builders. The builder tests share one path: a builder hands its PDU to a recording
 * sink, Framed takes that PDU and puts the device address and CRC around it, and the result is
 * compared with the expected wire bytes. In the first builder table those bytes, CRC included, are
 * written out; in the edge table WithCrc appends the CRC, so that table leans on the helper for
 * it.
 */
#include "modbus/FrameCodec.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

TEST(Crc16, FirstTableEntriesFollowTheRule)
{
    // The two tables split one CRC word per index: A holds its low byte, B its high byte. Entry 1
    // is the word 0xC0C1, so A has 0xC1 and B has 0xC0.
    const uint8_t firstA[] = {0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41};
    const uint8_t firstB[] = {0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(TableA[i], firstA[i]) << i;
        EXPECT_EQ(TableB[i], firstB[i]) << i;
    }
}

TEST(Crc16, MatchesTheBitwiseReferenceWithBytesSwapped)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        uint16_t expected;
    };
    // Expected values have the CRC's first wire byte on top: the usual result for 123456789 is
    // 0x4B37, here 0x374B. A run that includes its own CRC leaves 0. So does FF FF: the start
    // value 0xFFFF becomes 0x00FF after one byte and 0 after the second.
    const Case cases[] = {
        {"empty run", QByteArray(), 0xFFFF},
        {"check string 123456789", QByteArray("123456789"), 0x374B},
        {"request read 10 holding registers", Hex("01 03 00 00 00 0A"), 0xC5CD},
        {"intact frame with its CRC", Hex("01 03 00 00 00 0A C5 CD"), 0x0000},
        {"FF FF passes the validity test", Hex("FF FF"), 0x0000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(c.bytes.constData()), uint16_t(c.bytes.size())), c.expected)
            << c.name;
    }
    // Every table entry agrees with the textbook loop on single bytes and on a long run.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // Grows the run to 256 * 201 = 51456 bytes, which still fits the 16-bit length passed to
    // Crc16.
    for (int round = 0; round < 200; ++round)
        all.append(all.left(256));
    const uint16_t reference = ReferenceCrc(all);
    EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(all.constData()), uint16_t(all.size())),
              uint16_t(reference << 8 | reference >> 8));
}

TEST(GetBeWord, HighByteFirst)
{
    const uint8_t bytes[] = {0x12, 0x34, 0xFF, 0x00};
    EXPECT_EQ(GetBeWord(bytes), 0x1234);
    EXPECT_EQ(GetBeWord(bytes + 2), 0xFF00);
}

std::vector<uint8_t> Data(const char* hex)
{
    const QByteArray bytes = Hex(hex);
    // Going through the iterators converts each char to uint8_t, so a byte such as FF arrives as
    // 255 even where char is signed.
    return {bytes.begin(), bytes.end()};
}

// The RTU frame of the one PDU a builder handed over, for the device given.
QByteArray Framed(const std::function<void(PduSink&)>& build, uint8_t device)
{
    PduRecorder sink;
    build(sink);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The empty
    // check below then keeps Pdus[0] from being read out of range.
    EXPECT_EQ(sink.Pdus.size(), 1u);
    if (sink.Pdus.empty())
        return QByteArray();
    const QByteArray& pdu = sink.Pdus[0];
    uint8_t frame[MaxReplyFrame + 1];
    const uint32_t length = PutRtuFrame(frame, device, Raw(pdu), uint32_t(pdu.size()));
    // The overhead is the address byte and two CRC bytes: a 6-byte PDU makes a 9-byte frame.
    EXPECT_EQ(length, uint32_t(pdu.size()) + RtuFrameOverhead);
    return QByteArray(reinterpret_cast<const char*>(frame), int(length));
}

TEST(ReplyBuilders, WorkedExamplesByteForByte)
{
    struct Case {
        const char* name;
        std::function<void(PduSink&)> build;
        const char* wire;
    };
    const std::vector<uint8_t> twoRegisters = Data("12 34 00 0A");
    const std::vector<uint8_t> coils = Data("05 02");
    const Case cases[] = {
        {"03 reply 0x1234 0x000A", [&](PduSink& s) { SendReadHoldingReply(s, 4, twoRegisters.data()); },
         "01 03 04 12 34 00 0A 3E 82"},
        {"01 reply 05 02", [&](PduSink& s) { SendReadCoilsReply(s, 2, coils.data()); }, "01 01 02 05 02 3B 6D"},
        {"05 reply coil 0 FF00", [](PduSink& s) { SendWriteCoilReply(s, 0, 0xFF00); }, "01 05 00 00 FF 00 8C 3A"},
        {"06 reply register 1 0x1234", [](PduSink& s) { SendWriteRegisterReply(s, 1, 0x1234); },
         "01 06 00 01 12 34 D5 7D"},
        {"16 reply start 0 quantity 2", [](PduSink& s) { SendWriteMultipleReply(s, 0, 2); }, "01 10 00 00 00 02 41 C8"},
        {"exception 04/01", [](PduSink& s) { SendExceptionReply(s, 0x04, 0x01); }, "01 84 01 82 C0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Spaced(Framed(c.build, 1)), Spaced(Hex(c.wire))) << c.name;
}

TEST(ReplyBuilders, EdgeFramesCarryTheirArgumentsUnchanged)
{
    std::vector<uint8_t> full(250);
    // The values wrap at 256, so index 37 holds 259 - 256 = 3. Indexes 1 and 2 hold 07 and 0E,
    // which the input register row expects.
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = uint8_t(i * 7);
    const QByteArray fullBytes(reinterpret_cast<const char*>(full.data()), 250);
    const std::vector<uint8_t> body = Data("0D 11 FF 41 42");
    struct Case {
        const char* name;
        uint8_t device;
        std::function<void(PduSink&)> build;
        QByteArray expected;
    };
    const Case cases[] = {
        {"read reply with byte count 0", 9, [](PduSink& s) { SendReadDiscreteReply(s, 0, nullptr); }, WithCrc("09 02 00")},
        {"read reply with 250 bytes is the longest frame", 1,
         [&](PduSink& s) { SendReadHoldingReply(s, 250, full.data()); }, WithCrc(Hex("01 03 FA") + fullBytes)},
        {"read/write reply with 250 bytes", 247, [&](PduSink& s) { SendReadWriteReply(s, 250, full.data()); },
         WithCrc(Hex("F7 17 FA") + fullBytes)},
        {"write coil echoes a value that is not normalised", 1, [](PduSink& s) { SendWriteCoilReply(s, 7, 0x0001); },
         WithCrc("01 05 00 07 00 01")},
        {"write coils echo", 2, [](PduSink& s) { SendWriteCoilsReply(s, 0x13, 10); }, WithCrc("02 0F 00 13 00 0A")},
        {"exception with the top bit already set", 1, [](PduSink& s) { SendExceptionReply(s, 0x83, 0x02); },
         WithCrc("01 83 02")},
        {"input register reply", 3, [&](PduSink& s) { SendReadInputRegsReply(s, 2, full.data() + 1); },
         WithCrc(Hex("03 04 02 07 0E"))},
        {"any other reply: the function and the body as given", 0x11,
         [&](PduSink& s) { SendReply(s, FnReportServerId, body.data(), uint8_t(body.size())); },
         WithCrc("11 11 0D 11 FF 41 42")},
        {"a reply with no body", 4, [](PduSink& s) { SendReply(s, FnReadExceptionStatus, nullptr, 0); }, WithCrc("04 07")},
        {"a body longer than a frame takes is cut where the frame ends", 1,
         [&](PduSink& s) {
             // Of these 255 bytes 251 remain: a 255-byte frame less address, function and two CRC
             // bytes.
             std::vector<uint8_t> longer(255, 0xA5);
             SendReply(s, FnDiagnostics, longer.data(), 255);
         },
         WithCrc(Hex("01 08") + QByteArray(251, char(0xA5)))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Spaced(Framed(c.build, c.device)), Spaced(c.expected)) << c.name;
    // Ties the constant to the longest read reply: address, function, byte count, 250 data bytes
    // and two CRC bytes make 255.
    EXPECT_EQ(Framed([&](PduSink& s) { SendReadHoldingReply(s, 250, full.data()); }, 1).size(), MaxReplyFrame);
}

}  // namespace
