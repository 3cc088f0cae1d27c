#include "modbus/FrameCodec.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(Crc16, FirstTableEntriesFollowTheRule)
{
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
    const Case cases[] = {
        {"empty run", QByteArray(), 0xFFFF},
        {"check string 123456789", QByteArray("123456789"), 0x374B},
        {"request read 10 holding registers", Hex("01 03 00 00 00 0A"), 0xC5CD},
        {"intact frame with its CRC", Hex("01 03 00 00 00 0A C5 CD"), 0x0000},
        {"FF FF passes the validity test", Hex("FF FF"), 0x0000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(c.bytes.constData()), uint16_t(c.bytes.size())),
                  c.expected)
            << c.name;
    }
    // Every table entry agrees with the textbook loop on single bytes and on a long run.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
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
    return {bytes.begin(), bytes.end()};
}

TEST(ReplyBuilders, WorkedExamplesByteForByte)
{
    struct Case {
        const char* name;
        std::function<void(FrameSink&)> build;
        const char* wire;
    };
    const std::vector<uint8_t> twoRegisters = Data("12 34 00 0A");
    const std::vector<uint8_t> coils = Data("05 02");
    const Case cases[] = {
        {"03 reply 0x1234 0x000A", [&](FrameSink& s) { SendReadHoldingReply(s, 1, 4, twoRegisters.data()); },
         "01 03 04 12 34 00 0A 3E 82"},
        {"01 reply 05 02", [&](FrameSink& s) { SendReadCoilsReply(s, 1, 2, coils.data()); }, "01 01 02 05 02 3B 6D"},
        {"05 reply coil 0 FF00", [](FrameSink& s) { SendWriteCoilReply(s, 1, 0, 0xFF00); }, "01 05 00 00 FF 00 8C 3A"},
        {"06 reply register 1 0x1234", [](FrameSink& s) { SendWriteRegisterReply(s, 1, 1, 0x1234); },
         "01 06 00 01 12 34 D5 7D"},
        {"16 reply start 0 quantity 2", [](FrameSink& s) { SendWriteMultipleReply(s, 1, 0, 2); },
         "01 10 00 00 00 02 41 C8"},
        {"exception 04/01", [](FrameSink& s) { SendExceptionReply(s, 1, 0x04, 0x01); }, "01 84 01 82 C0"},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        c.build(sink);
        ASSERT_EQ(sink.Frames.size(), 1u) << c.name;
        EXPECT_EQ(Spaced(sink.Frames[0]), Spaced(Hex(c.wire))) << c.name;
    }
}

TEST(ReplyBuilders, EdgeFramesCarryTheirArgumentsUnchanged)
{
    std::vector<uint8_t> full(250);
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = uint8_t(i * 7);
    struct Case {
        const char* name;
        std::function<void(FrameSink&)> build;
        QByteArray expected;
    };
    const Case cases[] = {
        {"read reply with byte count 0", [](FrameSink& s) { SendReadDiscreteReply(s, 9, 0, nullptr); },
         WithCrc("09 02 00")},
        {"read reply with 250 bytes is the longest frame",
         [&](FrameSink& s) { SendReadHoldingReply(s, 1, 250, full.data()); },
         WithCrc(Hex("01 03 FA") + QByteArray(reinterpret_cast<const char*>(full.data()), 250))},
        {"write coil echoes a value that is not normalised", [](FrameSink& s) { SendWriteCoilReply(s, 1, 7, 0x0001); },
         WithCrc("01 05 00 07 00 01")},
        {"exception with the top bit already set", [](FrameSink& s) { SendExceptionReply(s, 1, 0x83, 0x02); },
         WithCrc("01 83 02")},
        {"input register reply", [&](FrameSink& s) { SendReadInputRegsReply(s, 3, 2, full.data() + 1); },
         WithCrc(Hex("03 04 02 07 0E"))},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        c.build(sink);
        ASSERT_EQ(sink.Frames.size(), 1u) << c.name;
        EXPECT_EQ(Spaced(sink.Frames[0]), Spaced(c.expected)) << c.name;
    }
    RecordingSink sink;
    SendReadHoldingReply(sink, 1, 250, full.data());
    EXPECT_EQ(sink.Frames[0].size(), 255);
}

}  // namespace
