// The request dispatcher on request PDUs (function code and data, no device
// address, no CRC): what it answers, what it writes, what it asks its host,
// and what a broadcast does.
#include "framework/Exception.h"
#include "modbus/RequestDispatcher.h"
#include "registers/RegisterBank.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

// What a device supplies to the dispatcher, as plain data.
struct FakeHost : SlaveHost {
    bool Check = false;
    std::set<uint16_t> Coils, Discretes, Holdings, InputRegs;
    std::vector<std::pair<uint16_t, uint16_t>> CoilShows, HoldingShows;
    int FailShowAfter = -1;  // ShowHoldingValue raises on this call (0-based)

    bool AddressCheckOn() override { return Check; }
    bool IsCoilListed(uint16_t a) override { return Coils.count(a) > 0; }
    bool IsDiscreteListed(uint16_t a) override { return Discretes.count(a) > 0; }
    bool IsHoldingListed(uint16_t a) override { return Holdings.count(a) > 0; }
    bool IsInputRegListed(uint16_t a) override { return InputRegs.count(a) > 0; }
    void ShowCoilValue(uint16_t a, uint16_t v) override { CoilShows.emplace_back(a, v); }
    void ShowHoldingValue(uint16_t a, uint16_t v) override
    {
        // The number of recorded calls serves as the call number. The raising call is not
        // recorded, so with FailShowAfter at 1 the first call is recorded and the second, and any
        // after it, raises.
        if (FailShowAfter >= 0 && int(HoldingShows.size()) == FailShowAfter)
            throw EConvertError(QStringLiteral("'x' is not a valid integer value"));
        HoldingShows.emplace_back(a, v);
    }
};

class Dispatcher : public ::testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so the tables start at 0 there, but within one
    // test what a case writes stays for the cases after it.
    std::unique_ptr<RegisterBank> Bank = std::make_unique<RegisterBank>();
    FakeHost Host;
    // One buffer serves all requests of a test, so bytes of an earlier reply are still there when
    // the next one is built. The coil packing test relies on that.
    uint8_t ReplyData[ReplyDataSize] = {};
    const ProtocolOptions* Options = nullptr;
    const DeviceIdentity* Identity = nullptr;
    uint8_t ServerId = 1;
    // A member rather than a local of Ask, so a test can still read it after DispatchPdu has
    // raised and Ask has returned nothing.
    DispatchResult Result;

    // Dispatches the request PDU and returns the reply PDU, empty for none.
    QByteArray Ask(const QByteArray& pdu, bool broadcast = false)
    {
        // The context is made anew for each request, so a test can change Options, Identity or
        // ServerId between two calls and the next request sees it.
        SlaveContext slave{TablesOf(*Bank), Host, ReplyData, Options, Identity, ServerId};
        DispatchPdu(slave, Raw(pdu), uint32_t(pdu.size()), broadcast, Result);
        return ReplyPdu(Result);
    }
    std::string Ask(const char* pdu) { return Spaced(Ask(Hex(pdu))); }
};

std::string H(const char* hex)
{
    return Spaced(Hex(hex));
}

TEST_F(Dispatcher, WorkedExamples)
{
    Bank->HoldingRegs[0] = 0x1234;
    Bank->HoldingRegs[1] = 0x000A;
    Bank->Coils[0] = Bank->Coils[2] = Bank->Coils[9] = 1;
    struct Case {
        const char* name;
        const char* request;
        const char* reply;
        FrameOutcome outcome;
    };
    // Coils are packed from the lowest bit up: coils 0 and 2 give 0000 0101 = 05, and coil 9 is
    // bit 1 of the second byte = 02. Two registers give a byte count of 4. An exception answers
    // with the function plus 0x80 and a code, so 01 becomes 81 and 07 becomes 87.
    const Case cases[] = {
        {"read 2 holding registers", "03 00 00 00 02", "03 04 12 34 00 0A", FrameOutcome::Answered},
        {"read 10 coils, 0 2 and 9 set", "01 00 00 00 0A", "01 02 05 02", FrameOutcome::Answered},
        {"read coils quantity 0", "01 00 00 00 00", "81 03", FrameOutcome::Exception},
        {"function 07 not served", "07", "87 01", FrameOutcome::Exception},
        {"read discrete inputs, all 0", "02 00 10 00 03", "02 01 00", FrameOutcome::Answered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.request), H(c.reply));
        EXPECT_EQ(Result.Outcome, c.outcome);
    }
}

