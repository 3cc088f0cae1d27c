#include "framework/Exception.h"
#include "modbus/RequestDispatcher.h"
#include "registers/RegisterBank.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

// What the window supplies to the dispatcher, as plain data.
struct FakeHost : SlaveHost {
    QString AddressText = QStringLiteral("1");
    bool Check = false;
    std::set<uint16_t> Coils, Discretes, Holdings, InputRegs;
    std::vector<std::pair<uint16_t, uint16_t>> CoilShows, HoldingShows;
    int DeviceAddressReads = 0;
    int FailShowAfter = -1;  // ShowHoldingValue raises on this call (0-based)

    int32_t DeviceAddress() override
    {
        ++DeviceAddressReads;
        bool ok = false;
        const int v = AddressText.toInt(&ok);
        if (!ok)
            throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(AddressText));
        return v;
    }
    bool AddressCheckOn() override { return Check; }
    bool IsCoilListed(uint16_t a) override { return Coils.count(a) > 0; }
    bool IsDiscreteListed(uint16_t a) override { return Discretes.count(a) > 0; }
    bool IsHoldingListed(uint16_t a) override { return Holdings.count(a) > 0; }
    bool IsInputRegListed(uint16_t a) override { return InputRegs.count(a) > 0; }
    void ShowCoilValue(uint16_t a, uint16_t v) override { CoilShows.emplace_back(a, v); }
    void ShowHoldingValue(uint16_t a, uint16_t v) override
    {
        if (FailShowAfter >= 0 && int(HoldingShows.size()) == FailShowAfter)
            throw EConvertError(QStringLiteral("'x' is not a valid integer value"));
        HoldingShows.emplace_back(a, v);
    }
};

class Dispatcher : public ::testing::Test {
protected:
    std::unique_ptr<RegisterBank> Bank = std::make_unique<RegisterBank>();
    FakeHost Host;
    RecordingSink Sink;
    uint8_t ReplyData[ReplyDataSize] = {};

    // Sends the request and returns the one reply, or an empty array for none.
    QByteArray Ask(const QByteArray& frame)
    {
        Sink.Frames.clear();
        SlaveContext slave{TablesOf(*Bank), Host, ReplyData};
        DispatchAndSend(slave, reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()), Sink);
        EXPECT_LE(Sink.Frames.size(), 1u);
        return Sink.Frames.empty() ? QByteArray() : Sink.Frames[0];
    }
};

TEST_F(Dispatcher, WorkedExamples)
{
    Bank->HoldingRegs[0] = 0x1234;
    Bank->HoldingRegs[1] = 0x000A;
    Bank->Coils[0] = Bank->Coils[2] = Bank->Coils[9] = 1;
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray reply;
    };
    const Case cases[] = {
        {"read 2 holding registers", WithCrc("01 03 00 00 00 02"), Hex("01 03 04 12 34 00 0A 3E 82")},
        {"read 10 coils, 0 2 and 9 set", WithCrc("01 01 00 00 00 0A"), WithCrc("01 01 02 05 02")},
        {"read coils quantity 0", WithCrc("01 01 00 00 00 00"), Hex("01 81 03 00 51")},
        {"function 07 not served", WithCrc("01 07"), WithCrc("01 87 01")},
        {"read discrete inputs, all 0", WithCrc("01 02 00 10 00 03"), WithCrc("01 02 01 00")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Spaced(Ask(c.request)), Spaced(c.reply)) << c.name;
}

TEST_F(Dispatcher, UnservedFunctionCodesGetException01WhateverTheirPayload)
{
    for (int function : {0x00, 0x07, 0x08, 0x0F, 0x11, 0x17, 0x2B, 0x7F, 0x80, 0xFF}) {
        for (int payload : {0, 1, 4, 9, 40, 300}) {
            QByteArray request = Hex("01");
            request.append(char(function));
            request.append(QByteArray(payload, char(0x5A)));
            QByteArray expected = Hex("01");
            expected.append(char(function | 0x80));
            expected.append(char(0x01));
            EXPECT_EQ(Spaced(Ask(WithCrc(request))), Spaced(WithCrc(expected)))
                << "function " << function << " payload " << payload;
        }
    }
}

