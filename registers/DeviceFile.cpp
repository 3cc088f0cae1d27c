#include "registers/DeviceFile.h"

#include "framework/FileReplace.h"
#include "framework/RegularFile.h"
#include "registers/NumericText.h"
#include "registers/RegisterRows.h"
#include "registers/SlaveEngine.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

const char* const DeviceFileFormat = "varnel-device";

namespace {

const char* const ListNames[4] = {"coils", "discreteInputs", "holdingRegisters", "inputRegisters"};

const char* const RateNames[] = {"every", "everyNth", "percent"};
static_assert(int(FaultRule::Rate::Every) == 0 && int(FaultRule::Rate::EveryNth) == 1 &&
              int(FaultRule::Rate::Percent) == 2, "RateNames follow FaultRule::Rate");
const char* const CorruptionNames[] = {"badCrc", "otherDevice", "cutShort", "changedByte"};
static_assert(int(Corruption::BadCrc) == 0 && int(Corruption::OtherDevice) == 1 && int(Corruption::CutShort) == 2 &&
              int(Corruption::ChangedByte) == 3, "CorruptionNames follow Corruption");

// The fault rules by their names in the file.
struct FaultRuleName {
    const char* Name;
    FaultRule FaultSettings::*Rule;
};
const FaultRuleName FaultRules[] = {
    {"noReply", &FaultSettings::NoReply}, {"delay", &FaultSettings::Delay}, {"exception", &FaultSettings::Exception},
    {"corrupt", &FaultSettings::Corrupt}, {"split", &FaultSettings::Split},
};

[[noreturn]] void Refuse(const QString& place, const QString& reason)
{
    throw EDeviceFile(QString(), place, reason, QString());
}

// A value as the file writes it: 70000, 1.5, "x" (quotes and escapes
// included), true.
QByteArray JsonBytes(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QString JsonText(const QJsonValue& value)
{
    return QString::fromUtf8(JsonBytes(value));
}

QString KeyPlace(const QString& path)
{
    return QStringLiteral("key \"%1\"").arg(path);
}

QString Quoted(const QString& text)
{
    return QStringLiteral("\"%1\"").arg(text);
}

// One JSON object being read: each key taken once, and whatever is left at
// the end is a key the format does not know.
class ObjectReader {
public:
    ObjectReader(const QJsonObject& object, QString path) : Object(object), Path(std::move(path)) {}

    QString PathOf(const QString& key) const { return Path.isEmpty() ? key : Path + u'.' + key; }
    QString PlaceOf(const QString& key) const { return KeyPlace(PathOf(key)); }

    bool Has(const QString& key) const { return Object.contains(key); }

    QJsonValue Take(const QString& key)
    {
        Taken << key;
        return Object.value(key);
    }

    bool Bool(const QString& key, bool fallback)
    {
        return Has(key) ? TakeTyped(key, QJsonValue::Bool, "must be true or false").toBool() : fallback;
    }

    int Int(const QString& key, int fallback, int low, int high)
    {
        if (!Has(key))
            return fallback;
        return WholeNumber(Take(key), PlaceOf(key), low, high);
    }

    QString String(const QString& key, const QString& fallback)
    {
        return Has(key) ? TakeTyped(key, QJsonValue::String, "must be a text in quotes").toString() : fallback;
    }

    // A text from a fixed set of names; the index of the one given.
    template <size_t N>
    int Choice(const QString& key, int fallback, const char* const (&names)[N])
    {
        if (!Has(key))
            return fallback;
        const QJsonValue value = Take(key);
        QStringList allowed;
        for (size_t i = 0; i < N; ++i) {
            if (value.isString() && value.toString() == QLatin1String(names[i]))
                return int(i);
            allowed << Quoted(QLatin1String(names[i]));
        }
        Refuse(PlaceOf(key), QStringLiteral("must be one of %1").arg(allowed.join(QStringLiteral(", "))));
    }

    // A nested object; absent, an empty one.
    QJsonObject Nested(const QString& key)
    {
        return Has(key) ? TakeTyped(key, QJsonValue::Object, "must be an object in braces").toObject() : QJsonObject();
    }

    // A list; absent, an empty one.
    QJsonArray Array(const QString& key)
    {
        return Has(key) ? TakeTyped(key, QJsonValue::Array, "must be a list in brackets").toArray() : QJsonArray();
    }

    // Every key must have been taken by now.
    void RefuseUnknownKeys(const QString& unknownPlacePrefix = QString()) const
    {
        for (auto it = Object.begin(); it != Object.end(); ++it) {
            if (!Taken.contains(it.key())) {
                const QString place = unknownPlacePrefix.isEmpty()
                                          ? PlaceOf(it.key())
                                          : unknownPlacePrefix + QStringLiteral(", key \"%1\"").arg(it.key());
                Refuse(place, QStringLiteral("is not a key of a device file"));
            }
        }
    }

    static int WholeNumber(const QJsonValue& value, const QString& place, int low, int high)
    {
        if (!value.isDouble())
            Refuse(place, QStringLiteral("must be a whole number"));
        const double number = value.toDouble();
        if (std::floor(number) != number)
            Refuse(place, QStringLiteral("%1 is not a whole number").arg(JsonText(value)));
        if (number < low || number > high)
            Refuse(place, QStringLiteral("%1 is outside %2 to %3").arg(JsonText(value)).arg(low).arg(high));
        return int(number);
    }

private:
    // The key's value, refused unless it is of the type.
    QJsonValue TakeTyped(const QString& key, QJsonValue::Type type, const char* refusal)
    {
        const QJsonValue value = Take(key);
        if (value.type() != type)
            Refuse(PlaceOf(key), QLatin1String(refusal));
        return value;
    }

    const QJsonObject& Object;
    QString Path;
    QStringList Taken;
};

FaultRule ReadRule(ObjectReader& reader, const FaultRule& fallback)
{
    FaultRule rule = fallback;
    rule.On = reader.Bool(QStringLiteral("on"), fallback.On);
    rule.How = FaultRule::Rate(reader.Choice(QStringLiteral("rate"), int(fallback.How), RateNames));
    rule.Nth = reader.Int(QStringLiteral("nth"), fallback.Nth, 1, FaultMaxNth);
    rule.Percent = reader.Int(QStringLiteral("percent"), fallback.Percent, 0, 100);
    const QString functionsKey = QStringLiteral("functions");
    if (reader.Has(functionsKey)) {
        const QJsonArray functions = reader.Array(functionsKey);
        rule.Functions.clear();
        for (qsizetype i = 0; i < functions.size(); ++i) {
            const QString place = KeyPlace(reader.PathOf(functionsKey)) + QStringLiteral(", item %1").arg(i + 1);
            const auto code = uint8_t(ObjectReader::WholeNumber(functions[i], place, 1, 255));
            if (std::find(rule.Functions.begin(), rule.Functions.end(), code) == rule.Functions.end())
                rule.Functions.push_back(code);
        }
    }
    return rule;
}

FaultSettings ReadFaults(const QJsonObject& object)
{
    const FaultSettings fallback;
    FaultSettings faults;
    ObjectReader reader(object, QStringLiteral("faults"));
    for (const FaultRuleName& named : FaultRules) {
        const QString name = QLatin1String(named.Name);
        const QJsonObject ruleObject = reader.Nested(name);
        ObjectReader rule(ruleObject, reader.PathOf(name));
        faults.*named.Rule = ReadRule(rule, fallback.*named.Rule);
        if (named.Rule == &FaultSettings::Delay) {
            faults.DelayMs = rule.Int(QStringLiteral("ms"), fallback.DelayMs, 0, FaultMaxMs);
            faults.DelayRandom = rule.Bool(QStringLiteral("random"), fallback.DelayRandom);
            faults.DelayMinMs = rule.Int(QStringLiteral("minMs"), fallback.DelayMinMs, 0, FaultMaxMs);
            faults.DelayMaxMs = rule.Int(QStringLiteral("maxMs"), fallback.DelayMaxMs, 0, FaultMaxMs);
        } else if (named.Rule == &FaultSettings::Exception) {
            faults.ExceptionCode = uint8_t(rule.Int(QStringLiteral("code"), fallback.ExceptionCode, 1, 255));
        } else if (named.Rule == &FaultSettings::Corrupt) {
            faults.CorruptHow = Corruption(rule.Choice(QStringLiteral("how"), int(fallback.CorruptHow), CorruptionNames));
            faults.CutBytes = rule.Int(QStringLiteral("cutBytes"), fallback.CutBytes, 1, FaultMaxFrameBytes);
            faults.ChangedByteAt =
                rule.Int(QStringLiteral("changedByteAt"), fallback.ChangedByteAt, 0, FaultMaxFrameBytes - 1);
        } else if (named.Rule == &FaultSettings::Split) {
            faults.SplitGapMs = rule.Int(QStringLiteral("gapMs"), fallback.SplitGapMs, 0, FaultMaxMs);
            faults.SplitAt = rule.Int(QStringLiteral("at"), fallback.SplitAt, 0, FaultMaxFrameBytes - 1);
        }
        rule.RefuseUnknownKeys();
    }
    reader.RefuseUnknownKeys();
    return faults;
}

std::vector<DeviceRow> ReadRows(const QJsonArray& rows, int table)
{
    const QString list = DeviceListName(table);
    const bool bits = table == TSlaveEngine::Coils || table == TSlaveEngine::DiscreteInputs;
    std::vector<int> rowOfAddress(TableSize, 0);  // the row (from 1) that lists an address, 0: none
    std::vector<DeviceRow> read;
    read.reserve(size_t(rows.size()));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const int rowNumber = int(i) + 1;
        const QString place = QStringLiteral("%1 row %2").arg(list).arg(rowNumber);
        if (!rows[i].isObject())
            Refuse(place, QStringLiteral("must be an object such as {\"address\": 0, \"value\": 1}"));
        const QJsonObject object = rows[i].toObject();
        ObjectReader row(object, QString());
        for (const char* key : {"address", "value"}) {
            if (!row.Has(QLatin1String(key)))
                Refuse(place, QStringLiteral("has no \"%1\"").arg(QLatin1String(key)));
        }
        const int address = ObjectReader::WholeNumber(row.Take(QStringLiteral("address")),
                                                      place + QStringLiteral(", address"), 0, TableSize - 1);
        const QJsonValue valueField = row.Take(QStringLiteral("value"));
        const QString valuePlace = place + QStringLiteral(", value");
        if (bits && valueField.isDouble() && valueField.toDouble() != 0 && valueField.toDouble() != 1)
            Refuse(valuePlace, QStringLiteral("%1 is not 0 or 1").arg(JsonText(valueField)));
        const int value = ObjectReader::WholeNumber(valueField, valuePlace, 0, bits ? 1 : 0xFFFF);
        row.RefuseUnknownKeys(place);
        int& first = rowOfAddress[size_t(address)];
        if (first != 0)
            Refuse(place, QStringLiteral("address %1 is listed again (first in row %2)").arg(address).arg(first));
        first = rowNumber;
        read.push_back({uint16_t(address), uint16_t(value)});
    }
    return read;
}

// "line 3, column 7" for an offset into the text.
QString LinePlace(const QByteArray& text, int offset)
{
    offset = std::clamp(offset, 0, int(text.size()));
    const QByteArray before = text.left(offset);
    const qsizetype lineStart = before.lastIndexOf('\n') + 1;
    const int line = int(before.count('\n')) + 1;
    const int column = int(QString::fromUtf8(before.mid(lineStart)).size()) + 1;
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

QByteArray JsonBool(bool on)
{
    return on ? "true" : "false";
}

QByteArray RuleText(const FaultRule& rule)
{
    QByteArray functions;
    for (const uint8_t code : rule.Functions)
        functions += (functions.isEmpty() ? "" : ", ") + QByteArray::number(code);
    return "\"on\": " + JsonBool(rule.On) + ", \"rate\": \"" + RateNames[int(rule.How)] +
           "\", \"nth\": " + QByteArray::number(rule.Nth) + ", \"percent\": " + QByteArray::number(rule.Percent) +
           ", \"functions\": [" + functions + "]";
}

[[noreturn]] void RefuseRow(int table, int position, const QString& reason)
{
    Refuse(QStringLiteral("%1 row %2").arg(DeviceListName(table)).arg(position), reason);
}

}  // namespace

QString DeviceListName(int table)
{
    return QLatin1String(ListNames[table]);
}

EDeviceFile::EDeviceFile(QString file, QString place, QString reason, const QString& verb)
    : Exception(file.isEmpty() ? QStringLiteral("%1: %2").arg(place, reason)
                : place.isEmpty()
                    ? QStringLiteral("Cannot %1 %2: %3").arg(verb, QDir::toNativeSeparators(file), reason)
                    : QStringLiteral("Cannot %1 %2: %3: %4").arg(verb, QDir::toNativeSeparators(file), place, reason)),
      File(std::move(file)), Place(std::move(place)), Reason(std::move(reason))
{
}

DeviceDescription ParseDevice(const QByteArray& text)
{
    QByteArray json = text;
    if (json.startsWith("\xEF\xBB\xBF"))  // the byte-order mark some editors put first
        json.remove(0, 3);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        Refuse(LinePlace(json, error.offset), QStringLiteral("not JSON: %1").arg(error.errorString()));
    if (!document.isObject())
        Refuse(QStringLiteral("the whole file"), QStringLiteral("must be one JSON object in braces"));
    const QJsonObject root = document.object();
    ObjectReader reader(root, QString());

    // The format and its version first: a file of another kind or a newer
    // version is named as such, not by the first key it does not know.
    const QString formatKey = QStringLiteral("format");
    if (!reader.Has(formatKey))
        Refuse(KeyPlace(formatKey), QStringLiteral("is missing: a device file starts with \"format\": \"%1\"")
                                        .arg(QLatin1String(DeviceFileFormat)));
    const QString format = reader.String(formatKey, QString());
    if (format != QLatin1String(DeviceFileFormat))
        Refuse(KeyPlace(formatKey),
               QStringLiteral("is \"%1\", not \"%2\"").arg(format, QLatin1String(DeviceFileFormat)));
    const QString versionKey = QStringLiteral("version");
    if (!reader.Has(versionKey))
        Refuse(KeyPlace(versionKey), QStringLiteral("is missing"));
    const QJsonValue versionField = reader.Take(versionKey);
    if (!versionField.isDouble() || versionField.toDouble() != DeviceFileVersion)
        Refuse(KeyPlace(versionKey), QStringLiteral("%1 is not a version this program reads (%2)")
                                         .arg(JsonText(versionField))
                                         .arg(DeviceFileVersion));

    DeviceDescription device;
    device.DeviceAddress = reader.Int(QStringLiteral("deviceAddress"), device.DeviceAddress, LowestDeviceAddress,
                                      HighestDeviceAddress);
    device.AddressCheck = reader.Bool(QStringLiteral("addressCheck"), false);
    device.BusMode = reader.Bool(QStringLiteral("busMode"), false);
    device.Protocol.MoreFunctions = reader.Bool(QStringLiteral("moreFunctions"), false);
    device.Protocol.Broadcast = reader.Bool(QStringLiteral("broadcast"), false);
    const QString moreAddressesKey = QStringLiteral("moreAddresses");
    device.MoreAddressesText = reader.String(moreAddressesKey, QString()).trimmed();
    if (!ParseAddressList(device.MoreAddressesText, device.Protocol.MoreAddresses))
        Refuse(KeyPlace(moreAddressesKey),
               QStringLiteral("\"%1\" is not a list of addresses %2 to %3 such as \"2, 5-8\"")
                   .arg(device.MoreAddressesText)
                   .arg(LowestDeviceAddress)
                   .arg(HighestDeviceAddress));
    device.Faults = ReadFaults(reader.Nested(QStringLiteral("faults")));
    for (int table = 0; table < 4; ++table)
        device.Rows[table] = ReadRows(reader.Array(DeviceListName(table)), table);
    reader.RefuseUnknownKeys();
    return device;
}

QByteArray DeviceText(const DeviceDescription& device)
{
    const FaultSettings& f = device.Faults;
    QByteArray text = "{\n";
    text += "  \"format\": " + JsonBytes(QLatin1String(DeviceFileFormat)) + ",\n";
    text += "  \"version\": " + QByteArray::number(DeviceFileVersion) + ",\n";
    text += "  \"deviceAddress\": " + QByteArray::number(device.DeviceAddress) + ",\n";
    text += "  \"addressCheck\": " + JsonBool(device.AddressCheck) + ",\n";
    text += "  \"busMode\": " + JsonBool(device.BusMode) + ",\n";
    text += "  \"moreFunctions\": " + JsonBool(device.Protocol.MoreFunctions) + ",\n";
    text += "  \"broadcast\": " + JsonBool(device.Protocol.Broadcast) + ",\n";
    text += "  \"moreAddresses\": " + JsonBytes(device.MoreAddressesText) + ",\n";
    text += "  \"faults\": {\n";
    text += "    \"noReply\": {" + RuleText(f.NoReply) + "},\n";
    text += "    \"delay\": {" + RuleText(f.Delay) + ", \"ms\": " + QByteArray::number(f.DelayMs) +
            ", \"random\": " + JsonBool(f.DelayRandom) + ", \"minMs\": " + QByteArray::number(f.DelayMinMs) +
            ", \"maxMs\": " + QByteArray::number(f.DelayMaxMs) + "},\n";
    text += "    \"exception\": {" + RuleText(f.Exception) + ", \"code\": " + QByteArray::number(f.ExceptionCode) +
            "},\n";
    text += "    \"corrupt\": {" + RuleText(f.Corrupt) + ", \"how\": \"" + CorruptionNames[int(f.CorruptHow)] +
            "\", \"cutBytes\": " + QByteArray::number(f.CutBytes) +
            ", \"changedByteAt\": " + QByteArray::number(f.ChangedByteAt) + "},\n";
    text += "    \"split\": {" + RuleText(f.Split) + ", \"gapMs\": " + QByteArray::number(f.SplitGapMs) +
            ", \"at\": " + QByteArray::number(f.SplitAt) + "}\n";
    text += "  }";
    for (int table = 0; table < 4; ++table) {
        text += ",\n  \"" + DeviceListName(table).toLatin1() + "\": [";
        const std::vector<DeviceRow>& rows = device.Rows[table];
        for (size_t i = 0; i < rows.size(); ++i) {
            text += (i == 0 ? "\n" : ",\n");
            text += "    {\"address\": " + QByteArray::number(rows[i].Address) +
                    ", \"value\": " + QByteArray::number(rows[i].Value) + "}";
        }
        text += rows.empty() ? "]" : "\n  ]";
    }
    text += "\n}\n";
    return text;
}

DeviceDescription ReadDeviceFile(const QString& path)
{
    const QString load = QStringLiteral("load");
    const RegularFileRead file = ReadRegularFile(path, DeviceFileMaxBytes);
    switch (file.Result) {
    case RegularFileRead::Outcome::Read:
        break;
    case RegularFileRead::Outcome::NotRegular:
    case RegularFileRead::Outcome::CannotOpen:
        throw EDeviceFile(path, QString(), file.Reason, load);
    case RegularFileRead::Outcome::TooLarge:
        throw EDeviceFile(path, QString(),
                          QStringLiteral("the file is %1 bytes long; a device file must be smaller than %2 bytes")
                              .arg(file.Size)
                              .arg(DeviceFileMaxBytes),
                          load);
    }
    try {
        return ParseDevice(file.Bytes);
    } catch (const EDeviceFile& refused) {
        throw EDeviceFile(path, refused.Place, refused.Reason, load);
    }
}

void WriteDeviceFile(const QString& path, const DeviceDescription& device)
{
    const QString reason = ReplaceFileContents(path, DeviceText(device));
    if (!reason.isEmpty())
        throw EDeviceFile(path, QString(), reason, QStringLiteral("save"));
}

void SaveDeviceFile(const QString& path, TSlaveEngine& engine, const QString& moreAddressesText)
{
    DeviceDescription device;
    try {
        device = DescribeDevice(engine, moreAddressesText);
    } catch (const EDeviceFile& refused) {
        throw EDeviceFile(path, refused.Place, refused.Reason, QStringLiteral("save"));
    }
    WriteDeviceFile(path, device);
}

DeviceDescription DescribeDevice(TSlaveEngine& engine, const QString& moreAddressesText)
{
    DeviceDescription device;
    const QString addressText = engine.DeviceAddressText();
    int32_t deviceAddress = 0;
    if (!TryStrToInt(addressText, deviceAddress))
        Refuse(QStringLiteral("the device address"), InvalidIntegerMessage(addressText));
    if (deviceAddress < LowestDeviceAddress || deviceAddress > HighestDeviceAddress)
        Refuse(QStringLiteral("the device address"), QStringLiteral("%1 is outside %2 to %3")
                                                         .arg(deviceAddress)
                                                         .arg(int(LowestDeviceAddress))
                                                         .arg(int(HighestDeviceAddress)));
    device.DeviceAddress = deviceAddress;
    device.AddressCheck = engine.AddressCheckOn();
    device.BusMode = engine.BusMode();
    device.Protocol = engine.Protocol();
    device.MoreAddressesText = moreAddressesText.trimmed();
    device.Faults = engine.Faults();

    const RegisterBank& bank = engine.Bank();
    const uint16_t* cells[4] = {bank.Coils, bank.DiscreteInputs, bank.HoldingRegs, bank.InputRegs};
    // The lists take each address once; only keys that name none are refused.
    for (int table = 0; table < 4; ++table) {
        const TKeyValueRows& rows = engine.Rows(TSlaveEngine::Table(table));
        std::vector<DeviceRow>& written = device.Rows[table];
        written.reserve(size_t(rows.RowCount()));
        for (int position = 1; position <= rows.RowCount(); ++position) {
            const QString key = rows.Cell(TKeyValueRows::KeyColumn, position);
            uint16_t address = 0;
            if (!KeyAddress(key, address)) {
                int32_t number = 0;
                RefuseRow(table, position, TryStrToInt(key, number)
                                               ? AddressOutOfRangeMessage(number)
                                               : QStringLiteral("its address '%1' is not a number").arg(key));
            }
            written.push_back({address, cells[table][address]});
        }
    }
    return device;
}

void LoadDeviceRows(TSlaveEngine& engine, const DeviceDescription& device)
{
    RegisterBank& bank = engine.Bank();
    for (uint16_t* cells : {bank.Coils, bank.DiscreteInputs, bank.HoldingRegs, bank.InputRegs})
        std::fill(cells, cells + TableSize, uint16_t(0));
    for (int table = 0; table < 4; ++table) {
        const auto which = TSlaveEngine::Table(table);
        engine.Rows(which).Clear();
        RegisterRowTable& rows = engine.RowTable(which);
        // Keys as an import writes them, values in decimal: the value form
        // follows the list's HEX box as soon as the row is stored.
        for (const DeviceRow& row : device.Rows[table])
            rows.AppendImported(HexText(row.Address), QString::number(row.Value));
    }
}

void ApplyDeviceSettings(TSlaveEngine& engine, const DeviceDescription& device)
{
    engine.SetDeviceAddressText(QString::number(device.DeviceAddress));
    engine.SetAddressCheck(device.AddressCheck);
    engine.SetProtocolOptions(device.Protocol);
    engine.SetFaults(device.Faults);
}
