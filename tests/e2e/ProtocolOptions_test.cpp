// The protocol additions on the real main window, in both receptions: the
// functions beyond the six (07, 08/00, 15, 17, 22, 23, 43/14), broadcast
// writes and more device addresses, seen from a libmodbus master and from raw
// frames on the other end of a socat pair; and, with the additions off, the
// slave answering exactly as it did without them. The window runs in this
// process with its event loop kept going by the test thread; the master and
// the raw port wait on threads of their own.
//
// Expected frames are laid out by hand here and closed with the bitwise CRC
// of FrameHelpers.h.
#include "RawPort.h"
#include "WindowOnLinkFixture.h"
#include "app/TrafficMonitor.h"
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "serial/TSeryCommDevice.h"
#include "support/FrameHelpers.h"
#include "support/QtPrinters.h"
#include "support/WaitUntil.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Values = std::vector<uint16_t>;
constexpr int AnswerTimeoutMs = 2000;
// Where no reply is the expected outcome, the frame is first seen taken by
// the engine, which sends any reply in the same call; the line is then
// listened to this long more.
constexpr int SilenceMs = 200;
// The master's response timeout where it must get no reply: longer than a
// polled round trip (a 100 ms tick and the 11 ms gap) with room for a late tick.
constexpr int MasterSilenceTimeoutMs = 500;

enum class Reception { Polled, Bus };

void PrintTo(Reception mode, std::ostream* out)
{
    *out << (mode == Reception::Bus ? "bus mode" : "polled");
}

QByteArray Word(uint16_t value)
{
    QByteArray bytes;
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
    return bytes;
}

// 15:  device 0F start:2 quantity:2 byte-count:1 states...
QByteArray WriteCoilsRequest(uint8_t device, uint16_t start, uint16_t quantity, const QByteArray& states)
{
    QByteArray frame;
    frame.append(char(device));
    frame.append(char(0x0F));
    frame += Word(start) + Word(quantity);
    frame.append(char(states.size()));
    return WithCrc(frame + states);
}

// 23:  device 17 read-start:2 read-quantity:2 write-start:2 write-quantity:2
//      byte-count:1 values...
QByteArray ReadWriteRequest(uint16_t readStart, uint16_t readQuantity, uint16_t writeStart, uint16_t writeQuantity,
                            const Values& written)
{
    QByteArray frame = Hex("01 17");
    frame += Word(readStart) + Word(readQuantity) + Word(writeStart) + Word(writeQuantity);
    frame.append(char(2 * written.size()));
    for (const uint16_t value : written)
        frame += Word(value);
    return WithCrc(frame);
}

// One object of a 43/14 reply: id, length, text.
QByteArray DeviceIdObject(uint8_t id, const QByteArray& text)
{
    QByteArray object;
    object.append(char(id));
    object.append(char(text.size()));
    return object + text;
}

// The basic objects: vendor name, product code, revision.
const QByteArray Vendor = DeviceIdObject(0, "Varnel");
const QByteArray ProductCode = DeviceIdObject(1, "Varnel");
const QByteArray Revision = DeviceIdObject(2, "1.1");

// A 43/14 reply from device 1: 2B 0E code, conformity 81 (basic, stream and
// individual access), no more to follow (00), next object 00, the count,
// then the objects.
QByteArray DeviceIdReply(uint8_t code, const std::vector<QByteArray>& objects)
{
    QByteArray frame = Hex("01 2B 0E");
    frame.append(char(code));
    frame += Hex("81 00 00");
    frame.append(char(objects.size()));
    for (const QByteArray& object : objects)
        frame += object;
    return WithCrc(frame);
}

