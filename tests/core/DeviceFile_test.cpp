// Device files: a device written and read back is the same device; every
// kind of refusal names its place and reason; the engine's lists become a
// device and a device becomes the engine's lists again.
#include "registers/DeviceFile.h"
#include "registers/SlaveEngine.h"
#include "support/FrameHelpers.h"
#include "support/QtPrinters.h"
#include "support/RecordingLine.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// A device with something other than the start value in every field.
DeviceDescription EverythingSet()
{
    DeviceDescription device;
    device.DeviceAddress = 17;
    device.AddressCheck = true;
    device.BusMode = true;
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
    device.Rows[TSlaveEngine::Coils] = {{0, 1}, {65535, 0}, {7, 1}};
    device.Rows[TSlaveEngine::DiscreteInputs] = {{1, 1}};
    device.Rows[TSlaveEngine::HoldingRegisters] = {{10, 1234}, {0, 0}, {65535, 65535}};
    device.Rows[TSlaveEngine::InputRegisters] = {};
    return device;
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
    EXPECT_EQ(a.DeviceAddress, b.DeviceAddress);
    EXPECT_EQ(a.AddressCheck, b.AddressCheck);
    EXPECT_EQ(a.BusMode, b.BusMode);
    EXPECT_EQ(a.Protocol.MoreFunctions, b.Protocol.MoreFunctions);
    EXPECT_EQ(a.Protocol.Broadcast, b.Protocol.Broadcast);
    EXPECT_EQ(a.Protocol.MoreAddresses, b.Protocol.MoreAddresses);
    EXPECT_EQ(a.MoreAddressesText, b.MoreAddressesText);
    const FaultSettings& f = a.Faults;
    const FaultSettings& g = b.Faults;
    ExpectSameRule(f.NoReply, g.NoReply);
    ExpectSameRule(f.Delay, g.Delay);
    ExpectSameRule(f.Exception, g.Exception);
    ExpectSameRule(f.Corrupt, g.Corrupt);
    ExpectSameRule(f.Split, g.Split);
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
    for (int table = 0; table < 4; ++table)
        EXPECT_EQ(a.Rows[table], b.Rows[table]) << DeviceListName(table).toStdString();
}

QByteArray Minimal(const QByteArray& more = QByteArray())
{
    return "{\"format\": \"varnel-device\", \"version\": 1" + (more.isEmpty() ? QByteArray() : ", " + more) + "}";
}

TEST(DeviceFile, ADeviceWrittenAndReadBackIsTheSameDevice)
{
    const DeviceDescription written = EverythingSet();
    const QByteArray text = DeviceText(written);
    DeviceDescription read;
    ASSERT_NO_THROW(read = ParseDevice(text)) << text.toStdString();
    ExpectSameDevice(read, written);

    // Through a file, replaced whole.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("device.json"));
    ASSERT_NO_THROW(WriteDeviceFile(path, DeviceDescription()));
    ASSERT_NO_THROW(WriteDeviceFile(path, written));
    ExpectSameDevice(ReadDeviceFile(path), written);
}

