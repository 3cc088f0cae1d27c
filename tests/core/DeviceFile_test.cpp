// Device files: devices written and read back are the same devices, in
// version 1 and version 2 texts; every kind of refusal names its place and
// reason; a bus's devices become a file's description and a description
// becomes the bus's devices again, cells no row lists included.
#include "registers/DeviceFile.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"
#include "support/QtPrinters.h"
#include "support/RecordingLine.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

namespace {

constexpr int CoilList = TSlaveDevice::Coils;
constexpr int DiscreteList = TSlaveDevice::DiscreteInputs;
constexpr int HoldingList = TSlaveDevice::HoldingRegisters;
constexpr int InputList = TSlaveDevice::InputRegisters;

// The version 1 keys of a device with something other than the start value
// in every one of them.
DeviceDescription Version1Device()
{
    DeviceDescription device;
    device.DeviceAddress = 17;
    device.AddressCheck = true;
    device.Protocol.MoreFunctions = true;
    device.Protocol.Broadcast = true;
    device.MoreAddressesText = QStringLiteral("2, 5-8");
    device.Protocol.MoreAddresses = {2, 5, 6, 7, 8};
    FaultSettings& f = device.Faults;
    f.NoReply = {true, FaultRule::Rate::EveryNth, 3, 50, {3, 16}};
    f.Delay = {true, FaultRule::Rate::Percent, 2, 25, {}};
    f.DelayMs = 250;
    f.DelayRandom = true;
    f.DelayMinMs = 10;
    f.DelayMaxMs = 60000;
    f.Exception = {false, FaultRule::Rate::Every, 7, 0, {1, 2, 255}};
    f.ExceptionCode = 0x0B;
    f.Corrupt = {true, FaultRule::Rate::Every, 2, 100, {}};
    f.CorruptHow = Corruption::ChangedByte;
    f.CutBytes = 256;
    f.ChangedByteAt = 255;
    f.Split = {true, FaultRule::Rate::EveryNth, 10000, 50, {6}};
    f.SplitGapMs = 0;
    f.SplitAt = 3;
    device.Rows[CoilList] = {{0, 1}, {65535, 0}, {7, 1}};
    device.Rows[DiscreteList] = {{1, 1}};
    device.Rows[HoldingList] = {{10, 1234}, {0, 0}, {65535, 65535}};
    device.Rows[InputList] = {};
    return device;
}

// The same device as a version 1 file holds it, written by hand.
const char* const Version1Text = R"({"format": "varnel-device", "version": 1, "busMode": true,
  "deviceAddress": 17, "addressCheck": true, "moreFunctions": true, "broadcast": true, "moreAddresses": "2, 5-8",
  "faults": {
    "noReply": {"on": true, "rate": "everyNth", "nth": 3, "percent": 50, "functions": [3, 16]},
    "delay": {"on": true, "rate": "percent", "nth": 2, "percent": 25, "functions": [],
              "ms": 250, "random": true, "minMs": 10, "maxMs": 60000},
    "exception": {"on": false, "rate": "every", "nth": 7, "percent": 0, "functions": [1, 2, 255], "code": 11},
    "corrupt": {"on": true, "rate": "every", "nth": 2, "percent": 100, "functions": [],
                "how": "changedByte", "cutBytes": 256, "changedByteAt": 255},
    "split": {"on": true, "rate": "everyNth", "nth": 10000, "percent": 50, "functions": [6], "gapMs": 0, "at": 3}
  },
  "coils": [{"address": 0, "value": 1}, {"address": 65535, "value": 0}, {"address": 7, "value": 1}],
  "discreteInputs": [{"address": 1, "value": 1}],
  "holdingRegisters": [{"address": 10, "value": 1234}, {"address": 0, "value": 0}, {"address": 65535, "value": 65535}],
  "inputRegisters": []})";

// Every key of version 2 set: the version 1 device with a name, an identity
// and cells; a device at its start values; and one at 247 with empty
// identity texts but a vendor of the longest length.
BusDescription EverythingSet()
{
    BusDescription bus;
    bus.BusMode = true;
    DeviceDescription meter = Version1Device();
    meter.Name = QStringLiteral("meter \"1\" – Zähler");
    meter.Identity = {"ACME", "M-3", "2.0", "meter three"};
    meter.Cells[CoilList] = {{3, {1}}};
    meter.Cells[DiscreteList] = {{65534, {1}}};
    meter.Cells[HoldingList] = {{11, {555}}, {300, {4321}}};
    meter.Cells[InputList] = {{0, {65535}}};
    meter.Faults.Seed = 4294967295u;
    meter.Faults.Close = {true, FaultRule::Rate::Percent, 4, 30, {3}};
    meter.Faults.CloseAt = CloseWhen::BeforeReply;
    DeviceDescription last;
    last.DeviceAddress = 247;
    last.Identity = {QByteArray(64, 'V'), "", "", ""};
    bus.Devices = {meter, DeviceDescription(), last};
    return bus;
}

void ExpectSameRule(const FaultRule& a, const FaultRule& b)
{
    EXPECT_EQ(a.On, b.On);
    EXPECT_EQ(a.How, b.How);
    EXPECT_EQ(a.Nth, b.Nth);
    EXPECT_EQ(a.Percent, b.Percent);
    EXPECT_EQ(a.Functions, b.Functions);
}

void ExpectSameDevice(const DeviceDescription& a, const DeviceDescription& b)
{
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.DeviceAddress, b.DeviceAddress);
    EXPECT_EQ(a.AddressCheck, b.AddressCheck);
    EXPECT_EQ(a.Protocol.MoreFunctions, b.Protocol.MoreFunctions);
    EXPECT_EQ(a.Protocol.Broadcast, b.Protocol.Broadcast);
    EXPECT_EQ(a.Protocol.MoreAddresses, b.Protocol.MoreAddresses);
    EXPECT_EQ(a.MoreAddressesText, b.MoreAddressesText);
    EXPECT_EQ(a.Identity.Vendor.toStdString(), b.Identity.Vendor.toStdString());
    EXPECT_EQ(a.Identity.Product.toStdString(), b.Identity.Product.toStdString());
    EXPECT_EQ(a.Identity.Version.toStdString(), b.Identity.Version.toStdString());
    EXPECT_EQ(a.Identity.ServerId.toStdString(), b.Identity.ServerId.toStdString());
    const FaultSettings& f = a.Faults;
    const FaultSettings& g = b.Faults;
    ExpectSameRule(f.NoReply, g.NoReply);
    ExpectSameRule(f.Delay, g.Delay);
    ExpectSameRule(f.Exception, g.Exception);
    ExpectSameRule(f.Corrupt, g.Corrupt);
    ExpectSameRule(f.Split, g.Split);
    ExpectSameRule(f.Close, g.Close);
    EXPECT_EQ(f.CloseAt, g.CloseAt);
    EXPECT_EQ(f.DelayMs, g.DelayMs);
    EXPECT_EQ(f.DelayRandom, g.DelayRandom);
    EXPECT_EQ(f.DelayMinMs, g.DelayMinMs);
    EXPECT_EQ(f.DelayMaxMs, g.DelayMaxMs);
    EXPECT_EQ(f.ExceptionCode, g.ExceptionCode);
    EXPECT_EQ(f.CorruptHow, g.CorruptHow);
    EXPECT_EQ(f.CutBytes, g.CutBytes);
    EXPECT_EQ(f.ChangedByteAt, g.ChangedByteAt);
    EXPECT_EQ(f.SplitGapMs, g.SplitGapMs);
    EXPECT_EQ(f.SplitAt, g.SplitAt);
    EXPECT_EQ(f.Seed, g.Seed);
    for (int table = 0; table < DeviceTables; ++table) {
        EXPECT_EQ(a.Rows[table], b.Rows[table]) << DeviceListName(table).toStdString();
        EXPECT_EQ(a.Cells[table], b.Cells[table]) << "cells of " << DeviceListName(table).toStdString();
    }
}

void ExpectSameBus(const BusDescription& a, const BusDescription& b)
{
    EXPECT_EQ(a.BusMode, b.BusMode);
    EXPECT_EQ(a.GatewayException, b.GatewayException);
    ASSERT_EQ(a.Devices.size(), b.Devices.size());
    for (size_t i = 0; i < a.Devices.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "device " << i + 1);
        ExpectSameDevice(a.Devices[i], b.Devices[i]);
    }
}

// A version 1 text with the given keys.
QByteArray Minimal(const QByteArray& more = QByteArray())
{
    return "{\"format\": \"varnel-device\", \"version\": 1" + (more.isEmpty() ? QByteArray() : ", " + more) + "}";
}

