// The protocol additions through the bus, with replies written out from
// worked examples and the bitwise CRC: the functions beyond the six,
// broadcast writes, more device addresses, and all of it off by default.
#include "modbus/BusReception.h"
#include "modbus/ProtocolOptions.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"
#include "support/RecordingLine.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Device 0 of the bus with the added functions on and broadcasts left at their default. The tests
// talk to it as address 1 without setting an address; a test that needs other options sets a whole
// new ProtocolOptions.
class Protocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        Slave.SetLink(&Line);
        ProtocolOptions options;
        options.MoreFunctions = true;
        Device().SetProtocolOptions(options);
    }
    TSlaveDevice& Device() { return Slave.Device(0); }
    // The reply to the request, "" for none.
    std::string Ask(const QByteArray& request)
    {
        // Clearing first leaves only what this request causes, so tests can ask many times on one
        // line.
        Line.Sent.clear();
        Slave.ProcessRequest(reinterpret_cast<const uint8_t*>(request.constData()), uint32_t(request.size()));
        // A second reply to one request is a failure in itself, though the first is still returned
        // for the caller's comparison.
        EXPECT_LE(Line.Sent.size(), 1u);
        return Line.Sent.empty() ? std::string() : Line.Sent[0];
    }
    // Gives the text as spaced hex pairs; the case that uses it turns them back into bytes with
    // fromHex, which skips the spaces.
    static QByteArray Text(const char* text) { return QByteArray(text).toHex(' '); }

    // Declared before the bus, which holds a pointer to it: members are destroyed in reverse
    // order, so the line outlives the bus.
    RecordingLine Line;
    TSlaveBus Slave;
};

TEST_F(Protocol, TheFunctionsBeyondTheSixAnswerAsTheProtocolLaysThemOut)
{
    // Register 4 is the one function 22 masks. Register 9 lies just before the two that function
    // 23 writes, so its ABCD in the reply shows a value that the request did not bring.
    uint16_t* holding = Device().Bank().HoldingRegs;
    holding[4] = 0x0012;
    holding[9] = 0xABCD;
    // Eleven characters; with the id byte and the run indicator they make the 13 bytes that the 0D
    // in the reply of function 17 announces.
    const QByteArray name = Text("Varnel V1.1");
    struct Case {
        const char* Name;
        QByteArray Request;
        QByteArray Reply;
    };
    // The cases run in order on one device, and the checks after the loop read what they left in
    // the bank. The refused writes of function 15 each break one rule: 9 coils need two bytes but
    // one is announced, and two coils from 65535 run past the last address.
    const Case cases[] = {
        {"07: status 0", WithCrc("01 07"), WithCrc("01 07 00")},
        {"08/00 echoes", WithCrc("01 08 00 00 12 34"), WithCrc("01 08 00 00 12 34")},
        {"08/01 is not served", WithCrc("01 08 00 01 00 00"), WithCrc("01 88 01")},
        // The longest frame, 256 bytes, is one byte more than the longest reply.
        {"08/00 echoes 251 data bytes: a 255-byte frame", WithCrc(Hex("01 08 00 00") + QByteArray(249, '\x5A')),
         WithCrc(Hex("01 08 00 00") + QByteArray(249, '\x5A'))},
        {"08/00 with 252 data bytes: no whole echo fits", WithCrc(Hex("01 08 00 00") + QByteArray(250, '\x5A')),
         WithCrc("01 88 03")},
        {"15: 10 coils from 0x13 (CD 01)", WithCrc("01 0F 00 13 00 0A 02 CD 01"), WithCrc("01 0F 00 13 00 0A")},
        {"15: quantity 0", WithCrc("01 0F 00 00 00 00 00"), WithCrc("01 8F 03")},
        {"15: a byte count that does not carry the quantity", WithCrc("01 0F 00 00 00 09 01 FF"), WithCrc("01 8F 03")},
        {"15: past 65535", WithCrc("01 0F FF FF 00 02 01 03"), WithCrc("01 8F 02")},
        {"17: id, run indicator, name", WithCrc("01 11"), WithCrc(Hex("01 11 0D 01 FF") + QByteArray::fromHex(name))},
        {"22: 0x12 AND F2 OR (25 AND NOT F2) is 0x17", WithCrc("01 16 00 04 00 F2 00 25"),
         WithCrc("01 16 00 04 00 F2 00 25")},
        {"23: writes 10..11, then reads 9..11", WithCrc("01 17 00 09 00 03 00 0A 00 02 04 11 11 22 22"),
         WithCrc("01 17 06 AB CD 11 11 22 22")},
        {"23: a byte count that is not twice the write quantity", WithCrc("01 17 00 00 00 01 00 00 00 01 03 00 00 00"),
         WithCrc("01 97 03")},
        {"43/14 basic stream from object 0", WithCrc(Hex("01 2B 0E 01 00")),
         WithCrc(Hex("01 2B 0E 01 81 00 00 03 00 06") + "Varnel" + Hex("01 06") + "Varnel" + Hex("02 03") + "1.1")},
        {"43/14 stream from an object not there starts at the first", WithCrc(Hex("01 2B 0E 01 09")),
         WithCrc(Hex("01 2B 0E 01 81 00 00 03 00 06") + "Varnel" + Hex("01 06") + "Varnel" + Hex("02 03") + "1.1")},
        {"43/14 object 2 alone", WithCrc("01 2B 0E 04 02"), WithCrc(Hex("01 2B 0E 04 81 00 00 01 02 03") + "1.1")},
        {"43/14 an object not there alone", WithCrc("01 2B 0E 04 05"), WithCrc("01 AB 02")},
        {"43/14 a code not there", WithCrc("01 2B 0E 05 00"), WithCrc("01 AB 03")},
        {"43 with another MEI type", WithCrc("01 2B 0D 01 00"), WithCrc("01 AB 01")},
        {"18 is still not served", WithCrc("01 12 00 00"), WithCrc("01 92 01")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Ask(c.Request), Spaced(c.Reply));
    }
    // The reply of function 15 repeats only start and quantity, so the coils are read from the
    // bank. CD is 1100 1101, which from its lowest bit gives 1 0 1 1 0 0 1 1; the lowest two bits
    // of 01 give the last 1 0.
    const uint16_t coils[] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};  // CD 01, bit 0 first
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Device().Bank().Coils[0x13 + i], coils[i]) << "coil " << 0x13 + i;
    // The reply of function 22 echoes the masks and not the result. 12 AND F2 is 12, 25 AND 0D is
    // 05, and together they are 17.
    EXPECT_EQ(holding[4], 0x17);
    EXPECT_EQ(holding[10], 0x1111);
}