TEST(DeviceFile, KeysLeftOutHaveTheirValuesAtStart)
{
    const DeviceDescription read = ParseDevice(Minimal());
    ExpectSameDevice(read, DeviceDescription());
    // A rule given in part keeps the start values of the rest.
    const DeviceDescription partly = ParseDevice(Minimal(R"("faults": {"delay": {"on": true, "ms": 40}})"));
    EXPECT_TRUE(partly.Faults.Delay.On);
    EXPECT_EQ(partly.Faults.Delay.How, FaultRule::Rate::Every);
    EXPECT_EQ(partly.Faults.DelayMs, 40);
    EXPECT_EQ(partly.Faults.DelayMaxMs, FaultSettings().DelayMaxMs);
    EXPECT_FALSE(partly.Faults.NoReply.On);
    // A byte-order mark before the text, as some editors write it.
    EXPECT_NO_THROW(ParseDevice("\xEF\xBB\xBF" + Minimal()));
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
    const Case cases[] = {
        {"not JSON", "{\"format\": \"varnel-device\",\n \"version\": 1,\n oops}", "line 3, column 3", "not JSON: "},
        {"empty file", "", "line 1, column 1", "not JSON: "},
        {"a list, not an object", "[1, 2]", "the whole file", "must be one JSON object in braces"},
        {"no format", R"({"version": 1})", "key \"format\"", "is missing"},
        {"another format", R"({"format": "csv", "version": 1})", "key \"format\"", "is \"csv\", not \"varnel-device\""},
        {"no version", R"({"format": "varnel-device"})", "key \"version\"", "is missing"},
        {"a newer version", R"({"format": "varnel-device", "version": 2})", "key \"version\"",
         "2 is not a version this program reads (1)"},
        {"version as text", R"({"format": "varnel-device", "version": "1"})", "key \"version\"",
         "\"1\" is not a version this program reads (1)"},
        {"unknown key", Minimal(R"("busmode": true)"), "key \"busmode\"", "is not a key of a device file"},
        {"unknown fault", Minimal(R"("faults": {"slow": {}})"), "key \"faults.slow\"", "is not a key of a device file"},
        {"unknown key in a rule", Minimal(R"("faults": {"split": {"gap": 5}})"), "key \"faults.split.gap\"",
         "is not a key of a device file"},
        {"a switch as a number", Minimal(R"("busMode": 1)"), "key \"busMode\"", "must be true or false"},
        {"device address 248", Minimal(R"("deviceAddress": 248)"), "key \"deviceAddress\"", "248 is outside 1 to 247"},
        {"device address 0", Minimal(R"("deviceAddress": 0)"), "key \"deviceAddress\"", "0 is outside 1 to 247"},
        {"device address -1", Minimal(R"("deviceAddress": -1)"), "key \"deviceAddress\"", "-1 is outside 1 to 247"},
        {"device address 1.5", Minimal(R"("deviceAddress": 1.5)"), "key \"deviceAddress\"", "1.5 is not a whole number"},
        {"device address as text", Minimal(R"("deviceAddress": "17")"), "key \"deviceAddress\"",
         "must be a whole number"},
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
        {"a list as an object", Minimal(R"("coils": {})"), "key \"coils\"", "must be a list in brackets"},
        {"a row as a pair", Minimal(R"("coils": [[0, 1]])"), "coils row 1", "must be an object such as"},
        {"a row without a value", Minimal(R"("holdingRegisters": [{"address": 1, "value": 2}, {"address": 3}])"),
         "holdingRegisters row 2", "has no \"value\""},
        {"a row without an address", Minimal(R"("inputRegisters": [{"value": 2}])"), "inputRegisters row 1",
         "has no \"address\""},
        {"an unknown key in a row", Minimal(R"("coils": [{"address": 1, "value": 1, "note": "x"}])"),
         "coils row 1, key \"note\"", "is not a key of a device file"},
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            ParseDevice(c.Text);
            ADD_FAILURE() << "accepted";
        } catch (const EDeviceFile& refused) {
            EXPECT_EQ(refused.Place, QString::fromUtf8(c.Place));
            EXPECT_TRUE(refused.Reason.startsWith(QString::fromUtf8(c.Reason))) << refused.Reason.toStdString();
            EXPECT_EQ(refused.Message, refused.Place + QStringLiteral(": ") + refused.Reason);
        }
    }
}