TEST_F(Dispatcher, DeviceAddressIsComparedAsAWholeNumberAndAddress0IsNeverAnswered)
{
    struct Case {
        const char* addressText;
        const char* request;
        const char* reply;  // nullptr: no reply
    };
    const Case cases[] = {
        {"1", "02 03 00 00 00 01", nullptr},
        {"0", "00 03 00 00 00 01", nullptr},  // a broadcast: no device answers it
        {"0", "00 06 00 05 00 09", nullptr},
        {"0", "01 03 00 00 00 01", nullptr},
        {"256", "00 03 00 00 00 01", nullptr},
        {"257", "01 03 00 00 00 01", nullptr},
        {"247", "F7 06 00 05 00 09", "F7 06 00 05 00 09"},
    };
    for (const Case& c : cases) {
        Host.AddressText = QString::fromLatin1(c.addressText);
        const QByteArray reply = Ask(WithCrc(c.request));
        if (c.reply)
            EXPECT_EQ(Spaced(reply), Spaced(WithCrc(c.reply))) << c.addressText << " / " << c.request;
        else
            EXPECT_TRUE(reply.isEmpty()) << c.addressText << " / " << c.request;
    }
    Host.AddressText = QStringLiteral("1");
    EXPECT_TRUE(Ask(WithCrc("02 06 00 01 00 09")).isEmpty());
    EXPECT_EQ(Bank->HoldingRegs[1], 0) << "a frame for another device changes nothing";
    Host.DeviceAddressReads = 0;
    Ask(WithCrc("01 03 00 00 00 01"));
    EXPECT_EQ(Host.DeviceAddressReads, 2) << "once to compare, once more for the reply";
}

TEST_F(Dispatcher, AddressFieldThatIsNotANumberRaisesBeforeAnythingHappens)
{
    Host.AddressText = QStringLiteral("abc");
    const QByteArray request = WithCrc("01 06 00 01 00 09");
    SlaveContext slave{TablesOf(*Bank), Host, ReplyData};
    EXPECT_THROW(DispatchAndSend(slave, reinterpret_cast<const uint8_t*>(request.constData()), uint32_t(request.size()), Sink),
                 EConvertError);
    EXPECT_TRUE(Sink.Frames.empty());
    EXPECT_EQ(Bank->HoldingRegs[1], 0);
}

TEST_F(Dispatcher, SummaryOfAnswersWithTheAddressCheck)
{
    Host.Holdings = {10, 11};
    Host.Coils = {3};
    Host.Discretes = {0, 1};
    Host.InputRegs = {20};
    struct Case {
        const char* name;
        bool check;
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {"03 range all listed", true, "01 03 00 0A 00 02", "01 03 04 00 00 00 00"},
        {"03 range with an unlisted address", true, "01 03 00 0A 00 03", "01 83 02"},
        {"03 quantity 0 before the address test", true, "01 03 00 63 00 00", "01 83 03"},
        {"03 unlisted but check off", false, "01 03 00 63 00 01", "01 03 02 00 00"},
        {"01 unlisted", true, "01 01 00 04 00 01", "01 81 02"},
        {"02 listed", true, "01 02 00 00 00 02", "01 02 01 00"},
        {"02 one unlisted", true, "01 02 00 00 00 03", "01 82 02"},
        {"04 listed input register", true, "01 04 00 14 00 01", "01 04 02 00 00"},
        {"04 unlisted input register", true, "01 04 00 15 00 01", "01 84 02"},
        {"05 unlisted and illegal value: address test first", true, "01 05 00 09 12 34", "01 85 02"},
        {"05 listed and illegal value", true, "01 05 00 03 00 01", "01 85 03"},
        {"05 listed FF00", true, "01 05 00 03 FF 00", "01 05 00 03 FF 00"},
        {"06 unlisted", true, "01 06 00 0C 00 01", "01 86 02"},
        {"06 listed", true, "01 06 00 0B 00 01", "01 06 00 0B 00 01"},
        {"16 byte count 3 for quantity 2, unlisted", true, "01 10 00 40 00 02 03 00 01 00", "01 90 03"},
        {"16 quantity 0", true, "01 10 00 0A 00 00 00", "01 90 03"},
        {"16 unlisted", true, "01 10 00 0B 00 02 04 00 01 00 02", "01 90 02"},
        {"16 listed", true, "01 10 00 0A 00 02 04 00 01 00 02", "01 10 00 0A 00 02"},
    };
    for (const Case& c : cases) {
        Host.Check = c.check;
        EXPECT_EQ(Spaced(Ask(WithCrc(c.request))), Spaced(WithCrc(c.reply))) << c.name;
    }
}

TEST_F(Dispatcher, RefusedRequestsChangeNothing)
{
    Host.Check = true;
    Host.Coils = {3};
    Bank->Coils[3] = 1;
    Ask(WithCrc("01 05 00 03 00 01"));
    EXPECT_EQ(Bank->Coils[3], 1);
    Ask(WithCrc("01 06 00 07 00 05"));
    EXPECT_EQ(Bank->HoldingRegs[7], 0);
    Ask(WithCrc("01 10 00 07 00 01 02 00 05"));
    EXPECT_EQ(Bank->HoldingRegs[7], 0);
    EXPECT_TRUE(Host.CoilShows.empty());
    EXPECT_TRUE(Host.HoldingShows.empty());
}