TEST_F(Protocol, LimitsAtTheirEdges)
{
    struct Case {
        const char* Name;
        QByteArray Request;
        bool Served;
    };
    // Rounds the quantity up to whole bytes: 1968 coils take 246 and 1969 take 247. The byte count
    // matches the quantity and the coils start at 0, so a refusal comes from the quantity alone
    // and not from a malformed request or a bad address.
    const auto writeCoils = [](int quantity) {
        const int bytes = (quantity + 7) / 8;
        return WithCrc(Hex("01 0F 00 00") + QByteArray(1, char(quantity >> 8)) + QByteArray(1, char(quantity)) +
                       QByteArray(1, char(bytes)) + QByteArray(bytes, '\xFF'));
    };
    // Both blocks start at 0 and the byte count is twice the write quantity, 242 for 121
    // registers, so these cannot be the reason for a refusal. Each case puts one quantity at its
    // edge and leaves the other at 1.
    const auto readWrite = [](int reads, int writes) {
        return WithCrc(Hex("01 17 00 00") + QByteArray(1, char(reads >> 8)) + QByteArray(1, char(reads)) +
                       Hex("00 00") + QByteArray(1, char(writes >> 8)) + QByteArray(1, char(writes)) +
                       QByteArray(1, char(2 * writes)) + QByteArray(2 * writes, '\x01'));
    };
    const Case cases[] = {
        {"15 with 1968 coils", writeCoils(1968), true}, {"15 with 1969 coils", writeCoils(1969), false},
        {"23 writing 121", readWrite(1, 121), true},    {"23 writing 122", readWrite(1, 122), false},
        {"23 reading 125", readWrite(125, 1), true},    {"23 reading 126", readWrite(126, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string reply = Ask(c.Request);
        // Stops the test on a missing or short reply, as substr(3, 2) throws when the text is
        // shorter than 3 characters.
        ASSERT_GE(reply.size(), 5u);
        // Characters 3 and 4 are the function code in the spaced hex. An exception reply sets its
        // top bit, so 0F comes back as 8F and 17 as 97.
        EXPECT_EQ(reply.substr(3, 2) == "8F" || reply.substr(3, 2) == "97", !c.Served) << reply;
    }
}

// The largest replies of every read fill the reply data and not a byte more:
// 125 registers by 03, 04 and 23, 2000 bits by 01 and 02.
TEST_F(Protocol, TheLargestReadsStayInsideTheReplyData)
{
    // Both members are byte arrays, so After follows Data without padding and takes the first
    // bytes written past the end of the reply data.
    struct Guarded {
        uint8_t Data[ReplyDataSize];
        uint8_t After[16];
    } buffer;
    // A fill other than zero, since the registers and bits read here are mostly zero and an
    // overrun with zeros would not show in a zeroed guard.
    std::memset(&buffer, 0xA5, sizeof buffer);
    // 7D is 125 registers and 07D0 is 2000 bits; either way the data is 250 bytes.
    const QByteArray requests[] = {
        WithCrc("01 03 00 00 00 7D"),
        WithCrc("01 04 00 00 00 7D"),
        WithCrc("01 01 00 00 07 D0"),
        WithCrc("01 02 00 00 07 D0"),
        WithCrc("01 17 00 00 00 7D 00 00 00 01 02 12 34"),
    };
    for (const QByteArray& request : requests) {
        SCOPED_TRACE(Spaced(request));
        // Calls the dispatcher directly with the guarded buffer, which a request through the bus
        // could not do. The guard is not refilled between requests, so once overwritten it fails
        // for the later ones too.
        SlaveContext slave{Device().Tables(), Device(), buffer.Data, &Device().Protocol()};
        DispatchResult result;
        // The PDU: the frame without its device address and CRC.
        DispatchPdu(slave, Raw(request) + 1, uint32_t(request.size()) - RtuFrameOverhead, false, result);
        EXPECT_EQ(result.Outcome, FrameOutcome::Answered);
        for (const uint8_t byte : buffer.After)
            EXPECT_EQ(byte, 0xA5);
    }
    // The same largest read through the bus: address, function, byte count, 250 data bytes and the
    // CRC make 255 bytes. Each is two digits, with a space between neighbours, hence 255 * 3 - 1 =
    // 764 characters.
    EXPECT_EQ(Ask(WithCrc("01 17 00 00 00 7D 00 00 00 01 02 12 34")).size(), std::string(255 * 3 - 1, ' ').size())
        << "a whole 255-byte reply";
}

TEST_F(Protocol, BroadcastsAndMoreAddresses)
{
    struct Case {
        const char* Name;
        bool Broadcast;
        const char* MoreAddresses;
        QByteArray Request;
        QByteArray Reply;  // empty: none
        uint16_t Register5After;
    };
    // The added addresses come on top of address 1. Each reply carries the address that was asked,
    // also in an exception, where function 2A comes back as AA.
    const Case cases[] = {
        {"a broadcast write is carried out and not answered", true, "", WithCrc("00 06 00 05 00 09"), {}, 9},
        {"a broadcast 15 as well", true, "", WithCrc("00 0F 00 00 00 02 01 03"), {}, 0},
        {"a broadcast read is ignored", true, "", WithCrc("00 03 00 05 00 01"), {}, 0},
        {"with broadcasts off a write for 0 is ignored", false, "", WithCrc("00 06 00 05 00 09"), {}, 0},
        {"an added address is answered with its own", false, "5-8", WithCrc("06 03 00 05 00 01"),
         WithCrc("06 03 02 00 00"), 0},
        {"a write to an added address", false, "2, 7", WithCrc("07 06 00 05 00 04"), WithCrc("07 06 00 05 00 04"), 4},
        {"an address not added is ignored", false, "5-8", WithCrc("09 03 00 05 00 01"), {}, 0},
        {"an exception to an added address carries it", false, "5", WithCrc("05 2A"), WithCrc("05 AA 01"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Without this the 9 written by the first broadcast would still be there for the cases
        // that expect 0.
        Device().Bank().HoldingRegs[5] = 0;
        ProtocolOptions options;
        options.MoreFunctions = true;
        options.Broadcast = c.Broadcast;
        // The empty text is a valid list without addresses, so the broadcast cases pass here too.
        ASSERT_TRUE(ParseAddressList(QString::fromUtf8(c.MoreAddresses), options.MoreAddresses));
        Device().SetProtocolOptions(options);
        EXPECT_EQ(Ask(c.Request), c.Reply.isEmpty() ? std::string() : Spaced(c.Reply));
        EXPECT_EQ(Device().Bank().HoldingRegs[5], c.Register5After);
    }
    // Checked after the loop because the table only follows register 5. The data byte 03 sets
    // coils 0 and 1, and no other case writes coils.
    EXPECT_EQ(Device().Bank().Coils[0], 1) << "the broadcast 15";
}

TEST_F(Protocol, WithTheOptionsOffOnlyTheSixFunctionsAreServedAndAddress0IsIgnored)
{
    // Replaces the options that SetUp has switched on with the defaults.
    Device().SetProtocolOptions(ProtocolOptions());
    const char* requests[] = {"01 07",         "01 08 00 00 12 34",       "01 0F 00 00 00 01 01 01",
                              "01 11",         "01 16 00 04 00 F2 00 25", "01 17 00 00 00 01 00 00 00 01 02 00 00",
                              "01 2B 0E 01 00"};
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        const QByteArray frame = WithCrc(request);
        // The expected reply is built from the request: the same address, the function code with
        // its top bit set, and exception code 1. For 01 07 that is 01 87 01 and the CRC.
        const QByteArray exception =
            WithCrc(QByteArray(1, '\x01') + QByteArray(1, char(uint8_t(frame[1]) | 0x80)) + QByteArray(1, '\x01'));
        EXPECT_EQ(Ask(frame), Spaced(exception));
    }
    EXPECT_EQ(Ask(WithCrc("00 06 00 05 00 09")), "");
    EXPECT_EQ(Device().Bank().HoldingRegs[5], 0) << "no broadcast";
    // Now the frame's address equals the device's own, so a plain address comparison would let the
    // write through; it must still be ignored.
    Device().SetDeviceAddressText(QStringLiteral("0"));
    EXPECT_EQ(Ask(WithCrc("00 06 00 05 00 09")), "") << "a broadcast is never answered, whatever the field holds";
    EXPECT_EQ(Device().Bank().HoldingRegs[5], 0);
}

TEST(ProtocolOptionsText, AddressLists)
{
    struct Case {
        const char* Text;
        bool Valid;
        std::vector<uint8_t> Addresses;
    };
    // Commas and spaces both separate, spaces around the dash are allowed, and repeats collapse
    // into one ascending list: "5 - 8,2 2" gives 2, 5, 6, 7, 8. A range must ascend and stay
    // within 1 to 247; one that does not makes the whole text invalid.
    const Case cases[] = {
        {"", true, {}},
        {"2, 5-8", true, {2, 5, 6, 7, 8}},
        {" 8 - 5 ", false, {}},
        {"5 - 8,2 2", true, {2, 5, 6, 7, 8}},
        {"0x10 247", true, {16, 247}},
        {"1-247", true, {}},
        {"0", false, {}},
        {"248", false, {}},
        {"5-", false, {}},
        {"x", false, {}},
        {"2;3", false, {}},
        {"1-300", false, {}},
        {"-3", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // The 99 is in no expected list, so it shows both rules: an invalid text leaves the list
        // alone, and a valid one replaces it and does not add to it.
        std::vector<uint8_t> addresses = {99};
        EXPECT_EQ(ParseAddressList(QString::fromUtf8(c.Text), addresses), c.Valid);
        if (!c.Valid)
            EXPECT_EQ(addresses, std::vector<uint8_t>{99}) << "left as it was";
        else if (std::string(c.Text) == "1-247")
            EXPECT_EQ(addresses.size(), 247u);
        else
            EXPECT_EQ(addresses, c.Addresses);
    }
}

// Bus mode answers a complete request of the new layouts at once; without
// the additions such a frame is no request and ends at the silence.
TEST(ProtocolLayouts, BusModeTakesTheNewRequestsWhole)
{
    // Keeps each frame as text of its own, so the checks do not depend on the memory the reception
    // hands over.
    struct Target : FrameTarget {
        std::vector<std::string> Frames;
        void Dispatch(const uint8_t* frame, uint16_t length) override
        {
            Frames.push_back(Spaced(QByteArray(reinterpret_cast<const char*>(frame), length)));
        }
        void FrameAccepted() override {}
    };
    const QByteArray requests[] = {WithCrc("01 07"),
                                   WithCrc("01 11"),
                                   WithCrc("01 16 00 04 00 F2 00 25"),
                                   WithCrc("01 0F 00 13 00 0A 02 CD 01"),
                                   WithCrc("01 17 00 09 00 03 00 0A 00 02 04 11 11 22 22"),
                                   WithCrc("01 2B 0E 01 00")};
    for (const QByteArray& request : requests) {
        SCOPED_TRACE(Spaced(request));
        for (const bool more : {true, false}) {
            // A new target and reception for each run, so that neither bytes nor frames of the
            // previous one count. The target comes first because the reception is built on it and
            // must go before it.
            Target target;
            BusReception reception(target);
            reception.SetMoreFunctions(more);
            reception.Arrived(reinterpret_cast<const uint8_t*>(request.constData()), size_t(request.size()), 10000);
            EXPECT_EQ(target.Frames.size(), more ? 1u : 0u) << (more ? "at once" : "waits for the silence");
            // Polled exactly one silence after the arrival. With the additions off this delivers
            // the frame; with them on it must not deliver it a second time, which the comparison
            // with a single frame checks.
            reception.Poll(10000 + reception.Silence());
            EXPECT_EQ(target.Frames, std::vector<std::string>{Spaced(request)});
        }
    }
}

}  // namespace