TEST(DeviceFile, TheSameAddressInTwoListsIsNoConflict)
{
    const DeviceDescription device = ParseDevice(Minimal(R"("coils": [{"address": 5, "value": 1}],
        "discreteInputs": [{"address": 5, "value": 1}], "holdingRegisters": [{"address": 5, "value": 9}])"));
    EXPECT_EQ(device.Rows[TSlaveEngine::Coils].size(), 1u);
    EXPECT_EQ(device.Rows[TSlaveEngine::HoldingRegisters], (std::vector<DeviceRow>{{5, 9}}));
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
    ASSERT_NO_THROW(WriteDeviceFile(old, DeviceDescription()));
    const QString folderIsAFile = dir.filePath(QStringLiteral("device.json/inner.json"));
    EXPECT_THROW(WriteDeviceFile(folderIsAFile, EverythingSet()), EDeviceFile);
    ExpectSameDevice(ReadDeviceFile(old), DeviceDescription());
}

class EngineDevice : public ::testing::Test {
protected:
    TSlaveEngine Engine;
};

// The engine's rows become a device with their cells' values, and a device
// loaded into an engine serves those values, every other cell 0.
TEST_F(EngineDevice, RowsAndCellsGoToTheFileAndComeBack)
{
    RegisterRowTable& holding = Engine.RowTable(TSlaveEngine::HoldingRegisters);
    holding.AppendImported(QStringLiteral("0x000A"), QStringLiteral("1234"));
    holding.AppendImported(QStringLiteral("3"), QStringLiteral("7"));
    Engine.Rows(TSlaveEngine::HoldingRegisters).AppendRow(QStringLiteral("$20"), QStringLiteral("5"));  // typed
    Engine.Bank().HoldingRegs[0x20] = 99;  // a master's write the typed row shows
    Engine.RowTable(TSlaveEngine::Coils).AppendImported(QStringLiteral("65535"), QStringLiteral("1"));
    Engine.RowTable(TSlaveEngine::InputRegisters).AppendImported(QStringLiteral("0"), QStringLiteral("-1"));
    Engine.SetDeviceAddressText(QStringLiteral(" 0x11"));
    Engine.SetAddressCheck(true);

    const DeviceDescription device = DescribeDevice(Engine, QStringLiteral(" 5-6 "));
    EXPECT_EQ(device.DeviceAddress, 17);
    EXPECT_TRUE(device.AddressCheck);
    EXPECT_EQ(device.MoreAddressesText, QStringLiteral("5-6"));
    EXPECT_EQ(device.Rows[TSlaveEngine::HoldingRegisters], (std::vector<DeviceRow>{{10, 1234}, {3, 7}, {32, 99}}));
    EXPECT_EQ(device.Rows[TSlaveEngine::Coils], (std::vector<DeviceRow>{{65535, 1}}));
    EXPECT_TRUE(device.Rows[TSlaveEngine::DiscreteInputs].empty());
    EXPECT_EQ(device.Rows[TSlaveEngine::InputRegisters], (std::vector<DeviceRow>{{0, 65535}}));

    // Into another engine whose tables hold values of their own.
    RecordingLine otherLine;
    TSlaveEngine other;
    other.SetLink(&otherLine);
    other.RowTable(TSlaveEngine::HoldingRegisters).AppendImported(QStringLiteral("0x000A"), QStringLiteral("1"));
    other.RowTable(TSlaveEngine::DiscreteInputs).AppendImported(QStringLiteral("4"), QStringLiteral("1"));
    other.Bank().HoldingRegs[11] = 555;  // written by a master, listed nowhere
    LoadDeviceRows(other, device);
    ApplyDeviceSettings(other, device);
    EXPECT_EQ(other.DeviceAddressText(), QStringLiteral("17"));
    EXPECT_TRUE(other.AddressCheckOn());
    const TKeyValueRows& rows = other.Rows(TSlaveEngine::HoldingRegisters);
    ASSERT_EQ(rows.RowCount(), 3);
    EXPECT_EQ(rows.Cell(TKeyValueRows::KeyColumn, 1), QStringLiteral("0x000A"));
    EXPECT_EQ(rows.Cell(TKeyValueRows::ValueColumn, 1), QStringLiteral("1234"));
    EXPECT_EQ(rows.Cell(TKeyValueRows::KeyColumn, 3), QStringLiteral("0x0020"));
    EXPECT_EQ(rows.Cell(TKeyValueRows::ValueColumn, 3), QStringLiteral("99"));
    EXPECT_EQ(other.Rows(TSlaveEngine::DiscreteInputs).RowCount(), 0);
    EXPECT_EQ(other.Bank().HoldingRegs[11], 0);
    EXPECT_EQ(other.Bank().DiscreteInputs[4], 0);
    ExpectSameDevice(DescribeDevice(other, QStringLiteral("5-6")), device);

    // Served to device 17, with the check on: holding registers 9 to 11 are
    // refused (9 and 11 are listed nowhere), register 10 and input register
    // 0 are read.
    for (const char* request : {"11 03 00 09 00 03", "11 03 00 0A 00 01", "11 04 00 00 00 01"}) {
        const QByteArray frame = WithCrc(request);
        other.ProcessRequest(reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()));
    }
    ASSERT_EQ(otherLine.Sent.size(), 3u);
    EXPECT_EQ(otherLine.Sent[0], Spaced(WithCrc("11 83 02")));
    EXPECT_EQ(otherLine.Sent[1], Spaced(WithCrc("11 03 02 04 D2")));
    EXPECT_EQ(otherLine.Sent[2], Spaced(WithCrc("11 04 02 FF FF")));
}