// A version 2 text with the given devices (each an object's text) and keys.
QByteArray Version2(const std::vector<QByteArray>& devices, const QByteArray& more = QByteArray())
{
    QByteArray text = "{\"format\": \"varnel-device\", \"version\": 2, \"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i)
        text += (i == 0 ? "" : ", ") + devices[i];
    return text + "]" + (more.isEmpty() ? QByteArray() : ", " + more) + "}";
}

// The same of version 3, where runs may stand for cells and rows.
QByteArray Version3(const QByteArray& device)
{
    return "{\"format\": \"varnel-device\", \"version\": 3, \"devices\": [" + device + "]}";
}

// The refusal of a text the reader must refuse; a failure, and none, when it
// accepts the text.
std::optional<EDeviceFile> Refusal(const QByteArray& text)
{
    try {
        ParseDeviceFile(text);
    } catch (const EDeviceFile& refused) {
        return refused;
    }
    ADD_FAILURE() << "accepted";
    return std::nullopt;
}

void ExpectStableText(const BusDescription& bus)
{
    const QByteArray text = DeviceFileText(bus);
    BusDescription again;
    ASSERT_NO_THROW(again = ParseDeviceFile(text)) << text.toStdString();
    ExpectSameBus(again, bus);
    EXPECT_EQ(DeviceFileText(again).toStdString(), text.toStdString());
}

TEST(DeviceFile, Version2DevicesWrittenAndReadBackAreTheSameDevices)
{
    const BusDescription written = EverythingSet();
    ExpectStableText(written);

    // Through a file, replaced whole.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("device.json"));
    ASSERT_NO_THROW(WriteDeviceFile(path, BusDescription()));
    ASSERT_NO_THROW(WriteDeviceFile(path, written));
    ExpectSameBus(ReadDeviceFile(path), written);
}

// The connection closed is written only where it is not as at start, and
// the gateway's exception only when on, so that a line that never uses them
// saves as it did.
TEST(DeviceFile, TheConnectionClosedAndTheGatewayExceptionAreWrittenOnlyOnceSet)
{
    EXPECT_FALSE(DeviceFileText(BusDescription()).contains("\"close\"")) << "a file without it stays as it was";
    BusDescription bus;
    bus.Devices[0].Faults.CloseAt = CloseWhen::BeforeReply;
    EXPECT_TRUE(DeviceFileText(bus).contains(R"("close": {"on": false, "rate": "every", "nth": 2, "percent": 50, )"
                                             R"("functions": [], "when": "beforeReply"})"))
        << DeviceFileText(bus).toStdString();
    ExpectStableText(bus);
    bus.GatewayException = true;
    EXPECT_TRUE(DeviceFileText(bus).contains("\n  \"gatewayException\": true,\n")) << DeviceFileText(bus).toStdString();
    ExpectStableText(bus);
    EXPECT_FALSE(DeviceFileText(BusDescription()).contains("gatewayException"));
    EXPECT_TRUE(ParseDeviceFile(Minimal(R"("gatewayException": true)")).GatewayException);
    const DeviceDescription read =
        ParseDeviceFile(Minimal(R"("faults": {"close": {"on": true, "rate": "everyNth", "nth": 3}})")).Devices.at(0);
    EXPECT_TRUE(read.Faults.Close.On);
    EXPECT_EQ(read.Faults.Close.Nth, 3);
    EXPECT_EQ(read.Faults.CloseAt, CloseWhen::AfterReply) << "behind the reply unless asked";
}

// A version 1 file is one device, and is written again as version 3 with
// nothing lost.
TEST(DeviceFile, AVersion1FileIsReadAsOneDeviceAndWrittenAsVersion3)
{
    BusDescription read;
    ASSERT_NO_THROW(read = ParseDeviceFile(Version1Text));
    BusDescription expected;
    expected.BusMode = true;
    expected.Devices = {Version1Device()};
    ExpectSameBus(read, expected);
    const QByteArray text = DeviceFileText(read);
    EXPECT_TRUE(text.contains("\"version\": 3")) << text.toStdString();
    ExpectStableText(read);
}

TEST(DeviceFile, KeysLeftOutHaveTheirValuesAtStart)
{
    for (const QByteArray& text :
         {Minimal(), QByteArray(R"({"format": "varnel-device", "version": 2})"), Version2({"{}"})}) {
        SCOPED_TRACE(text.toStdString());
        BusDescription read;
        ASSERT_NO_THROW(read = ParseDeviceFile(text));
        ExpectSameBus(read, BusDescription());
        ASSERT_EQ(read.Devices.size(), 1u);
        EXPECT_EQ(read.Devices[0].DeviceAddress, 1);
        EXPECT_TRUE(read.Devices[0].Identity == ProgramIdentity());
        EXPECT_FALSE(read.BusModeGiven) << "a headless run takes bus mode then";
        EXPECT_FALSE(read.Devices[0].Faults.Seed) << "the injector's own seed is used";
    }
    EXPECT_TRUE(ParseDeviceFile(Minimal(R"("busMode": false)")).BusModeGiven);
    // A rule given in part keeps the start values of the rest.
    const DeviceDescription partly =
        ParseDeviceFile(Minimal(R"("faults": {"delay": {"on": true, "ms": 40}})")).Devices.at(0);
    EXPECT_TRUE(partly.Faults.Delay.On);
    EXPECT_EQ(partly.Faults.Delay.How, FaultRule::Rate::Every);
    EXPECT_EQ(partly.Faults.DelayMs, 40);
    EXPECT_EQ(partly.Faults.DelayMaxMs, FaultSettings().DelayMaxMs);
    EXPECT_FALSE(partly.Faults.NoReply.On);
    // An identity given in part keeps the program's other texts.
    const DeviceDescription named = ParseDeviceFile(Version2({R"({"identity": {"product": "M-3"}})"})).Devices.at(0);
    EXPECT_EQ(named.Identity.Product.toStdString(), "M-3");
    EXPECT_EQ(named.Identity.Vendor.toStdString(), ProgramIdentity().Vendor.toStdString());
    // A byte-order mark before the text, as some editors write it.
    EXPECT_NO_THROW(ParseDeviceFile("\xEF\xBB\xBF" + Minimal()));
}

// 247 devices, one at every device address, is a full line.
TEST(DeviceFile, AFileHoldsADeviceAtEveryAddress)
{
    std::vector<QByteArray> devices;
    for (int address = 1; address <= 247; ++address)
        devices.push_back("{\"deviceAddress\": " + QByteArray::number(address) + "}");
    BusDescription read;
    ASSERT_NO_THROW(read = ParseDeviceFile(Version2(devices)));
    ASSERT_EQ(read.Devices.size(), 247u);
    EXPECT_EQ(read.Devices[246].DeviceAddress, 247);
}