TEST_F(Dispatcher, UnservedFunctionCodesGetException01WhateverTheirPayload)
{
    // Options is null here, so 0x0F, 0x11, 0x17 and 0x2B, which belong to the functions beyond the
    // six, count as not served. 0x80 and 0xFF already have the top bit set, so for them the
    // expected first byte equals the request's.
    for (int function : {0x00, 0x07, 0x08, 0x0F, 0x11, 0x17, 0x2B, 0x7F, 0x80, 0xFF}) {
        for (int payload : {0, 1, 4, 9, 40, 252}) {
            QByteArray request(1, char(function));
            request.append(QByteArray(payload, char(0x5A)));
            QByteArray expected(1, char(function | 0x80));
            expected.append(char(0x01));
            EXPECT_EQ(Spaced(Ask(request)), Spaced(expected)) << "function " << function << " payload " << payload;
            EXPECT_EQ(Result.ExceptionCode, ExIllegalFunction);
        }
    }
}

TEST_F(Dispatcher, AnEmptyPduIsTooShortAndAnsweredWithNothing)
{
    // Without a function code there is nothing to put into an exception reply, so silence is what
    // remains.
    EXPECT_EQ(Ask(QByteArray()), QByteArray());
    EXPECT_EQ(Result.Outcome, FrameOutcome::TooShort);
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
    // The cases fix the order of the tests: quantity and byte count first (03), then the addresses
    // (02), then for function 05 the value (03). So address 99, unlisted, with quantity 0 gets 03,
    // and coil 9 with value 0x1234 gets 02. The whole range must be listed: 10 to 12 is refused
    // when the list holds 10 and 11.
    const Case cases[] = {
        {"03 range all listed", true, "03 00 0A 00 02", "03 04 00 00 00 00"},
        {"03 range with an unlisted address", true, "03 00 0A 00 03", "83 02"},
        {"03 quantity 0 before the address test", true, "03 00 63 00 00", "83 03"},
        {"03 unlisted but check off", false, "03 00 63 00 01", "03 02 00 00"},
        {"01 unlisted", true, "01 00 04 00 01", "81 02"},
        {"02 listed", true, "02 00 00 00 02", "02 01 00"},
        {"02 one unlisted", true, "02 00 00 00 03", "82 02"},
        {"04 listed input register", true, "04 00 14 00 01", "04 02 00 00"},
        {"04 unlisted input register", true, "04 00 15 00 01", "84 02"},
        {"05 unlisted and illegal value: address test first", true, "05 00 09 12 34", "85 02"},
        {"05 listed and illegal value", true, "05 00 03 00 01", "85 03"},
        {"05 listed FF00", true, "05 00 03 FF 00", "05 00 03 FF 00"},
        {"06 unlisted", true, "06 00 0C 00 01", "86 02"},
        {"06 listed", true, "06 00 0B 00 01", "06 00 0B 00 01"},
        {"16 byte count 3 for quantity 2, unlisted", true, "10 00 40 00 02 03 00 01 00", "90 03"},
        {"16 quantity 0", true, "10 00 0A 00 00 00", "90 03"},
        {"16 unlisted", true, "10 00 0B 00 02 04 00 01 00 02", "90 02"},
        {"16 listed", true, "10 00 0A 00 02 04 00 01 00 02", "10 00 0A 00 02"},
    };
    for (const Case& c : cases) {
        Host.Check = c.check;
        EXPECT_EQ(Ask(c.request), H(c.reply)) << c.name;
    }
}