class ProtocolOptionsOnLink : public WindowOnLinkFixture<::testing::TestWithParam<Reception>> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(WindowOnLinkFixture::SetUp());
        // The settings file leaves bus mode off.
        if (GetParam() == Reception::Bus)
            Form->CheckBoxFastReply->click();
        ASSERT_EQ(Form->Bus.BusMode(), GetParam() == Reception::Bus);

        ProtocolOptions options;
        options.MoreFunctions = true;
        options.Broadcast = true;
        ASSERT_TRUE(ParseAddressList(QStringLiteral("5-8"), options.MoreAddresses));
        ASSERT_EQ(options.MoreAddresses, (std::vector<uint8_t>{5, 6, 7, 8}));
        Form->Device().SetProtocolOptions(options);

        QObject::connect(&Form->Bus, &TSlaveBus::FrameHandled, &Form->Bus,
                         [this](const HandledFrame& frame) { Handled.push_back(frame); });
        QObject::connect(&Form->Bus, &TSlaveBus::ReplySent, &Form->Bus, [this] { ++RepliesSent; });

        QString error;
        ASSERT_TRUE(Port.Open(Pair.MasterPath(), &error)) << error.toStdString();
    }

    // Sends a whole request (CRC included) and returns what came back, read
    // until as many bytes as `expected` holds came, or the timeout.
    QByteArray Exchange(const QByteArray& request, const QByteArray& expected)
    {
        RawPort* port = &Port;
        const QByteArray reply =
            Await([port, request, expected] { return port->Exchange(request, expected, AnswerTimeoutMs); });
        EXPECT_TRUE(ListsShown(Form->Bus));
        return reply;
    }

    // Sends a request that must get no reply: the engine takes it with the
    // given outcome, sends nothing, and nothing comes over the line.
    void ExpectUnanswered(const QByteArray& request, FrameOutcome outcome)
    {
        Handled.clear();
        const int sentBefore = RepliesSent;
        Port.Discard();
        ASSERT_TRUE(Port.Write(request));
        ASSERT_TRUE(WaitUntil([this] { return !Handled.empty(); }, AnswerTimeoutMs)) << "the frame was not taken";
        EXPECT_EQ(Spaced(Handled.front().Bytes), Spaced(request));
        EXPECT_EQ(int(Handled.front().Outcome), int(outcome));
        EXPECT_EQ(RepliesSent, sentBefore);
        RawPort* port = &Port;
        EXPECT_EQ(Spaced(Await([port] { return port->Listen(SilenceMs); })), "");
    }

    RawPort Port;
    std::vector<HandledFrame> Handled;
    int RepliesSent = 0;
};

// 1968 coils, the most one request carries (7 + 246 + 2 = 255 bytes), from
// coil 100 to 2067: every one lands in the table, the listed rows show
// theirs, and the neighbours on either side stay as they were.
TEST_P(ProtocolOptionsOnLink, WriteMultipleCoilsTakes1968)
{
    Import(1, "coil,state\n100,0\n1000,1\n2067,0\n");
    ASSERT_EQ(ValueColumn(Form->List1), (QStringList{"0", "1", "0"}));
    Form->Coils[99] = 1;
    Form->Coils[2068] = 1;
    // Every 7th coil on: coil 100 (0) and 2067 (1967 = 7 x 281) on, coil 1000
    // (900 = 7 x 128 + 4) off.
    Values states(1968);
    for (size_t i = 0; i < states.size(); ++i)
        states[i] = i % 7 == 0 ? 1 : 0;

    const MasterResult write = OnMaster([&states](ModbusMaster& m) { return m.WriteCoils(100, states); });
    EXPECT_TRUE(write.Ok()) << ::testing::PrintToString(write);
    EXPECT_EQ(Values(Form->Coils + 100, Form->Coils + 2068), states);
    EXPECT_EQ(Form->Coils[99], 1);
    EXPECT_EQ(Form->Coils[2068], 1);
    EXPECT_EQ(ValueColumn(Form->List1), (QStringList{"1", "0", "1"}));
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadCoils(100, 1968); }).Values, states);

    // One more does not fit a request; libmodbus refuses it before sending.
    const MasterResult tooMany = OnMaster([](ModbusMaster& m) { return m.WriteCoils(3000, Values(1969, 1)); });
    EXPECT_EQ(tooMany.Rc, -1);
    EXPECT_EQ(tooMany.Errno, EMBMDATA) << modbus_strerror(tooMany.Errno);
    EXPECT_EQ(Form->Coils[3000], 0);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The limits of 15 as raw frames, each carrying its byte count of FF, so a