// Every kind of refusal, with the place it names and its reason.
TEST(DeviceFile, RefusedFilesNameThePlaceAndTheReason)
{
    struct Case {
        const char* Name;
        QByteArray Text;
        const char* Place;
        const char* Reason;
    };
    const QByteArray meter17 = R"({"deviceAddress": 17})";
    const std::vector<QByteArray> tooMany(248, "{}");
    const Case cases[] = {
        {"not JSON", "{\"format\": \"varnel-device\",\n \"version\": 1,\n oops}", "line 3, column 3", "not JSON: "},
        {"empty file", "", "line 1, column 1", "not JSON: "},
        {"a list, not an object", "[1, 2]", "the whole file", "must be one JSON object in braces"},
        {"no format", R"({"version": 1})", "key \"format\"", "is missing"},
        {"another format", R"({"format": "csv", "version": 1})", "key \"format\"", "is \"csv\", not \"varnel-device\""},
        {"no version", R"({"format": "varnel-device"})", "key \"version\"", "is missing"},
        {"a newer version", R"({"format": "varnel-device", "version": 4})", "key \"version\"",
         "4 is not a version this program reads (1 to 3)"},
        {"version as text", R"({"format": "varnel-device", "version": "1"})", "key \"version\"",
         "\"1\" is not a version this program reads (1 to 3)"},
        {"unknown key", Minimal(R"("busmode": true)"), "key \"busmode\", line 1, column 43",
         "is not a key of a device file"},
        {"a close at no time", Minimal(R"("faults": {"close": {"when": "later"}})"), "key \"faults.close.when\"",
         "must be one of \"beforeReply\", \"afterReply\""},
        {"unknown fault", Minimal(R"("faults": {"slow": {}})"), "key \"faults.slow\", line 1, column 54",
         "is not a key of a device file"},
        {"unknown key in a rule", Minimal(R"("faults": {"split": {"gap": 5}})"),
         "key \"faults.split.gap\", line 1, column 64", "is not a key of a device file"},
        {"a switch as a number", Minimal(R"("busMode": 1)"), "key \"busMode\"", "must be true or false"},
        {"device address 248", Minimal(R"("deviceAddress": 248)"), "key \"deviceAddress\"", "248 is outside 1 to 247"},
        {"device address 0", Minimal(R"("deviceAddress": 0)"), "key \"deviceAddress\"", "0 is outside 1 to 247"},
        {"device address -1", Minimal(R"("deviceAddress": -1)"), "key \"deviceAddress\"", "-1 is outside 1 to 247"},
        {"device address 1.5", Minimal(R"("deviceAddress": 1.5)"), "key \"deviceAddress\"", "1.5 is not a whole number"},
        {"device address as text", Minimal(R"("deviceAddress": "17")"), "key \"deviceAddress\"", "must be a whole number"},
        {"more addresses not a list", Minimal(R"("moreAddresses": "2, 300")"), "key \"moreAddresses\"",
         "\"2, 300\" is not a list of addresses 1 to 247"},
        {"rate unknown", Minimal(R"("faults": {"noReply": {"rate": "often"}})"), "key \"faults.noReply.rate\"",
         "must be one of \"every\", \"everyNth\", \"percent\""},
        {"nth 0", Minimal(R"("faults": {"noReply": {"nth": 0}})"), "key \"faults.noReply.nth\"",
         "0 is outside 1 to 10000"},
        {"percent 101", Minimal(R"("faults": {"delay": {"percent": 101}})"), "key \"faults.delay.percent\"",
         "101 is outside 0 to 100"},
        {"delay past a minute", Minimal(R"("faults": {"delay": {"ms": 60001}})"), "key \"faults.delay.ms\"",
         "60001 is outside 0 to 60000"},
        {"function 0", Minimal(R"("faults": {"exception": {"functions": [3, 0]}})"),
         "key \"faults.exception.functions\", item 2", "0 is outside 1 to 255"},
        {"exception code 0", Minimal(R"("faults": {"exception": {"code": 0}})"), "key \"faults.exception.code\"",
         "0 is outside 1 to 255"},
        {"corruption unknown", Minimal(R"("faults": {"corrupt": {"how": "garbled"}})"), "key \"faults.corrupt.how\"",
         "must be one of \"badCrc\", \"otherDevice\", \"cutShort\", \"changedByte\""},
        {"split at 256", Minimal(R"("faults": {"split": {"at": 256}})"), "key \"faults.split.at\"",
         "256 is outside 0 to 255"},
        // A random delay is drawn from minMs up to maxMs; one left out has its
        // value at start (100 and 1000 ms).
        {"a delay's least above its most", Minimal(R"("faults": {"delay": {"random": true, "minMs": 800, "maxMs": 200}})"),
         "key \"faults.delay\"", "minMs 800 is above maxMs 200"},
        {"a delay's least above the most left out", Minimal(R"("faults": {"delay": {"minMs": 2000}})"),
         "key \"faults.delay\"", "minMs 2000 is above maxMs 1000 (not given)"},
        {"a delay's most below the least left out", Minimal(R"("faults": {"delay": {"maxMs": 50}})"),
         "key \"faults.delay\"", "minMs 100 (not given) is above maxMs 50"},
        {"seed past 32 bits", Minimal(R"("faults": {"seed": 4294967296})"), "key \"faults.seed\"",
         "4294967296 is outside 0 to 4294967295"},
        {"seed -1", Minimal(R"("faults": {"seed": -1})"), "key \"faults.seed\"", "-1 is outside 0 to 4294967295"},
        {"seed 1.5", Minimal(R"("faults": {"seed": 1.5})"), "key \"faults.seed\"", "1.5 is not a whole number"},
        {"seed as text", Minimal(R"("faults": {"seed": "7"})"), "key \"faults.seed\"", "must be a whole number"},
        {"a list as an object", Minimal(R"("coils": {})"), "key \"coils\"", "must be a list in brackets"},
        {"a row as a pair", Minimal(R"("coils": [[0, 1]])"), "coils row 1", "must be an object such as"},
        {"a row without a value", Minimal(R"("holdingRegisters": [{"address": 1, "value": 2}, {"address": 3}])"),
         "holdingRegisters row 2", "has no \"value\""},
        {"a row without an address", Minimal(R"("inputRegisters": [{"value": 2}])"), "inputRegisters row 1",
         "has no \"address\""},
        {"an unknown key in a row", Minimal(R"("coils": [{"address": 1, "value": 1, "note": "x"}])"),
         "coils row 1, key \"note\", line 1, column 80", "is not a key of a device file"},
        {"address 65536", Minimal(R"("holdingRegisters": [{"address": 65536, "value": 0}])"),
         "holdingRegisters row 1, address", "65536 is outside 0 to 65535"},
        {"address -1", Minimal(R"("coils": [{"address": -1, "value": 0}])"), "coils row 1, address",
         "-1 is outside 0 to 65535"},
        {"address as hex text", Minimal(R"("coils": [{"address": "0x10", "value": 0}])"), "coils row 1, address",
         "must be a whole number"},
        {"coil value 2", Minimal(R"("coils": [{"address": 0, "value": 2}])"), "coils row 1, value", "2 is not 0 or 1"},
        {"discrete input value -1", Minimal(R"("discreteInputs": [{"address": 0, "value": -1}])"),
         "discreteInputs row 1, value", "-1 is not 0 or 1"},
        {"register value 65536", Minimal(R"("inputRegisters": [{"address": 0, "value": 65536}])"),
         "inputRegisters row 1, value", "65536 is outside 0 to 65535"},
        {"register value -1", Minimal(R"("holdingRegisters": [{"address": 0, "value": -1}])"),
         "holdingRegisters row 1, value", "-1 is outside 0 to 65535"},
        {"register value 0.5", Minimal(R"("holdingRegisters": [{"address": 0, "value": 0.5}])"),
         "holdingRegisters row 1, value", "0.5 is not a whole number"},
        {"an address listed twice",
         Minimal(R"("coils": [{"address": 5, "value": 1}, {"address": 6, "value": 1}, {"address": 5, "value": 0}])"),
         "coils row 3", "address 5 is listed again (first in row 1)"},

        // The keys of version 2 are not those of version 1, and the other way round.
        {"a name in version 1", Minimal(R"("name": "meter")"), "key \"name\", line 1, column 43",
         "is not a key of a device file"},
        {"cells in version 1", Minimal(R"("cells": {})"), "key \"cells\", line 1, column 43",
         "is not a key of a device file"},
        {"devices in version 1", Minimal(R"("devices": [])"), "key \"devices\", line 1, column 43",
         "is not a key of a device file"},
        {"a device's key at the top of version 2", Version2({"{}"}, R"("deviceAddress": 5)"),
         "key \"deviceAddress\", line 1, column 60", "is not a key of a device file"},

        // The devices of version 2.
        {"no device listed", Version2({}), "key \"devices\"", "lists no device"},
        {"248 devices", Version2(tooMany), "key \"devices\"", "lists 248 devices; a line takes at most 247"},
        {"a device that is no object", Version2({"17"}), "devices[1]", "must be an object in braces"},
        {"two devices left at address 1", Version2({"{}", "{}"}), "devices[2]",
         "address 1 is answered by devices[1] already"},
        {"two devices at 17", Version2({meter17, R"({"deviceAddress": 3})", meter17}), "devices[3]",
         "address 17 is answered by devices[1] already"},
        {"an added address that is another device's address",
         Version2({meter17, R"({"deviceAddress": 20, "moreAddresses": "16-18"})"}), "devices[2]",
         "address 17 is answered by devices[1] already"},
        {"an address that is another device's added address",
         Version2({R"({"deviceAddress": 17, "moreAddresses": "20, 21"})", R"({"deviceAddress": 21})"}), "devices[2]",
         "address 21 is answered by devices[1] already"},
        {"a device's key misspelt", Version2({R"({"deviceAdress": 17})"}),
         "devices[1], key \"deviceAdress\", line 1, column 56", "is not a key of a device file"},
        {"a name that is no text", Version2({R"({"name": 3})"}), "devices[1], key \"name\"", "must be a text in quotes"},
        {"a row of the second device", Version2({meter17, R"({"coils": [{"address": 0, "value": 2}]})"}),
         "devices[2], coils row 1, value", "2 is not 0 or 1"},
        {"a row of a device whose name holds a placeholder",
         Version2({R"({"name": "pump %1", "coils": [{"address": 0, "value": 2}]})"}),
         "devices[1] (\"pump %1\"), coils row 1, value", "2 is not 0 or 1"},
        {"an identity text of 66 bytes in 33 letters",
         Version2({"{\"identity\": {\"vendor\": \"" + QString(33, QChar(0xFC)).toUtf8() + "\"}}"}),
         "devices[1], key \"identity.vendor\"", "is 66 bytes long; at most 64 fit a reply"},
        // Half of a surrogate pair is no character: UTF-8 would carry another.
        {"a name with half a surrogate pair", Version2({R"({"name": "a\ud800b"})"}), "devices[1], key \"name\"",
         "\"a\\uD800b\" holds half of a surrogate pair, which is no character"},
        {"an identity text with half a surrogate pair", Version2({R"({"identity": {"vendor": "\udc00"}})"}),
         "devices[1], key \"identity.vendor\"", "\"\\uDC00\" holds half of a surrogate pair, which is no character"},
        {"an identity key unknown", Version2({R"({"identity": {"serial": "1"}})"}),
         "devices[1], key \"identity.serial\", line 1, column 69", "is not a key of a device file"},

        // Cells.
        {"cells as a list", Version2({R"({"cells": []})"}), "devices[1], key \"cells\"", "must be an object in braces"},
        {"cells of a table unknown", Version2({R"({"cells": {"registers": []}})"}),
         "devices[1], key \"cells.registers\", line 1, column 66", "is not a key of a device file"},
        {"a cell a row lists", Version2({R"({"holdingRegisters": [{"address": 9, "value": 1}, {"address": 10, "value": 1}],
                       "cells": {"holdingRegisters": [{"address": 10, "value": 2}]}})"}),
         "devices[1], cells.holdingRegisters row 1", "address 10 is listed in holdingRegisters row 2"},
        {"a cell twice",
         Version2({R"({"cells": {"inputRegisters": [{"address": 5, "value": 1}, {"address": 5, "value": 2}]}})"}),
         "devices[1], cells.inputRegisters row 2", "address 5 is listed again (first in row 1)"},
        {"a coil cell of 2", Version2({R"({"cells": {"coils": [{"address": 3, "value": 2}]}})"}),
         "devices[1], cells.coils row 1, value", "2 is not 0 or 1"},
        {"a register cell of 65536", Version2({R"({"cells": {"holdingRegisters": [{"address": 3, "value": 65536}]}})"}),
         "devices[1], cells.holdingRegisters row 1, value", "65536 is outside 0 to 65535"},
        {"a cell at 65536", Version2({R"({"cells": {"discreteInputs": [{"address": 65536, "value": 1}]}})"}),
         "devices[1], cells.discreteInputs row 1, address", "65536 is outside 0 to 65535"},

        // Runs, from version 3 on.
        {"a version between two", R"({"format": "varnel-device", "version": 2.5})", "key \"version\"",
         "2.5 is not a version this program reads (1 to 3)"},
        {"a run in version 2", Version2({R"({"cells": {"holdingRegisters": [{"address": 0, "hex": "0001"}]}})"}),
         "devices[1], cells.holdingRegisters row 1", "has no \"value\""},
        {"a run in version 2 beside a value",
         Version2({R"({"cells": {"holdingRegisters": [{"address": 0, "value": 1, "hex": "0001"}]}})"}),
         "devices[1], cells.holdingRegisters row 1, key \"hex\", line 1, column 114", "is not a key of a device file"},
        {"a digit that is not hexadecimal",
         Version3(R"({"cells": {"holdingRegisters": [{"address": 0, "hex": "00010g02"}]}})"),
         "devices[1], cells.holdingRegisters row 1, hex", "character 6 is not a hexadecimal digit"},
        {"a register of three digits",
         Version3(R"({"cells": {"inputRegisters": [{"address": 0, "hex": "00010002003"}]}})"),
         "devices[1], cells.inputRegisters row 1, hex", "holds 11 digits; a register takes 4"},
        {"an empty run", Version3(R"({"cells": {"coils": [{"address": 0, "bits": ""}]}})"),
         "devices[1], cells.coils row 1, bits", "holds no cell"},
        {"a run as a number", Version3(R"({"cells": {"holdingRegisters": [{"address": 0, "hex": 1234}]}})"),
         "devices[1], cells.holdingRegisters row 1, hex", "must be a text in quotes"},
        {"a bit that is 2", Version3(R"({"cells": {"discreteInputs": [{"address": 0, "bits": "0121"}]}})"),
         "devices[1], cells.discreteInputs row 1, bits", "character 3 is not 0 or 1"},
        {"registers past 65535",
         Version3(R"({"cells": {"holdingRegisters": [{"address": 65534, "hex": "000100020003"}]}})"),
         "devices[1], cells.holdingRegisters row 1, hex", "runs past 65535: 3 cells from address 65534"},
        {"bits past 65535", Version3(R"({"discreteInputs": [{"address": 65535, "bits": "11"}]})"),
         "devices[1], discreteInputs row 1, bits", "runs past 65535: 2 cells from address 65535"},
        {"hex for coils", Version3(R"({"coils": [{"address": 0, "hex": "0001"}]})"), "devices[1], coils row 1, hex",
         "a list of bits gives a run as \"bits\""},
        {"bits for registers", Version3(R"({"cells": {"holdingRegisters": [{"address": 0, "bits": "1"}]}})"),
         "devices[1], cells.holdingRegisters row 1, bits", "a list of registers gives a run as \"hex\""},
        {"a run with a value", Version3(R"({"cells": {"inputRegisters": [{"address": 0, "hex": "0001", "value": 1}]}})"),
         "devices[1], cells.inputRegisters row 1", "gives both \"value\" and \"hex\""},
        {"a run with a form", Version3(R"({"holdingRegisters": [{"address": 0, "type": "u32", "hex": "00010002"}]})"),
         "devices[1], holdingRegisters row 1, type", "a run holds plain cells, without a form"},
        {"a run with a key unknown", Version3(R"({"cells": {"coils": [{"address": 0, "bits": "1", "count": 1}]}})"),
         "devices[1], cells.coils row 1, key \"count\", line 1, column 104", "is not a key of a device file"},
        {"a run over a typed row", Version3(R"({"holdingRegisters": [{"address": 10, "type": "f32", "value": 1.5}],
                      "cells": {"holdingRegisters": [{"address": 8, "hex": "0001000200030004"}]}})"),
         "devices[1], cells.holdingRegisters row 1", "address 10 is listed in holdingRegisters row 1"},
        {"a run over a run of rows",
         Version3(
             R"({"coils": [{"address": 100, "bits": "1111"}], "cells": {"coils": [{"address": 90, "bits": "00000000001"}]}})"),
         "devices[1], cells.coils row 1", "address 100 is listed in coils row 1"},
        {"a run over another run",
         Version3(R"({"cells": {"holdingRegisters": [{"address": 0, "hex": "00010002"}, {"address": 1, "hex": "0003"}]}})"),
         "devices[1], cells.holdingRegisters row 2", "address 1 is listed again (first in row 1)"},
        {"a cell inside a run",
         Version3(R"({"cells": {"coils": [{"address": 0, "bits": "111"}, {"address": 2, "value": 1}]}})"),
         "devices[1], cells.coils row 2", "address 2 is listed again (first in row 1)"},
        {"a run of rows over a row",
         Version3(R"({"inputRegisters": [{"address": 5, "value": 1}, {"address": 3, "hex": "000100020003"}]})"),
         "devices[1], inputRegisters row 2", "address 5 is listed again (first in row 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (const std::optional<EDeviceFile> refused = Refusal(c.Text)) {
            EXPECT_EQ(refused->Place.toStdString(), c.Place);
            EXPECT_TRUE(refused->Reason.startsWith(QString::fromUtf8(c.Reason))) << refused->Reason.toStdString();
            EXPECT_EQ(refused->Message, refused->Place + QStringLiteral(": ") + refused->Reason);
        }
    }
}