TEST_F(Dispatcher, RefusedRequestsChangeNothing)
{
    Host.Check = true;
    Host.Coils = {3};
    Bank->Coils[3] = 1;
    Ask("05 00 03 00 01");
    EXPECT_EQ(Bank->Coils[3], 1);
    Ask("06 00 07 00 05");
    EXPECT_EQ(Bank->HoldingRegs[7], 0);
    Ask("10 00 07 00 01 02 00 05");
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
    // With the check off a value other than 0 sets the coil and is echoed unchanged; with it on 00
    // 01 is refused. The coil holds 1 or 0, not the value received: 12 34 stores 1, and 1 is also
    // what the host is asked to show.
    const Case cases[] = {
        {false, "FF 00", 0, 1, "05 00 03 FF 00"}, {false, "00 00", 1, 0, "05 00 03 00 00"},
        {false, "00 01", 0, 1, "05 00 03 00 01"},  // echoed as received
        {false, "12 34", 0, 1, "05 00 03 12 34"}, {true, "00 01", 0, 0, "85 03"},
        {true, "00 00", 1, 0, "05 00 03 00 00"},
    };
    Host.Coils = {3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Host.Check = c.check;
        Bank->Coils[3] = c.before;
        Host.CoilShows.clear();
        const QByteArray reply = Ask(Hex("05 00 03") + Hex(c.value));
        EXPECT_EQ(Spaced(reply), H(c.reply));
        EXPECT_EQ(Bank->Coils[3], c.after);
        if (reply[0] == 0x05) {
            ASSERT_EQ(Host.CoilShows.size(), 1u);
            EXPECT_EQ(Host.CoilShows[0], std::make_pair(uint16_t(3), c.after));
        }
    }
}

TEST_F(Dispatcher, WritesReachTheTableAndAreReadBack)
{
    EXPECT_EQ(Ask("06 00 01 12 34"), H("06 00 01 12 34"));
    EXPECT_EQ(Bank->HoldingRegs[1], 0x1234);
    EXPECT_EQ(Ask("10 00 00 00 02 04 AB CD 00 07"), H("10 00 00 00 02"));
    EXPECT_EQ(Ask("03 00 00 00 03"), H("03 06 AB CD 00 07 00 00"));
    // Register 1 appears twice, once for each write, and the write of two registers shows them in
    // ascending order.
    const std::vector<std::pair<uint16_t, uint16_t>> shows = {{1, 0x1234}, {0, 0xABCD}, {1, 0x0007}};
    EXPECT_EQ(Host.HoldingShows, shows);
}

TEST_F(Dispatcher, WriteMultipleShowsRegisterByRegisterAndStopsAtAFailingRow)
{
    // The second show raises: register 5 is written and shown, 6 is written and then fails in its
    // show, 7 is not reached. So a register is written just before its own show, not all of them
    // first.
    Host.FailShowAfter = 1;
    EXPECT_THROW(Ask("10 00 05 00 03 06 00 01 00 02 00 03"), EConvertError);
    EXPECT_EQ(Result.ReplyLength, 0) << "no reply after a failing write-back";
    EXPECT_EQ(Bank->HoldingRegs[5], 1);
    EXPECT_EQ(Bank->HoldingRegs[6], 2) << "the register being shown stays written";
    EXPECT_EQ(Bank->HoldingRegs[7], 0) << "the rest is not written";
}

// A single write is answered before its row is shown: the result holds the
// echo when the write-back raises, as the header promises.
TEST_F(Dispatcher, ASingleWriteWhoseRowRaisesKeepsItsReplyInTheResult)
{
    Host.FailShowAfter = 0;
    EXPECT_THROW(Ask("06 00 05 00 09"), EConvertError);
    // In the test above the reply to function 16 is still missing when a show raises; here the
    // echo is already in the result.
    EXPECT_EQ(Spaced(ReplyPdu(Result)), H("06 00 05 00 09"));
    EXPECT_EQ(Bank->HoldingRegs[5], 9);
}