// refused write that was carried out anyway would show as coils switched on.
// Quantity first (03), then the range (02), then the listed rows (02).
TEST_P(ProtocolOptionsOnLink, WriteMultipleCoilsRefusesWhatDoesNotFit)
{
    Import(1, "coil,state\n100,0\n");
    struct Case {
        const char* name;
        uint16_t start;
        uint16_t quantity;
        int byteCount;
        bool addressCheck;
        const char* reply;  // without its CRC
    };
    const Case cases[] = {
        {"1969 coils in 247 bytes (a 256-byte request)", 3000, 1969, 247, false, "01 8F 03"},
        {"no coils and no bytes", 3000, 0, 0, false, "01 8F 03"},
        {"10 coils in 1 byte", 3000, 10, 1, false, "01 8F 03"},
        {"8 coils in 2 bytes", 3000, 8, 2, false, "01 8F 03"},
        {"10 coils from 65530, past the last", 65530, 10, 2, false, "01 8F 02"},
        {"the last 8 coils", 65528, 8, 1, false, "01 0F FF F8 00 08"},
        {"a listed and an unlisted coil, address check on", 100, 2, 1, true, "01 8F 02"},
        {"the listed coil, address check on", 100, 1, 1, true, "01 0F 00 64 00 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form->CheckBoxRegAddr->setChecked(c.addressCheck);
        const QByteArray request = WriteCoilsRequest(1, c.start, c.quantity, QByteArray(c.byteCount, char(0xFF)));
        const QByteArray expected = WithCrc(c.reply);
        EXPECT_EQ(Spaced(Exchange(request, expected)), Spaced(expected));
        const bool written = uint8_t(expected[1]) == 0x0F;
        const int end = std::min(int(c.start) + int(c.quantity), TableSize);
        for (int address = c.start; address < end; ++address)
            ASSERT_EQ(Form->Coils[address], written ? 1 : 0) << "coil " << address;
    }
    EXPECT_EQ(ValueColumn(Form->List1), QStringList{"1"});
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// 22: (value AND and-mask) OR (or-mask AND NOT and-mask), into the table and
// the listed row; the reply echoes the request.
TEST_P(ProtocolOptionsOnLink, MaskWriteRegisterCombinesTheMasks)
{
    Import(3, "address,value\n4,0\n");
    struct Case {
        const char* name;
        uint16_t before;
        uint16_t andMask;
        uint16_t orMask;
        uint16_t after;
        const char* shown;
    };
    const Case cases[] = {
        // 0012 AND 00F2 = 0012; 0025 AND FF0D = 0005; 0012 OR 0005 = 0017.
        {"the worked example", 0x0012, 0x00F2, 0x0025, 0x0017, "23"},
        {"AND mask 0 puts the OR mask in", 0xFFFF, 0x0000, 0x1234, 0x1234, "4660"},
        {"AND mask FFFF keeps the value", 0xABCD, 0xFFFF, 0x1234, 0xABCD, "43981"},
        {"clears bits 4 to 7", 0x00FF, 0xFF0F, 0x0000, 0x000F, "15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form->HoldingRegs[4] = c.before;
        const MasterResult result =
            OnMaster([&c](ModbusMaster& m) { return m.MaskWriteRegister(4, c.andMask, c.orMask); });
        EXPECT_TRUE(result.Ok()) << ::testing::PrintToString(result);
        EXPECT_EQ(Form->HoldingRegs[4], c.after);
        EXPECT_EQ(ValueColumn(Form->List3), QStringList{QString::fromLatin1(c.shown)});
    }

    Form->HoldingRegs[4] = 0x0012;
    const QByteArray echo = WithCrc("01 16 00 04 00 F2 00 25");
    EXPECT_EQ(Spaced(Exchange(echo, echo)), Spaced(echo));
    EXPECT_EQ(Form->HoldingRegs[4], 0x0017);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// 23: the write comes first, so a read over the written range returns the
// new values; the rows show the write.
TEST_P(ProtocolOptionsOnLink, WriteAndReadRegistersReadsWhatItWrote)
{
    Import(3, "address,value\n20,7\n21,0\n22,0\n23,0\n");
    Form->HoldingRegs[19] = 0x0019;
    Form->HoldingRegs[24] = 0x0024;
    const MasterResult result = OnMaster([](ModbusMaster& m) {
        return m.WriteAndReadRegisters(21, {0x1111, 0x2222, 0x3333}, 19, 6);
    });
    EXPECT_TRUE(result.Ok()) << ::testing::PrintToString(result);
    EXPECT_EQ(result.Values, (Values{0x0019, 7, 0x1111, 0x2222, 0x3333, 0x0024}));
    EXPECT_EQ(ValueColumn(Form->List3), (QStringList{"7", "4369", "8738", "13107"}));

    // Raw: read 2 from 10, write 5A5A to 11; reply 17, 4 bytes, 0102 5A5A.
    Form->HoldingRegs[10] = 0x0102;
    const QByteArray expected = WithCrc("01 17 04 01 02 5A 5A");
    EXPECT_EQ(Spaced(Exchange(ReadWriteRequest(10, 2, 11, 1, {0x5A5A}), expected)), Spaced(expected));
    EXPECT_EQ(Form->HoldingRegs[11], 0x5A5A);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// 23 at its limits: 121 written and 125 read in one request (11 + 242 + 2 =
// 255 bytes) is served; one more of either is refused, by libmodbus before
// sending and by the slave when sent raw (03; 122 written take 257 bytes, a
// request longer than any frame, which is refused for that length first). A
// range past the last address is 02. Nothing refused is written.
TEST_P(ProtocolOptionsOnLink, WriteAndReadRegistersLimits)
{
    Values written(121);
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = uint16_t(0x100 + i);
    for (int address = 1121; address < 1125; ++address)
        Form->HoldingRegs[address] = uint16_t(address);
    const MasterResult most =
        OnMaster([&written](ModbusMaster& m) { return m.WriteAndReadRegisters(1000, written, 1000, 125); });
    EXPECT_TRUE(most.Ok()) << ::testing::PrintToString(most);
    Values expected = written;
    expected.insert(expected.end(), {1121, 1122, 1123, 1124});
    EXPECT_EQ(most.Values, expected);

    const MasterResult writesTooMany =
        OnMaster([](ModbusMaster& m) { return m.WriteAndReadRegisters(2000, Values(122, 1), 2000, 1); });
    EXPECT_EQ(writesTooMany.Errno, EMBMDATA) << ::testing::PrintToString(writesTooMany);
    const MasterResult readsTooMany =
        OnMaster([](ModbusMaster& m) { return m.WriteAndReadRegisters(2000, {1}, 2000, 126); });
    EXPECT_EQ(readsTooMany.Errno, EMBMDATA) << ::testing::PrintToString(readsTooMany);

    struct Case {
        const char* name;
        QByteArray request;
        uint16_t writeStart;
        const char* reply;
    };
    const QByteArray countTooSmall = Hex("01 17 0B B8 00 01 0B B8 00 02 02 5A 5A");
    const Case cases[] = {
        {"122 written (a 257-byte request)", ReadWriteRequest(2000, 1, 2000, 122, Values(122, 0x5A5A)), 2000, "01 97 03"},
        {"126 read", ReadWriteRequest(2000, 126, 2000, 1, {0x5A5A}), 2000, "01 97 03"},
        {"none read", ReadWriteRequest(2000, 0, 2000, 1, {0x5A5A}), 2000, "01 97 03"},
        {"none written", ReadWriteRequest(2000, 1, 2000, 0, {}), 2000, "01 97 03"},
        {"2 written in a byte count of 2", WithCrc(countTooSmall), 3000, "01 97 03"},
        {"written from 65535, past the last", ReadWriteRequest(2000, 1, 65535, 2, {0x5A5A, 0x5A5A}), 65535, "01 97 02"},
        {"read from 65535, past the last", ReadWriteRequest(65535, 2, 2000, 1, {0x5A5A}), 2000, "01 97 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray reply = WithCrc(c.reply);
        EXPECT_EQ(Spaced(Exchange(c.request, reply)), Spaced(reply));
        EXPECT_EQ(Form->HoldingRegs[c.writeStart], 0);
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// 17: the byte count, the device address as the server id, run indicator
// FF, then "Varnel V1.1"; the id follows the address field.
TEST_P(ProtocolOptionsOnLink, ReportServerIdNamesTheProgram)
{
    for (const int device : {1, 7}) {
        SCOPED_TRACE(device);
        Form->EditAddr->setText(QString::number(device));
        Master->SetSlave(device);
        const MasterResult result = OnMaster([](ModbusMaster& m) { return m.ReportSlaveId(); });
        EXPECT_EQ(result.Rc, 13) << ::testing::PrintToString(result);
        QByteArray expected;
        expected.append(char(device));
        expected.append(char(0xFF));
        expected += "Varnel V1.1";
        EXPECT_EQ(Spaced(result.Bytes), Spaced(expected));
    }
    Form->EditAddr->setText(QStringLiteral("1"));
    const QByteArray reply = WithCrc(Hex("01 11 0D 01 FF") + "Varnel V1.1");
    EXPECT_EQ(Spaced(Exchange(WithCrc("01 11"), reply)), Spaced(reply));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// 08 echoes sub-function 00 and refuses the others; 07 reports status 0.
TEST_P(ProtocolOptionsOnLink, DiagnosticsEchoAndExceptionStatus)
{
    struct Case {
        const char* name;
        const char* request;  // without their CRCs
        const char* reply;
    };
    const Case cases[] = {
        {"08/00 echoes its data", "01 08 00 00 12 34", "01 08 00 00 12 34"},
        {"08/00 echoes A5 37", "01 08 00 00 A5 37", "01 08 00 00 A5 37"},
        {"08/01 restart communications", "01 08 00 01 00 00", "01 88 01"},
        {"08/0A clear counters", "01 08 00 0A 00 00", "01 88 01"},
        {"07 read exception status", "01 07", "01 07 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray reply = WithCrc(c.reply);
        EXPECT_EQ(Spaced(Exchange(WithCrc(c.request), reply)), Spaced(reply));
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// 43/14 read device identification: the three basic objects by stream
// (codes 1 to 3, from the object asked for; an object not there starts the
// stream at 0) or one by one (code 4).
TEST_P(ProtocolOptionsOnLink, ReadDeviceIdentification)
{
    struct Case {
        const char* name;
        const char* request;  // without its CRC
        QByteArray reply;
    };
    const Case cases[] = {
        {"basic stream from object 0", "01 2B 0E 01 00", DeviceIdReply(1, {Vendor, ProductCode, Revision})},
        {"basic stream from object 1", "01 2B 0E 01 01", DeviceIdReply(1, {ProductCode, Revision})},
        {"basic stream from object 9, not there", "01 2B 0E 01 09", DeviceIdReply(1, {Vendor, ProductCode, Revision})},
        {"regular stream gives the basic objects", "01 2B 0E 02 00", DeviceIdReply(2, {Vendor, ProductCode, Revision})},
        {"extended stream gives the basic objects", "01 2B 0E 03 00", DeviceIdReply(3, {Vendor, ProductCode, Revision})},
        {"object 2 alone", "01 2B 0E 04 02", DeviceIdReply(4, {Revision})},
        {"object 0 alone", "01 2B 0E 04 00", DeviceIdReply(4, {Vendor})},
        {"object 3 alone, not there", "01 2B 0E 04 03", WithCrc("01 AB 02")},
        {"code 5", "01 2B 0E 05 00", WithCrc("01 AB 03")},
        {"code 0", "01 2B 0E 00 00", WithCrc("01 AB 03")},
        {"MEI 0D instead of 0E", "01 2B 0D 01 00", WithCrc("01 AB 01")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Spaced(Exchange(WithCrc(c.request), c.reply)), Spaced(c.reply));
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A write for address 0 is carried out and not answered; anything else for
// address 0 is ignored.
TEST_P(ProtocolOptionsOnLink, BroadcastWritesAreCarriedOutUnanswered)
{
    Import(3, "address,value\n5,0\n");
    Form->HoldingRegs[4] = 0x0012;
    struct Case {
        const char* name;
        const char* request;  // without its CRC
        FrameOutcome outcome;
    };
    const Case cases[] = {
        {"05 coil 30 on", "00 05 00 1E FF 00", FrameOutcome::BroadcastApplied},
        {"06 register 5 = 42", "00 06 00 05 00 2A", FrameOutcome::BroadcastApplied},
        // Coils 10 to 19 from CD 01: 1011 0011 then 1 0, lowest bit first.
        {"15 coils 10 to 19", "00 0F 00 0A 00 0A 02 CD 01", FrameOutcome::BroadcastApplied},
        {"16 registers 40 and 41", "00 10 00 28 00 02 04 00 0A 01 02", FrameOutcome::BroadcastApplied},
        {"22 register 4 masked", "00 16 00 04 00 F2 00 25", FrameOutcome::BroadcastApplied},
        {"03 read", "00 03 00 05 00 01", FrameOutcome::Broadcast},
        {"01 read", "00 01 00 0A 00 0A", FrameOutcome::Broadcast},
        {"17 report server id", "00 11", FrameOutcome::Broadcast},
        {"08/00 echo", "00 08 00 00 12 34", FrameOutcome::Broadcast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectUnanswered(WithCrc(c.request), c.outcome);
    }
    EXPECT_EQ(Form->Coils[30], 1);
    EXPECT_EQ(Form->HoldingRegs[5], 42);
    EXPECT_EQ(ValueColumn(Form->List3), QStringList{"42"});
    EXPECT_EQ(Values(Form->Coils + 10, Form->Coils + 20), (Values{1, 0, 1, 1, 0, 0, 1, 1, 1, 0}));
    EXPECT_EQ(Form->HoldingRegs[40], 10);
    EXPECT_EQ(Form->HoldingRegs[41], 258);
    EXPECT_EQ(Form->HoldingRegs[4], 0x0017);

    // The device goes on answering its own address.
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(5, 1); }).Values, Values{42});
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// Added addresses 5 to 8 are answered from the same tables, each reply
// carrying its request's address; 9 is not one of them.
TEST_P(ProtocolOptionsOnLink, AddedAddressesAreAnsweredWithTheirOwn)
{
    Form->HoldingRegs[0] = 0x1234;
    Master->SetSlave(6);
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(0, 1); }).Values, Values{0x1234});
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegister(1, 0x0606); }).Ok());
    EXPECT_EQ(Form->HoldingRegs[1], 0x0606);
    Master->SetSlave(1);
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(1, 1); }).Values, Values{0x0606});

    struct Case {
        const char* request;  // without their CRCs
        const char* reply;
    };
    const Case cases[] = {
        {"05 03 00 00 00 01", "05 03 02 12 34"},
        {"08 03 00 00 00 01", "08 03 02 12 34"},
        {"07 06 00 02 00 2A", "07 06 00 02 00 2A"},
        {"06 16 00 02 00 0F 00 10", "06 16 00 02 00 0F 00 10"},
        {"08 2B 0E 07 00", "08 AB 03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const QByteArray reply = WithCrc(c.reply);
        EXPECT_EQ(Spaced(Exchange(WithCrc(c.request), reply)), Spaced(reply));
    }
    // 002A AND 000F OR (0010 AND FFF0) = 000A OR 0010.
    EXPECT_EQ(Form->HoldingRegs[2], 0x001A);

    Master->SetSlave(9);
    Master->SetResponseTimeout(MasterSilenceTimeoutMs);
    const MasterResult other = OnMaster([](ModbusMaster& m) { return m.ReadHolding(0, 1); });
    EXPECT_EQ(other.Errno, ETIMEDOUT) << ::testing::PrintToString(other);
    ExpectUnanswered(WithCrc("09 03 00 00 00 01"), FrameOutcome::OtherDevice);
    ExpectUnanswered(WithCrc("04 06 00 03 00 01"), FrameOutcome::OtherDevice);
    EXPECT_EQ(Form->HoldingRegs[3], 0);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// With the additions off every new function gets exception 01 and writes
// nothing, address 0 and the added addresses are ignored, and a frame for 0
// is never answered, whatever the address field holds.
TEST_P(ProtocolOptionsOnLink, WithTheOptionsOffTheSlaveAnswersAsBefore)
{
    Form->Device().SetProtocolOptions(ProtocolOptions());
    Form->HoldingRegs[4] = 0x0012;
    struct Case {
        const char* name;
        const char* request;  // without their CRCs
        const char* reply;
    };
    const Case cases[] = {
        {"07 read exception status", "01 07", "01 87 01"},
        {"08/00 echo", "01 08 00 00 12 34", "01 88 01"},
        {"15 write coils 10 to 12", "01 0F 00 0A 00 03 01 07", "01 8F 01"},
        {"17 report server id", "01 11", "01 91 01"},
        {"22 mask write register 4", "01 16 00 04 00 F2 00 25", "01 96 01"},
        {"23 write register 4, read it", "01 17 00 04 00 01 00 04 00 01 02 00 07", "01 97 01"},
        {"43/14 read device identification", "01 2B 0E 01 00", "01 AB 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray reply = WithCrc(c.reply);
        EXPECT_EQ(Spaced(Exchange(WithCrc(c.request), reply)), Spaced(reply));
    }
    EXPECT_EQ(Values(Form->Coils + 10, Form->Coils + 13), Values(3, 0));
    EXPECT_EQ(Form->HoldingRegs[4], 0x0012);

    ExpectUnanswered(WithCrc("00 06 00 05 00 2A"), FrameOutcome::Broadcast);
    ExpectUnanswered(WithCrc("00 0F 00 0A 00 03 01 07"), FrameOutcome::Broadcast);
    EXPECT_EQ(Form->HoldingRegs[5], 0);
    EXPECT_EQ(Values(Form->Coils + 10, Form->Coils + 13), Values(3, 0));
    ExpectUnanswered(WithCrc("06 03 00 04 00 01"), FrameOutcome::OtherDevice);
    ExpectUnanswered(WithCrc("05 06 00 05 00 2A"), FrameOutcome::OtherDevice);
    EXPECT_EQ(Form->HoldingRegs[5], 0);

    // A broadcast is never answered, also with the field at 0; and 0 is no
    // device address, so nothing else is answered either.
    Form->EditAddr->setText(QStringLiteral("0"));
    ExpectUnanswered(WithCrc("00 03 00 04 00 01"), FrameOutcome::Broadcast);
    ExpectUnanswered(WithCrc("00 06 00 05 00 2A"), FrameOutcome::Broadcast);
    ExpectUnanswered(WithCrc("01 03 00 04 00 01"), FrameOutcome::OtherDevice);
    EXPECT_EQ(Form->HoldingRegs[5], 0);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The traffic monitor names the new functions with their fields.
TEST_P(ProtocolOptionsOnLink, TheTrafficMonitorNamesTheNewFunctions)
{
    QTest::mouseClick(Form->ButtonMonitor, Qt::LeftButton);
    ASSERT_TRUE(Form->Monitor);
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteCoils(10, {1, 0, 1}); }).Ok());
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.ReportSlaveId(); }).Ok());
    const std::vector<std::string> expected = {
        "RX device 1, function 0F, start 10, quantity 3: answered",
        "TX device 1, function 0F, start 10, quantity 3",
        "RX device 1, function 11: answered",
        "TX device 1, function 11, 13 data bytes",
    };
    std::vector<std::string> listed;
    const auto read = [&] {
        Form->Monitor->Flush();
        listed.clear();
        TrafficLog* log = Form->Monitor->Log();
        for (int row = 0; row < log->rowCount(); ++row)
            listed.push_back(log->index(row, TrafficLog::DirectionColumn).data().toString().toStdString() + " " +
                             log->index(row, TrafficLog::SummaryColumn).data().toString().toStdString());
        return listed.size() >= expected.size();
    };
    EXPECT_TRUE(WaitUntil(read, AnswerTimeoutMs));
    EXPECT_EQ(listed, expected);
    TrafficLog* log = Form->Monitor->Log();
    ASSERT_GE(log->rowCount(), 1);
    EXPECT_EQ(log->index(0, TrafficLog::BytesColumn).data().toString().toStdString(),
              Spaced(WithCrc("01 0F 00 0A 00 03 01 05")));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Polled, ProtocolOptionsOnLink, ::testing::Values(Reception::Polled));
INSTANTIATE_TEST_SUITE_P(Bus, ProtocolOptionsOnLink, ::testing::Values(Reception::Bus));

}  // namespace