// A key given twice in one object is refused wherever the object is, with
// its key path and its line and column and those of the first: the JSON
// document would keep one of the two without a word.
TEST(DeviceFile, AKeyGivenTwiceIsRefusedWithItsPlace)
{
    struct Case {
        const char* Name;
        QByteArray Text;
        const char* Place;
        const char* First;
    };
    const Case cases[] = {
        {"the top level: another format hidden behind the right one",
         R"({"format": "other", "format": "varnel-device", "version": 2})", "key \"format\", line 1, column 21",
         "line 1, column 2"},
        {"the top level of version 1: a second list drops the first",
         "{\"format\": \"varnel-device\", \"version\": 1,\n \"holdingRegisters\": [{\"address\": 1, \"value\": 2}],\n "
         "\"holdingRegisters\": []}",
         "key \"holdingRegisters\", line 3, column 2", "line 2, column 2"},
        {"a device",
         "{\"format\": \"varnel-device\", \"version\": 2, \"devices\": [{},\n  {\"deviceAddress\": 2, "
         "\"holdingRegisters\": [], \"holdingRegisters\": []}]}",
         "devices[2], key \"holdingRegisters\", line 2, column 48", "line 2, column 24"},
        {"the faults", R"({"format": "varnel-device", "version": 1, "faults": {"delay": {}, "delay": {"on": true}}})",
         "key \"faults.delay\", line 1, column 67", "line 1, column 54"},
        {"a fault rule",
         "{\"format\": \"varnel-device\", \"version\": 1, \"faults\": {\"delay\": {\"ms\": 5,\n \"ms\": 6}}}",
         "key \"faults.delay.ms\", line 2, column 2", "line 1, column 64"},
        {"the identity",
         R"({"format": "varnel-device", "version": 2, "devices": [{"identity": {"vendor": "A", "vendor": "B"}}]})",
         "devices[1], key \"identity.vendor\", line 1, column 84", "line 1, column 69"},
        {"the cells", R"({"format": "varnel-device", "version": 2, "devices": [{"cells": {"coils": [], "coils": []}}]})",
         "devices[1], key \"cells.coils\", line 1, column 79", "line 1, column 66"},
        {"a cell",
         R"({"format": "varnel-device", "version": 2, "devices": [{"cells": {"coils": [{"address": 1, "value": 1, "value": 0}]}}]})",
         "devices[1], key \"cells.coils[1].value\", line 1, column 103", "line 1, column 91"},
        {"a row",
         "{\"format\": \"varnel-device\", \"version\": 1, \"coils\": [{\"address\": 1, \"value\": 1},\n  {\"address\": 2, "
         "\"address\": 3, \"value\": 1}]}",
         "key \"coils[2].address\", line 2, column 18", "line 2, column 4"},
        {"the same key spelt with an escape",
         R"({"format": "varnel-device", "version": 1, "busMode": true, "bus\u004Dode": false})",
         "key \"busMode\", line 1, column 60", "line 1, column 43"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (const std::optional<EDeviceFile> refused = Refusal(c.Text)) {
            EXPECT_EQ(refused->Place.toStdString(), c.Place);
            EXPECT_EQ(refused->Reason, QStringLiteral("is given twice in one object (first at %1)").arg(c.First));
        }
    }
    // The same key in two objects is no duplicate, nor a key that differs
    // in case.
    EXPECT_NO_THROW(ParseDeviceFile(Version2({R"({"deviceAddress": 1, "coils": [{"address": 1, "value": 1}]})",
                                              R"({"deviceAddress": 2, "coils": [{"address": 1, "value": 1}]})"})));
    EXPECT_THROW(ParseDeviceFile(Minimal(R"("busMode": true, "busmode": true)")), EDeviceFile);  // unknown, not twice
}

// Text from the file is shown in a message as one line of bounded length:
// control characters as visible escapes, a long value cut with its length.
// A line the file smuggles into a message cannot pass for the headless run's
// ready line, nor drive the terminal.
TEST(DeviceFile, TextFromTheFileIsQuotedInMessages)
{
    const QByteArray longValue(100000, 'a');
    struct Case {
        const char* Name;
        QByteArray Text;
        QString Message;
    };
    const Case cases[] = {
        {"a line break in the added addresses", Minimal(R"("moreAddresses": "2\r\nlistening on /dev/fake")"),
         QStringLiteral("key \"moreAddresses\": \"2\\r\\nlistening on /dev/fake\" is not a list of addresses 1 to 247 "
                        "such as \"2, 5-8\"")},
        {"a terminal escape in the format", R"({"format": "\u001B[2Jvarnel", "version": 1})",
         QStringLiteral("key \"format\": is \"\\x1B[2Jvarnel\", not \"varnel-device\"")},
        {"a version given as a long text", R"({"format": "varnel-device", "version": ")" + longValue + "\"}",
         QStringLiteral("key \"version\": \"%1…\" (100000 characters) is not a version this program reads (1 to 3)")
             .arg(QString(60, u'a'))},
        {"a version given as a long list",
         R"({"format": "varnel-device", "version": [)" + QByteArray("1,").repeated(40) + "1]}",
         QStringLiteral("key \"version\": %1… (83 characters) is not a version this program reads (1 to 3)")
             .arg(QStringLiteral("[") + QStringLiteral("1,").repeated(29) + u'1')},
        // A text from the file that holds %1 or %2 is shown as it is, never
        // filled in with what the message says after it.
        {"added addresses holding %1 and %2", Minimal(R"("moreAddresses": "%1-%2")"),
         QStringLiteral("key \"moreAddresses\": \"%1-%2\" is not a list of addresses 1 to 247 such as \"2, 5-8\"")},
        {"a version given as a text holding %2", R"({"format": "varnel-device", "version": "%2"})",
         QStringLiteral("key \"version\": \"%2\" is not a version this program reads (1 to 3)")},
        {"an unknown key with a line break", Minimal(R"("bus\nMode": true)"),
         QStringLiteral("key \"bus\\nMode\", line 1, column 43: is not a key of a device file")},
        {"an unknown key in a row with an escape",
         Minimal(R"("coils": [{"address": 1, "value": 1, "\u001B]0;x\u0007": 1}])"),
         QStringLiteral("coils row 1, key \"\\x1B]0;x\\x07\", line 1, column 80: is not a key of a device file")},
        {"a long unknown key", Minimal("\"" + longValue + "\": 1"),
         QStringLiteral("key \"%1…\" (100000 characters), line 1, column 43: is not a key of a device file")
             .arg(QString(60, u'a'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (const std::optional<EDeviceFile> refused = Refusal(c.Text)) {
            EXPECT_EQ(refused->Message.toStdString(), c.Message.toStdString());
        }
    }
}

// An address in two lists, or listed in one and a cell of another, is no conflict.
TEST(DeviceFile, TheSameAddressInTwoTablesIsNoConflict)
{
    const DeviceDescription device = ParseDeviceFile(Version2({R"({"coils": [{"address": 5, "value": 1}],
        "discreteInputs": [{"address": 5, "value": 1}], "holdingRegisters": [{"address": 5, "value": 9}],
        "cells": {"inputRegisters": [{"address": 5, "value": 7}], "coils": [{"address": 6, "value": 1}]}})"}))
                                         .Devices.at(0);
    EXPECT_EQ(device.Rows[CoilList].size(), 1u);
    EXPECT_EQ(device.Rows[HoldingList], (std::vector<DeviceRow>{{5, 9}}));
    EXPECT_EQ(device.Cells[InputList], (std::vector<CellRun>{{5, {7}}}));
    EXPECT_EQ(device.Cells[CoilList], (std::vector<CellRun>{{6, {1}}}));
}

// The file is named with what is wrong: where it cannot be read at all, and
// where its text is refused. A named pipe is refused without waiting for a
// writer.
TEST(DeviceFile, AFileThatCannotBeReadOrIsRefusedIsNamed)
{
    QTemporaryDir dir;
    const QString pipe = dir.filePath(QStringLiteral("pipe.json"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString bad = dir.filePath(QStringLiteral("bad.json"));
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Minimal(R"("coils": [{"address": 0, "value": 3}])"));
    file.close();
    struct Case {
        QString Path;
        QString Message;
    };
    const Case cases[] = {
        {dir.filePath(QStringLiteral("missing.json")),
         QStringLiteral("Cannot load %1: No such file or directory").arg(dir.filePath(QStringLiteral("missing.json")))},
        {dir.path(), QStringLiteral("Cannot load %1: it is not a regular file but a folder").arg(dir.path())},
        {pipe, QStringLiteral("Cannot load %1: it is not a regular file but a named pipe").arg(pipe)},
        {bad, QStringLiteral("Cannot load %1: coils row 1, value: 3 is not 0 or 1").arg(bad)},
        // A name with a line break in it stays on the message's one line.
        {dir.filePath(QStringLiteral("x\nlistening on .json")),
         QStringLiteral("Cannot load %1/x\\nlistening on .json: No such file or directory").arg(dir.path())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path.toStdString());
        try {
            ReadDeviceFile(c.Path);
            ADD_FAILURE() << "read";
        } catch (const EDeviceFile& refused) {
            EXPECT_EQ(refused.Message, c.Message);
            EXPECT_EQ(refused.File, c.Path);
        }
    }
}

TEST(DeviceFile, ASaveThatFailsNamesTheFileAndLeavesAnOldFileAsItWas)
{
    QTemporaryDir dir;
    const QString missingFolder = dir.filePath(QStringLiteral("no/such/folder/device.json"));
    try {
        WriteDeviceFile(missingFolder, EverythingSet());
        ADD_FAILURE() << "written";
    } catch (const EDeviceFile& failed) {
        EXPECT_EQ(failed.File, missingFolder);
        EXPECT_TRUE(failed.Message.startsWith(QStringLiteral("Cannot save %1: ").arg(missingFolder)))
            << failed.Message.toStdString();
        EXPECT_FALSE(failed.Reason.isEmpty());
    }
    // A folder that takes no new file: the old one stays whole. Root may
    // write anywhere, so the folder is taken away by a plain file in its place.
    const QString old = dir.filePath(QStringLiteral("device.json"));
    ASSERT_NO_THROW(WriteDeviceFile(old, BusDescription()));
    const QString folderIsAFile = dir.filePath(QStringLiteral("device.json/inner.json"));
    EXPECT_THROW(WriteDeviceFile(folderIsAFile, EverythingSet()), EDeviceFile);
    ExpectSameBus(ReadDeviceFile(old), BusDescription());
}

// A device's rows become a description with their cells' values, a cell no
// row lists goes beside them, and a description built into a device serves
// those values, every other cell 0.
TEST(DeviceLoad, RowsAndCellsGoToTheDescriptionAndComeBack)
{
    TSlaveDevice device;
    RegisterRowTable& holding = device.RowTable(TSlaveDevice::HoldingRegisters);
    holding.AppendImported(QStringLiteral("0x000A"), QStringLiteral("1234"));
    holding.AppendImported(QStringLiteral("3"), QStringLiteral("7"));
    device.Rows(TSlaveDevice::HoldingRegisters).AppendRow(QStringLiteral("$20"), QStringLiteral("5"));  // typed
    device.Bank().HoldingRegs[0x20] = 99;  // a master's write the typed row shows
    device.Bank().HoldingRegs[11] = 555;   // a master's write no row shows
    device.RowTable(TSlaveDevice::Coils).AppendImported(QStringLiteral("65535"), QStringLiteral("1"));
    device.RowTable(TSlaveDevice::InputRegisters).AppendImported(QStringLiteral("0"), QStringLiteral("-1"));
    device.SetDeviceAddressText(QStringLiteral(" 0x11"));
    device.SetAddressCheck(true);
    device.SetName(QStringLiteral("meter"));
    device.SetIdentity({"ACME", "M-3", "2.0", "meter three"});
    ProtocolOptions options;
    options.MoreAddresses = {5, 6};
    device.SetProtocolOptions(options, QStringLiteral(" 5-6 "));

    const DeviceDescription described = DescribeDevice(device);
    EXPECT_EQ(described.Name, QStringLiteral("meter"));
    EXPECT_EQ(described.DeviceAddress, 17);
    EXPECT_TRUE(described.AddressCheck);
    EXPECT_EQ(described.MoreAddressesText, QStringLiteral("5-6"));
    EXPECT_EQ(described.Identity.ServerId.toStdString(), "meter three");
    EXPECT_EQ(described.Rows[HoldingList], (std::vector<DeviceRow>{{10, 1234}, {3, 7}, {32, 99}}));
    EXPECT_EQ(described.Rows[CoilList], (std::vector<DeviceRow>{{65535, 1}}));
    EXPECT_TRUE(described.Rows[DiscreteList].empty());
    EXPECT_EQ(described.Rows[InputList], (std::vector<DeviceRow>{{0, 65535}}));
    EXPECT_EQ(described.Cells[HoldingList], (std::vector<CellRun>{{11, {555}}}));
    for (const int table : {CoilList, DiscreteList, InputList})
        EXPECT_TRUE(described.Cells[table].empty()) << table;

    const std::unique_ptr<TSlaveDevice> built = BuildDevice(described);
    EXPECT_EQ(built->DeviceAddressText(), QStringLiteral("17"));
    EXPECT_TRUE(built->AddressCheckOn());
    const TKeyValueRows& rows = built->Rows(TSlaveDevice::HoldingRegisters);
    ASSERT_EQ(rows.RowCount(), 3);
    EXPECT_EQ(rows.Cell(TKeyValueRows::KeyColumn, 1), QStringLiteral("0x000A"));
    EXPECT_EQ(rows.Cell(TKeyValueRows::ValueColumn, 1), QStringLiteral("1234"));
    EXPECT_EQ(rows.Cell(TKeyValueRows::KeyColumn, 3), QStringLiteral("0x0020"));
    EXPECT_EQ(rows.Cell(TKeyValueRows::ValueColumn, 3), QStringLiteral("99"));
    EXPECT_EQ(built->ImportedRows[TSlaveDevice::HoldingRegisters], 3);
    EXPECT_EQ(built->Bank().HoldingRegs[11], 555);
    EXPECT_EQ(built->Bank().HoldingRegs[12], 0);
    ExpectSameDevice(DescribeDevice(*built), described);
}

// A value a master wrote where no row looks is kept by the file and comes
// back as a cell: no row is made for it, and the address check does not
// count it as listed.
TEST(DeviceLoad, ACellNoRowListsIsKeptWithoutARow)
{
    RecordingLine line;
    TSlaveBus bus;
    bus.SetLink(&line);
    bus.Device(0).RowTable(TSlaveDevice::HoldingRegisters).AppendImported(QStringLiteral("10"), QStringLiteral("5"));
    const QByteArray write = WithCrc("01 06 01 2C 10 E1");  // register 300 := 4321
    bus.ProcessRequest(Raw(write), uint32_t(write.size()));
    ASSERT_EQ(line.Sent, std::vector<std::string>{Spaced(write)});

    const BusDescription described = DescribeBus(bus);
    ASSERT_EQ(described.Devices.size(), 1u);
    EXPECT_EQ(described.Devices[0].Rows[HoldingList], (std::vector<DeviceRow>{{10, 5}}));
    EXPECT_EQ(described.Devices[0].Cells[HoldingList], (std::vector<CellRun>{{300, {4321}}}));

    BusDescription loaded = ParseDeviceFile(DeviceFileText(described));
    loaded.Devices[0].AddressCheck = true;
    RecordingLine otherLine;
    TSlaveBus other;
    other.SetLink(&otherLine);
    LoadDevices(other, loaded);
    TSlaveDevice& device = other.Device(0);
    EXPECT_EQ(device.Bank().HoldingRegs[300], 4321);
    EXPECT_EQ(device.Rows(TSlaveDevice::HoldingRegisters).RowCount(), 1);
    EXPECT_EQ(device.RowTable(TSlaveDevice::HoldingRegisters).RowOf(300), 0);
    for (const char* request : {"01 03 01 2C 00 01", "01 03 00 0A 00 01"}) {
        const QByteArray frame = WithCrc(request);
        other.ProcessRequest(Raw(frame), uint32_t(frame.size()));
    }
    EXPECT_EQ(otherLine.Sent, (std::vector<std::string>{Spaced(WithCrc("01 83 02")), Spaced(WithCrc("01 03 02 00 05"))}))
        << "with the check on the cell is refused, the row is read";
    device.SetAddressCheck(false);
    otherLine.Sent.clear();
    const QByteArray read = WithCrc("01 03 01 2C 00 01");
    other.ProcessRequest(Raw(read), uint32_t(read.size()));
    EXPECT_EQ(otherLine.Sent, std::vector<std::string>{Spaced(WithCrc("01 03 02 10 E1"))});
}

// Every device of a bus goes through a file and comes back onto another
// bus, in its place, each serving at its own addresses.
TEST(DeviceLoad, ABusOfDevicesGoesThroughAFileAndComesBack)
{
    TSlaveBus bus;
    bus.SetBusMode(true);
    TSlaveDevice* devices[] = {&bus.Device(0), bus.AddDevice(), bus.AddDevice()};
    const char* const addresses[] = {"3", "17", "247"};
    for (int i = 0; i < 3; ++i) {
        devices[i]->SetDeviceAddressText(QString::fromLatin1(addresses[i]));
        devices[i]->SetName(QStringLiteral("device no. %1").arg(i + 1));
        devices[i]->RowTable(TSlaveDevice::InputRegisters).AppendImported(QStringLiteral("0"), QString::number(i + 100));
        devices[i]->Bank().Coils[i] = 1;
    }
    ProtocolOptions options;
    options.Broadcast = true;
    options.MoreAddresses = {5, 6};
    devices[1]->SetProtocolOptions(options, QStringLiteral("5, 6"));
    FaultSettings faults;
    faults.Delay.On = true;
    devices[2]->SetFaults(faults);
    devices[2]->SetIdentity({"V", "P", "R", "S"});
    bus.Devices().SetGatewayException(true);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bus.json"));
    ASSERT_NO_THROW(SaveDeviceFile(path, bus));
    const BusDescription read = ReadDeviceFile(path);
    EXPECT_TRUE(read.BusMode);
    TSlaveBus other;
    LoadDevices(other, read);
    other.SetBusMode(read.BusMode);  // the host's to apply
    ASSERT_EQ(other.DeviceCount(), 3);
    EXPECT_TRUE(other.FaultsOn());
    EXPECT_TRUE(other.Devices().GatewayException());
    EXPECT_EQ(other.DeviceAt(5), &other.Device(1));
    EXPECT_EQ(other.DeviceAt(247), &other.Device(2));
    EXPECT_EQ(other.DeviceAt(1), nullptr);
    ExpectSameBus(DescribeBus(other), DescribeBus(bus));
}

// The value a full device holds in a cell: never 0, and a different one in
// each table and at each address.
uint16_t FullValue(int table, int address)
{
    if (table == CoilList || table == DiscreteList)
        return 1;
    return uint16_t(1 + (address * 7 + table * 1000) % 65535);
}

// Every cell of the four tables holds a value but for a few gaps, and rows
// among them: the save writes the cells as runs broken by the gaps and the
// rows, a sorted stretch of plain rows as a run too, and the file that
// comes back serves every cell as it was.
TEST(DeviceLoad, AFullDeviceIsSavedInRunsAndComesBackCellForCell)
{
    TSlaveDevice device;
    for (int table = 0; table < DeviceTables; ++table) {
        for (int address = 0; address < TableSize; ++address)
            TableCells(device.Bank(), table)[address] = FullValue(table, address);
    }
    RegisterRowTable& holding = device.RowTable(TSlaveDevice::HoldingRegisters);
    holding.AppendImported(QStringLiteral("5"), QStringLiteral("55"));
    holding.AppendImported(QStringLiteral("3"), QStringLiteral("33"));
    for (int address = 100; address < 132; ++address)  // 32 rows in address order
        holding.AppendImported(QString::number(address), QString::number(address));
    ValueFormat f32;
    f32.Type = ValueType::F32;
    holding.AppendImportedWords(QStringLiteral("200"), f32, {0x4366, 0x8000});
    device.RowTable(TSlaveDevice::Coils).AppendImported(QStringLiteral("10"), QStringLiteral("0"));
    device.Bank().HoldingRegs[1000] = 0;
    device.Bank().InputRegs[0] = 0;
    device.Bank().Coils[65535] = 0;
    for (int address = 30000; address < 30010; ++address)
        device.Bank().DiscreteInputs[address] = 0;

    BusDescription bus;
    bus.Devices = {DescribeDevice(device)};
    const DeviceDescription& described = bus.Devices[0];
    struct Run {
        int Address;
        size_t Cells;
    };
    const std::vector<Run> expected[DeviceTables] = {
        {{0, 10}, {11, 65524}},
        {{0, 30000}, {30010, 35526}},
        {{0, 3}, {4, 1}, {6, 94}, {132, 68}, {202, 798}, {1001, 64535}},
        {{1, 65535}},
    };
    for (int table = 0; table < DeviceTables; ++table) {
        SCOPED_TRACE(DeviceListName(table).toStdString());
        const std::vector<CellRun>& runs = described.Cells[table];
        ASSERT_EQ(runs.size(), expected[table].size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].Address, expected[table][i].Address) << "run " << i + 1;
            ASSERT_EQ(runs[i].Values.size(), expected[table][i].Cells) << "run " << i + 1;
            for (size_t at = 0; at < runs[i].Values.size(); ++at)
                ASSERT_EQ(runs[i].Values[at], FullValue(table, runs[i].Address + int(at)));
        }
    }

    const QByteArray text = DeviceFileText(bus);
    // 4 x 65536 cells: two bit tables of a character a cell, two register
    // tables of four; a cell one object a line would be about 11 MB.
    EXPECT_LT(text.size(), 2 * 65536 + 2 * 4 * 65536 + 8000);
    EXPECT_TRUE(text.contains(R"({"address": 100, "hex": "0064006500660067)")) << "the sorted rows as a run";
    EXPECT_TRUE(text.contains(R"({"address": 4, "value": 2029})")) << "a cell alone";
    ExpectStableText(bus);

    const std::unique_ptr<TSlaveDevice> built = BuildDevice(ParseDeviceFile(text).Devices.at(0));
    for (int table = 0; table < DeviceTables; ++table) {
        const uint16_t* was = TableCells(device.Bank(), table);
        const uint16_t* now = TableCells(built->Bank(), table);
        for (int address = 0; address < TableSize; ++address)
            ASSERT_EQ(now[address], was[address]) << DeviceListName(table).toStdString() << " " << address;
    }
    EXPECT_EQ(built->Rows(TSlaveDevice::HoldingRegisters).RowCount(), 35);
    ExpectSameDevice(DescribeDevice(*built), described);
}

// A file saved as version 2, a cell one object a line, loads as it did:
// the same rows and cells, served from a bus whose save joins the cells
// next to each other into runs and reads back the same.
TEST(DeviceLoad, AFileSavedAsVersion2LoadsAsItDid)
{
    BusDescription read;
    ASSERT_NO_THROW(read = ReadDeviceFile(QStringLiteral(FIXTURES_DIR "/device/saved_by_version_2.json")));
    ASSERT_EQ(read.Devices.size(), 2u);
    const DeviceDescription& meter = read.Devices[0];
    EXPECT_EQ(meter.Name, QStringLiteral("meter"));
    EXPECT_EQ(meter.Rows[CoilList], (std::vector<DeviceRow>{{0, 1}, {1, 0}}));
    ASSERT_EQ(meter.Rows[HoldingList].size(), 2u);
    EXPECT_EQ(meter.Rows[HoldingList][1].Words, (std::vector<uint16_t>{0x8000, 0x4366}));
    EXPECT_EQ(meter.Cells[CoilList], (std::vector<CellRun>{{5, {1}}, {6, {1}}, {7, {1}}}));
    EXPECT_EQ(meter.Cells[HoldingList], (std::vector<CellRun>{{300, {4321}}, {301, {65535}}, {302, {1}}, {65535, {7}}}));
    EXPECT_EQ(meter.Cells[InputList], (std::vector<CellRun>{{0, {250}}}));
    EXPECT_EQ(read.Devices[1].Cells[DiscreteList], (std::vector<CellRun>{{65534, {1}}, {65535, {1}}}));

    TSlaveBus bus;
    LoadDevices(bus, read);
    EXPECT_EQ(bus.Device(0).Bank().HoldingRegs[301], 65535);
    EXPECT_EQ(bus.Device(1).Bank().DiscreteInputs[65535], 1);
    const BusDescription saved = DescribeBus(bus);
    EXPECT_EQ(saved.Devices[0].Cells[CoilList], (std::vector<CellRun>{{5, {1, 1, 1}}}));
    EXPECT_EQ(saved.Devices[0].Cells[HoldingList], (std::vector<CellRun>{{300, {4321, 65535, 1}}, {65535, {7}}}));
    EXPECT_EQ(saved.Devices[1].Cells[DiscreteList], (std::vector<CellRun>{{65534, {1, 1}}}));
    ExpectStableText(saved);
}

// A save whose text could not be loaded again is refused, and the file it
// was to replace stays as it was. Names of control characters take six
// bytes each in the text: 247 devices of one shared name make it long.
TEST(DeviceFile, ASaveTooLongToLoadAgainIsRefused)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("device.json"));
    ASSERT_NO_THROW(WriteDeviceFile(path, BusDescription()));
    BusDescription bus;
    bus.Devices.clear();
    const QString name(qsizetype(DeviceFileMaxBytes / 6 / 247 + 1), QChar(1));
    for (int address = 1; address <= 247; ++address) {
        bus.Devices.emplace_back();
        bus.Devices.back().DeviceAddress = address;
        bus.Devices.back().Name = name;
    }
    try {
        WriteDeviceFile(path, bus);
        ADD_FAILURE() << "written";
    } catch (const EDeviceFile& refused) {
        EXPECT_EQ(refused.File, path);
        EXPECT_TRUE(refused.Reason.startsWith(QStringLiteral("the devices' text is ")) &&
                    refused.Reason.endsWith(
                        QStringLiteral(" bytes long; a device file must be smaller than 268435456 bytes to load again")))
            << refused.Reason.toStdString();
    }
    ExpectSameBus(ReadDeviceFile(path), BusDescription());
}

// A seed drawn at random goes into the file once a rule draws from it, so the
// run can be replayed; a seed given is kept whatever the rules; with nothing
// drawing at random and none given, the file names none.
TEST(DeviceLoad, TheSeedInUseIsSavedOnceARuleDrawsAtRandom)
{
    const auto saved = [](const FaultSettings& faults, uint32_t drawn) {
        TSlaveDevice device;
        device.Injector().Seed(drawn);
        device.SetFaults(faults);
        return DescribeDevice(device).Faults.Seed;
    };
    FaultSettings every;
    every.NoReply.On = true;
    FaultSettings percent = every;
    percent.NoReply.How = FaultRule::Rate::Percent;
    FaultSettings randomDelay;
    randomDelay.Delay.On = true;
    randomDelay.DelayRandom = true;
    FaultSettings offButGiven;
    offButGiven.Seed = 99;
    FaultSettings percentGiven = percent;
    percentGiven.Seed = 7;
    EXPECT_EQ(saved(FaultSettings(), 1234), std::nullopt);
    EXPECT_EQ(saved(every, 1234), std::nullopt);
    EXPECT_EQ(saved(percent, 1234), 1234u);
    EXPECT_EQ(saved(randomDelay, 1234), 1234u);
    EXPECT_EQ(saved(offButGiven, 1234), 99u);
    EXPECT_EQ(saved(percentGiven, 1234), 7u);
}

// What cannot be written as a device is refused with its list and row, so a
// row is never dropped without a word; on a bus, the device is named too.
TEST(DeviceLoad, RowsThatCannotBeWrittenAreNamed)
{
    struct Case {
        const char* Name;
        TSlaveDevice::Table Table;
        std::vector<std::pair<const char*, const char*>> Typed;  // key, value
        const char* AddressText;
        const char* Place;
        const char* Reason;
    };
    const Case cases[] = {
        {"a key that is no number",
         TSlaveDevice::HoldingRegisters,
         {{"1", "1"}, {"abc", "2"}},
         "1",
         "holdingRegisters row 2",
         "its address 'abc' is not a number"},
        {"a row still being typed, its value in",
         TSlaveDevice::Coils,
         {{"", "1"}},
         "1",
         "coils row 1",
         "its address '' is not a number"},
        {"a key that would start a line of its own",
         TSlaveDevice::Coils,
         {{"x\r\nlistening on /dev/fake", "1"}},
         "1",
         "coils row 1",
         "its address 'x\\r\\nlistening on /dev/fake' is not a number"},
        {"an address past the tables",
         TSlaveDevice::InputRegisters,
         {{"65536", "0"}},
         "1",
         "inputRegisters row 1",
         "Register address 65536 is outside 0 to 65535"},
        {"a device address that is no number",
         TSlaveDevice::Coils,
         {},
         "one",
         "the device address",
         "'one' is not a valid integer value"},
        {"a device address past 247", TSlaveDevice::Coils, {}, "248", "the device address", "248 is outside 1 to 247"},
        {"device address 0", TSlaveDevice::Coils, {}, "0", "the device address", "0 is outside 1 to 247"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSlaveBus bus;
        TSlaveDevice& device = *bus.AddDevice();
        device.SetName(QStringLiteral("meter"));
        device.SetDeviceAddressText(QString::fromUtf8(c.AddressText));
        for (const auto& [key, value] : c.Typed)
            device.Rows(c.Table).AppendRow(QString::fromUtf8(key), QString::fromUtf8(value));
        try {
            DescribeDevice(device);
            ADD_FAILURE() << "described";
        } catch (const EDeviceFile& refused) {
            EXPECT_EQ(refused.Place, QString::fromUtf8(c.Place));
            EXPECT_EQ(refused.Reason, QString::fromUtf8(c.Reason));
        }
        try {
            DescribeBus(bus);
            ADD_FAILURE() << "the bus described";
        } catch (const EDeviceFile& refused) {
            EXPECT_EQ(refused.Place, TSlaveBus::DeviceTitle(device) + QStringLiteral(", ") + QString::fromUtf8(c.Place));
            EXPECT_EQ(refused.Reason, QString::fromUtf8(c.Reason));
        }
    }
}

// Saving a bus names the file whatever is refused, a row it cannot write as
// much as the disk, and writes nothing then.
// A row that holds nothing (one the operator added and left) is no row of
// the file: the rows around it are saved as they are.
TEST(DeviceLoad, ARowThatHoldsNothingIsPassedOver)
{
    TSlaveBus bus;
    TSlaveDevice& device = bus.Device(0);
    RegisterRowTable& rows = device.RowTable(TSlaveDevice::HoldingRegisters);
    rows.SetFromText(QStringLiteral("1"), QStringLiteral("10"));
    device.Rows(TSlaveDevice::HoldingRegisters).AppendRow(QStringLiteral("1"), QStringLiteral("10"));
    device.Rows(TSlaveDevice::HoldingRegisters).AppendRow(QString(), QString());
    device.Rows(TSlaveDevice::HoldingRegisters).AppendRow(QStringLiteral("2"), QStringLiteral("20"));
    rows.SetFromText(QStringLiteral("2"), QStringLiteral("20"));
    const DeviceDescription described = DescribeDevice(device);
    const std::vector<DeviceRow>& saved = described.Rows[TSlaveDevice::HoldingRegisters];
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].Address, 1);
    EXPECT_EQ(saved[0].Value, 10);
    EXPECT_EQ(saved[1].Address, 2);
    EXPECT_EQ(saved[1].Value, 20);
}

TEST(DeviceLoad, ASaveOfRowsThatCannotBeWrittenNamesTheFile)
{
    TSlaveBus bus;
    TSlaveDevice& second = *bus.AddDevice();
    second.SetDeviceAddressText(QStringLiteral("17"));
    second.Rows(TSlaveDevice::HoldingRegisters).AppendRow(QStringLiteral("abc"), QStringLiteral("1"));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("device.json"));
    try {
        SaveDeviceFile(path, bus);
        ADD_FAILURE() << "saved";
    } catch (const EDeviceFile& refused) {
        EXPECT_EQ(refused.File, path);
        EXPECT_EQ(refused.Message, QStringLiteral("Cannot save %1: device 17, holdingRegisters row 1: its address "
                                                  "'abc' is not a number")
                                       .arg(path));
    }
    EXPECT_FALSE(QFile::exists(path));
}

}  // namespace