TEST_F(Dispatcher, QuantityLimitsAtZeroMaxAndMaxPlusOne)
{
    struct Case {
        uint8_t function;
        int quantity;
        bool served;
    };
    // The limits are 2000 bits for functions 1 and 2 and 125 registers for 3 and 4. Both make 250
    // data bytes, so the byte count still fits its single byte.
    const Case cases[] = {
        {1, 0, false},    {1, 1, true},   {1, 2000, true}, {1, 2001, false}, {1, 65535, false}, {2, 2000, true},
        {2, 2001, false}, {3, 125, true}, {3, 126, false}, {4, 125, true},   {4, 126, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " quantity " << c.quantity);
        QByteArray request(1, char(c.function));
        request += Hex("00 00");
        request.append(char(c.quantity >> 8));
        request.append(char(c.quantity & 0xFF));
        const QByteArray reply = Ask(request);
        ASSERT_GE(reply.size(), 2);
        if (c.served) {
            // Bits round up to whole bytes: 1 coil gives (1 + 7) / 8 = 1 byte and 2000 give 250.
            // Registers take two bytes each, so 125 give 250.
            const int expectedBytes = c.function <= 2 ? (c.quantity + 7) / 8 : 2 * c.quantity;
            EXPECT_EQ(uint8_t(reply[0]), c.function);
            EXPECT_EQ(uint8_t(reply[1]), expectedBytes);
            EXPECT_EQ(reply.size(), 2 + expectedBytes);
        } else {
            EXPECT_EQ(Spaced(reply), Spaced(QByteArray(1, char(c.function | 0x80)) + Hex("03")));
        }
    }
}