TEST_F(Dispatcher, WriteSingleCoilValues)
{
    struct Case {
        bool check;
        const char* value;
        uint16_t before;
        uint16_t after;
        const char* reply;
    };
    const Case cases[] = {
        {false, "FF 00", 0, 1, "01 05 00 03 FF 00"},
        {false, "00 00", 1, 0, "01 05 00 03 00 00"},
        {false, "00 01", 0, 1, "01 05 00 03 00 01"},  // echoed as received
        {false, "12 34", 0, 1, "01 05 00 03 12 34"},
        {true, "00 01", 0, 0, "01 85 03"},
        {true, "00 00", 1, 0, "01 05 00 03 00 00"},
    };
    Host.Coils = {3};
    for (const Case& c : cases) {
        Host.Check = c.check;
        Bank->Coils[3] = c.before;
        Host.CoilShows.clear();
        const QByteArray reply = Ask(WithCrc(Hex(QByteArray(QByteArray("01 05 00 03 ") + c.value).constData())));
        EXPECT_EQ(Spaced(reply), Spaced(WithCrc(c.reply))) << c.value;
        EXPECT_EQ(Bank->Coils[3], c.after) << c.value;
        if (reply[1] == 0x05) {
            ASSERT_EQ(Host.CoilShows.size(), 1u);
            EXPECT_EQ(Host.CoilShows[0], std::make_pair(uint16_t(3), c.after));
        }
    }
}

TEST_F(Dispatcher, WritesReachTheTableAndAreReadBack)
{
    EXPECT_EQ(Spaced(Ask(WithCrc("01 06 00 01 12 34"))), Spaced(Hex("01 06 00 01 12 34 D5 7D")));
    EXPECT_EQ(Bank->HoldingRegs[1], 0x1234);
    EXPECT_EQ(Spaced(Ask(WithCrc("01 10 00 00 00 02 04 AB CD 00 07"))), Spaced(Hex("01 10 00 00 00 02 41 C8")));
    EXPECT_EQ(Spaced(Ask(WithCrc("01 03 00 00 00 03"))), Spaced(WithCrc("01 03 06 AB CD 00 07 00 00")));
    const std::vector<std::pair<uint16_t, uint16_t>> shows = {{1, 0x1234}, {0, 0xABCD}, {1, 0x0007}};
    EXPECT_EQ(Host.HoldingShows, shows);
}

TEST_F(Dispatcher, WriteMultipleShowsRegisterByRegisterAndStopsAtAFailingRow)
{
    Host.FailShowAfter = 1;
    const QByteArray request = WithCrc("01 10 00 05 00 03 06 00 01 00 02 00 03");
    SlaveContext slave{TablesOf(*Bank), Host, ReplyData};
    EXPECT_THROW(DispatchAndSend(slave, reinterpret_cast<const uint8_t*>(request.constData()), uint32_t(request.size()), Sink),
                 EConvertError);
    EXPECT_TRUE(Sink.Frames.empty()) << "no reply after a failing write-back";
    EXPECT_EQ(Bank->HoldingRegs[5], 1);
    EXPECT_EQ(Bank->HoldingRegs[6], 2) << "the register being shown stays written";
    EXPECT_EQ(Bank->HoldingRegs[7], 0) << "the rest is not written";
}

TEST_F(Dispatcher, QuantityLimitsAtZeroMaxAndMaxPlusOne)
{
    struct Case {
        const char* function;
        int quantity;
        bool served;
    };
    const Case cases[] = {
        {"01", 0, false}, {"01", 1, true}, {"01", 2000, true}, {"01", 2001, false}, {"01", 65535, false},
        {"02", 2000, true}, {"02", 2001, false},
        {"03", 125, true}, {"03", 126, false}, {"04", 125, true}, {"04", 126, false},
    };
    for (const Case& c : cases) {
        QByteArray request = Hex("01") + Hex(c.function) + Hex("00 00");
        request.append(char(c.quantity >> 8));
        request.append(char(c.quantity & 0xFF));
        const QByteArray reply = Ask(WithCrc(request));
        ASSERT_GE(reply.size(), 3) << c.function << " " << c.quantity;
        if (c.served) {
            const int expectedBytes = (c.function[1] <= '2') ? (c.quantity + 7) / 8 : 2 * c.quantity;
            EXPECT_EQ(uint8_t(reply[2]), expectedBytes) << c.function << " " << c.quantity;
            EXPECT_EQ(reply.size(), 5 + expectedBytes);
        } else {
            EXPECT_EQ(uint8_t(reply[1]), uint8_t(Hex(c.function)[0] | 0x80)) << c.function << " " << c.quantity;
            EXPECT_EQ(reply[2], char(0x03)) << c.function << " " << c.quantity;
        }
    }
}