// What cannot be written as a device is refused with its list and row, so a
// row is never dropped without a word.
TEST_F(EngineDevice, RowsThatCannotBeWrittenAreNamed)
{
    struct Case {
        const char* Name;
        TSlaveEngine::Table Table;
        std::vector<std::pair<const char*, const char*>> Typed;  // key, value
        const char* AddressText;
        const char* Place;
        const char* Reason;
    };
    const Case cases[] = {
        {"a key that is no number", TSlaveEngine::HoldingRegisters, {{"1", "1"}, {"abc", "2"}}, "1",
         "holdingRegisters row 2", "its address 'abc' is not a number"},
        {"a row still being typed", TSlaveEngine::Coils, {{"", ""}}, "1", "coils row 1",
         "its address '' is not a number"},
        {"an address past the tables", TSlaveEngine::InputRegisters, {{"65536", "0"}}, "1", "inputRegisters row 1",
         "Register address 65536 is outside 0 to 65535"},
        {"a device address that is no number", TSlaveEngine::Coils, {}, "one", "the device address",
         "'one' is not a valid integer value"},
        {"a device address past 247", TSlaveEngine::Coils, {}, "248", "the device address",
         "248 is outside 1 to 247"},
        {"device address 0", TSlaveEngine::Coils, {}, "0", "the device address", "0 is outside 1 to 247"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSlaveEngine engine;
        engine.SetDeviceAddressText(QString::fromUtf8(c.AddressText));
        for (const auto& [key, value] : c.Typed)
            engine.Rows(c.Table).AppendRow(QString::fromUtf8(key), QString::fromUtf8(value));
        try {
            DescribeDevice(engine, QString());
            ADD_FAILURE() << "described";
        } catch (const EDeviceFile& refused) {
            EXPECT_EQ(refused.Place, QString::fromUtf8(c.Place));
            EXPECT_EQ(refused.Reason, QString::fromUtf8(c.Reason));
        }
    }
}

// Saving an engine names the file whatever is refused, a row it cannot
// write as much as the disk, and writes nothing then.
TEST_F(EngineDevice, ASaveOfRowsThatCannotBeWrittenNamesTheFile)
{
    Engine.Rows(TSlaveEngine::HoldingRegisters).AppendRow(QStringLiteral("abc"), QStringLiteral("1"));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("device.json"));
    try {
        SaveDeviceFile(path, Engine, QString());
        ADD_FAILURE() << "saved";
    } catch (const EDeviceFile& refused) {
        EXPECT_EQ(refused.File, path);
        EXPECT_EQ(refused.Message,
                  QStringLiteral("Cannot save %1: holdingRegisters row 1: its address 'abc' is not a number").arg(path));
    }
    EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