TEST_F(Dispatcher, WriteMultipleQuantityLimit)
{
    // 123 registers are 246 value bytes and a PDU of 252; 124 are 248 value bytes and a PDU of
    // 254. Both byte counts fit in one byte and match the data sent, so the refusal does not come
    // from a count that disagrees.
    for (int quantity : {123, 124}) {
        QByteArray request = Hex("10 00 00");
        request.append(char(0));
        request.append(char(quantity));
        request.append(char(2 * quantity));
        request.append(QByteArray(2 * quantity, char(0x11)));
        const QByteArray reply = Ask(request);
        if (quantity == 123) {
            EXPECT_EQ(Spaced(reply), H("10 00 00 00 7B"));
            EXPECT_EQ(Bank->HoldingRegs[122], 0x1111);
        } else {
            EXPECT_EQ(Spaced(reply), H("90 03"));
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
    // Start plus quantity may reach 65536 but not pass it: FFF0 with a quantity of 0x11 gives
    // 65520 + 17 = 65537, one too many.
    const Case cases[] = {
        {"03 FF FF 00 01", "83 02"},  // 65535 + 1 = 65536 is in range, but unlisted
        {"03 FF FF 00 02", "83 02"},
        {"01 FF F0 00 11", "81 02"},
        {"10 FF FF 00 02 04 00 01 00 02", "90 02"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask(c.request), H(c.reply)) << c.request;

    // With the check off the last cell alone is served, which shows that the limit is 65536 and
    // not one lower. A range of two from there does not wrap round to address 0.
    Host.Check = false;
    Bank->HoldingRegs[65535] = 0xBEEF;
    Bank->Coils[65535] = 1;
    EXPECT_EQ(Ask("03 FF FF 00 01"), H("03 02 BE EF"));
    EXPECT_EQ(Ask("01 FF FF 00 01"), H("01 01 01"));
    EXPECT_EQ(Ask("03 FF FF 00 02"), H("83 02"));
    EXPECT_EQ(Ask("10 FF FF 00 02 04 00 01 00 02"), H("90 02"));
    EXPECT_EQ(Bank->HoldingRegs[65535], 0xBEEF);
}

// A PDU is at most 253 bytes: what a 256-byte frame carries.
TEST_F(Dispatcher, PdusShorterThanTheirLayoutOrLongerThanAFrameCarries)
{
    struct Case {
        const char* name;
        QByteArray pdu;
        const char* reply;
    };
    // 6 bytes of head, 246 of values and one extra make 253; the second PDU has two extra and
    // makes 254. They carry different value bytes, 1 and 2, so the registers tell afterwards which
    // was carried out: 0x0101 or 0x0202.
    const QByteArray longest16 = Hex("10 00 00 00 7B F6") + QByteArray(246, char(1)) + Hex("99");
    const QByteArray tooLong16 = Hex("10 00 00 00 7B F6") + QByteArray(246, char(2)) + Hex("99 99");
    // A request too short for its layout gets 03. Extra bytes are tolerated as long as the whole
    // stays within 253 bytes.
    const Case cases[] = {
        {"a read with its function alone", Hex("03"), "83 03"},
        {"a read with 4 bytes", Hex("03 00 00 00"), "83 03"},
        {"write single with 3 bytes", Hex("06 00 01"), "86 03"},
        {"16 without byte count", Hex("10 00 00 00 01"), "90 03"},
        {"16 missing its last value byte", Hex("10 00 00 00 02 04 00 01 00"), "90 03"},
        {"16 of 123 registers with a trailing byte: 253 bytes", longest16, "10 00 00 00 7B"},
        {"the same with two: 254 bytes", tooLong16, "90 03"},
        {"a read with trailing bytes is served", Hex("03 00 C8 00 01 99"), "03 02 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.pdu.size(), 254);
        EXPECT_EQ(Spaced(Ask(c.pdu)), H(c.reply));
    }
    EXPECT_EQ(Bank->HoldingRegs[0], 0x0101) << "the 253-byte write was carried out, the 254-byte one not";
    EXPECT_EQ(Bank->HoldingRegs[122], 0x0101);
    EXPECT_EQ(Bank->HoldingRegs[123], 0);
}

TEST_F(Dispatcher, CoilPackingLeavesBitsPastTheQuantityClear)
{
    for (int a = 0; a < 20; ++a)
        Bank->Coils[100 + a] = 1;
    // Coil 103 is bit 3 of the first byte, so 100 to 107 read 1111 0111 = F7, and 108 to 110 give
    // 07 although coils 111 to 119 are set as well.
    Bank->Coils[103] = 0;
    // 11 coils from 100: 1111 0111 then 3 more ones; bits past the quantity are 0.
    EXPECT_EQ(Ask("01 00 64 00 0B"), H("01 02 F7 07"));
    // A shorter read after a longer one does not leak old ReplyData bits.
    EXPECT_EQ(Ask("01 00 64 00 02"), H("01 01 03"));
}

// A broadcast carries out a write, leaves anything else alone, and is never
// answered; the functions beyond the six count as writes only when served.
TEST_F(Dispatcher, ABroadcastCarriesOutWritesAndIsNeverAnswered)
{
    ProtocolOptions more;
    more.MoreFunctions = true;
    struct Case {
        const char* name;
        bool moreFunctions;
        bool check;
        const char* request;
        FrameOutcome outcome;
        uint16_t register5;
        uint16_t coil0;
    };
    // Function 22 masks the register: (0 AND 0000) OR 0021 leaves 0x21. The outcome Broadcast
    // means that nothing was written, BroadcastApplied that a write was carried out; a refusal
    // under the check therefore counts as Broadcast and sends no exception.
    const Case cases[] = {
        {"06 is carried out", false, false, "06 00 05 00 09", FrameOutcome::BroadcastApplied, 9, 0},
        {"16 is carried out", false, false, "10 00 05 00 01 02 00 07", FrameOutcome::BroadcastApplied, 7, 0},
        {"05 is carried out", false, false, "05 00 00 FF 00", FrameOutcome::BroadcastApplied, 0, 1},
        {"a read is left alone", false, false, "03 00 05 00 01", FrameOutcome::Broadcast, 0, 0},
        {"a write refused by the check stays undone", false, true, "06 00 05 00 09", FrameOutcome::Broadcast, 0, 0},
        {"a write of a function not served is left alone", false, false, "0F 00 00 00 01 01 01",
         FrameOutcome::Broadcast, 0, 0},
        {"15 with the functions beyond the six", true, false, "0F 00 00 00 01 01 01", FrameOutcome::BroadcastApplied, 0,
         1},
        {"22 with the functions beyond the six", true, false, "16 00 05 00 00 00 21", FrameOutcome::BroadcastApplied,
         0x21, 0},
        {"23 reads as well: left alone", true, false, "17 00 05 00 01 00 05 00 01 02 00 08", FrameOutcome::Broadcast, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cells are cleared so that what one case wrote cannot pass for the write of the
        // next.
        Bank->HoldingRegs[5] = 0;
        Bank->Coils[0] = 0;
        Host.Check = c.check;
        Options = c.moreFunctions ? &more : nullptr;
        EXPECT_EQ(Ask(Hex(c.request), true), QByteArray());
        EXPECT_EQ(Result.Outcome, c.outcome);
        EXPECT_EQ(Bank->HoldingRegs[5], c.register5);
        EXPECT_EQ(Bank->Coils[0], c.coil0);
    }
}

// 17 and 43/14 say what the context's identity says, the program's own
// without one; 17 carries the context's id byte. Texts longer than a reply
// takes are cut to 64 bytes.
TEST_F(Dispatcher, TheIdentityRepliesComeFromTheContext)
{
    ProtocolOptions more;
    more.MoreFunctions = true;
    Options = &more;
    const DeviceIdentity program = ProgramIdentity();
    const DeviceIdentity meter{"ACME", "M-3", "2.0", "meter three"};
    // 70 bytes exceed the 64 that a reply takes, so the cut shows in both replies: function 17
    // counts 64 + 2 = 66 = 0x42, and 43/14 gives the object length 0x40.
    const QByteArray long70(70, 'L');
    const DeviceIdentity tooLong{long70, "P", "V", long70};
    const auto text = [](const QByteArray& bytes) { return QByteArray(1, char(bytes.size())) + bytes; };
    struct Case {
        const char* name;
        const DeviceIdentity* identity;
        uint8_t serverId;
        const char* request;
        QByteArray reply;
    };
    // The count byte of 17 covers the id, the FF and the text: "meter three" is 11 characters, so
    // 11 + 2 = 13 = 0x0D. The stream request returns three objects, vendor, product and version,
    // numbered 0 to 2; a request with 04 returns the one object asked for.
    const Case cases[] = {
        {"17, the program's own", nullptr, 1, "11",
         Hex("11") + char(2 + program.ServerId.size()) + Hex("01 FF") + program.ServerId},
        {"17, a device of its own at 0x11", &meter, 0x11, "11", Hex("11 0D 11 FF") + "meter three"},
        {"43/14 stream, the program's own", nullptr, 1, "2B 0E 01 00",
         Hex("2B 0E 01 81 00 00 03 00") + text(program.Vendor) + Hex("01") + text(program.Product) + Hex("02") +
             text(program.Version)},
        {"43/14 stream, a device of its own", &meter, 0x11, "2B 0E 01 00",
         Hex("2B 0E 01 81 00 00 03 00 04") + "ACME" + Hex("01 03") + "M-3" + Hex("02 03") + "2.0"},
        {"43/14 its product alone", &meter, 0x11, "2B 0E 04 01", Hex("2B 0E 04 81 00 00 01 01 03") + "M-3"},
        {"17 with a text past 64 bytes", &tooLong, 2, "11", Hex("11 42 02 FF") + long70.left(64)},
        {"43/14 with a vendor past 64 bytes", &tooLong, 2, "2B 0E 04 00",
         Hex("2B 0E 04 81 00 00 01 00 40") + long70.left(64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Identity = c.identity;
        ServerId = c.serverId;
        EXPECT_EQ(Spaced(Ask(Hex(c.request))), Spaced(c.reply));
    }
}

}  // namespace