TEST_F(Dispatcher, WriteMultipleQuantityLimit)
{
    for (int quantity : {123, 124}) {
        QByteArray request = Hex("01 10 00 00");
        request.append(char(0));
        request.append(char(quantity));
        request.append(char(2 * quantity));
        request.append(QByteArray(2 * quantity, char(0x11)));
        const QByteArray reply = Ask(WithCrc(request));
        if (quantity == 123) {
            EXPECT_EQ(Spaced(reply), Spaced(WithCrc("01 10 00 00 00 7B")));
            EXPECT_EQ(Bank->HoldingRegs[122], 0x1111);
        } else {
            EXPECT_EQ(Spaced(reply), Spaced(WithCrc("01 90 03")));
        }
    }
}

TEST_F(Dispatcher, RangesPastTheEndOfTheTablesGetException02BeforeTheListCheck)
{
    Host.Check = true;  // nothing listed: the range test must answer first anyway
    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {"01 03 FF FF 00 01", "01 83 02"},  // 65535 + 1 = 65536 is in range, but unlisted
        {"01 03 FF FF 00 02", "01 83 02"},
        {"01 01 FF F0 00 11", "01 81 02"},
        {"01 10 FF FF 00 02 04 00 01 00 02", "01 90 02"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Spaced(Ask(WithCrc(c.request))), Spaced(WithCrc(c.reply))) << c.request;

    Host.Check = false;
    Bank->HoldingRegs[65535] = 0xBEEF;
    Bank->Coils[65535] = 1;
    EXPECT_EQ(Spaced(Ask(WithCrc("01 03 FF FF 00 01"))), Spaced(WithCrc("01 03 02 BE EF")));
    EXPECT_EQ(Spaced(Ask(WithCrc("01 01 FF FF 00 01"))), Spaced(WithCrc("01 01 01 01")));
    EXPECT_EQ(Spaced(Ask(WithCrc("01 03 FF FF 00 02"))), Spaced(WithCrc("01 83 02")));
    EXPECT_EQ(Spaced(Ask(WithCrc("01 10 FF FF 00 02 04 00 01 00 02"))), Spaced(WithCrc("01 90 02")));
    EXPECT_EQ(Bank->HoldingRegs[65535], 0xBEEF);
}

TEST_F(Dispatcher, FramesShorterThanTheirLayoutOrLongerThan256Bytes)
{
    struct Case {
        const char* name;
        QByteArray frame;
        const char* reply;  // nullptr: none
    };
    QByteArray long16 = Hex("01 10 00 00 00 7C F8") + QByteArray(248, char(1));  // 257 bytes with CRC
    const Case cases[] = {
        {"3 bytes dropped", Hex("01 03 00"), nullptr},
        {"2 bytes FF FF dropped", Hex("FF FF"), nullptr},
        {"read with 4 bytes", WithCrc("01 03"), "01 83 03"},
        {"read with 7 bytes", WithCrc("01 03 00 00 00"), "01 83 03"},
        {"write single with 6 bytes", WithCrc("01 06 00 01"), "01 86 03"},
        {"16 without byte count", WithCrc("01 10 00 00 00 01"), "01 90 03"},
        {"16 missing its last value byte", WithCrc("01 10 00 00 00 02 04 00 01 00"), "01 90 03"},
        {"257-byte frame", WithCrc(long16), "01 90 03"},
        {"read with trailing bytes is served", WithCrc("01 03 00 00 00 01 99"), "01 03 02 00 00"},
    };
    for (const Case& c : cases) {
        const QByteArray reply = Ask(c.frame);
        if (c.reply)
            EXPECT_EQ(Spaced(reply), Spaced(WithCrc(c.reply))) << c.name;
        else
            EXPECT_TRUE(reply.isEmpty()) << c.name;
    }
    EXPECT_EQ(Bank->HoldingRegs[0], 0);
    EXPECT_EQ(Bank->HoldingRegs[1], 0);
}

TEST_F(Dispatcher, CoilPackingLeavesBitsPastTheQuantityClear)
{
    for (int a = 0; a < 20; ++a)
        Bank->Coils[100 + a] = 1;
    Bank->Coils[103] = 0;
    // 11 coils from 100: 1111 0111 then 3 more ones; bits past the quantity are 0.
    EXPECT_EQ(Spaced(Ask(WithCrc("01 01 00 64 00 0B"))), Spaced(WithCrc("01 01 02 F7 07")));
    // A shorter read after a longer one does not leak old ReplyData bits.
    EXPECT_EQ(Spaced(Ask(WithCrc("01 01 00 64 00 02"))), Spaced(WithCrc("01 01 01 03")));
}

}  // namespace