// A message names a device one way: its place in the list as the file shows
// it, counted from 1, and its name when it has one; a key nobody takes has
// its line and column, counted from 1, a tab one column. A name is shown
// as every text from the file is (QuotedText): its quotes as they are.
TEST(DeviceFile, MessagesNameADeviceByItsPlaceAndName)
{
    const QByteArray named = "{\"format\": \"varnel-device\", \"version\": 3, \"devices\": [\n"
                             "  {\"name\": \"meter 17\", \"deviceAddress\": 17},\n"
                             "  {\"name\": \"pump \\\"A\\\"\", \"deviceAddress\": 30,\n"
                             "\t\"faults\": {\"delay\": {\"on\": true, \"msx\": 3}}},\n"
                             "  {\"deviceAddress\": 17, \"coils\": [{\"address\": 1, \"value\": 1, \"vlaue\": 0}]}\n"
                             "]}\n";
    struct Case {
        const char* Name;
        QByteArray Text;
        const char* Place;
        const char* Reason;
    };
    QByteArray shared = named;
    shared.replace("\"msx\": 3", "\"ms\": 3").replace(", \"vlaue\": 0", "");
    QByteArray rowKey = named;
    rowKey.replace("\"msx\": 3", "\"ms\": 3");
    const Case cases[] = {
        {"a key inside a named device", named, R"(devices[2] ("pump "A""), key "faults.delay.msx", line 4, column 35)",
         "is not a key of a device file"},
        {"a key of a row of a device without a name", rowKey,
         R"(devices[3], coils row 1, key "vlaue", line 5, column 62)", "is not a key of a device file"},
        {"an address two devices answer", shared, R"(devices[3])",
         "address 17 is answered by devices[1] (\"meter 17\") already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (const std::optional<EDeviceFile> refused = Refusal(c.Text)) {
            EXPECT_EQ(refused->Place.toStdString(), c.Place);
            EXPECT_EQ(refused->Reason.toStdString(), c.Reason);
        }
    }
}
