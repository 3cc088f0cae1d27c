/*
 * Reads and writes the JSON text that describes the devices of a line. ParseDeviceFile checks
 * format and version, then ReadDevice takes the known keys of a device through an ObjectReader,
 * which refuses the keys that are left over. DeviceFileText builds the same structure as text in
 * the newest version. Refusals travel as EJsonRefusal, leave ParseDeviceFile as EDeviceFile and
 * get their path in ReadDeviceFile. For each table the rows must be read before the cells, because
 * both passes share one owner array that records which addresses are taken.
 */
#include "registers/DeviceFile.h"

#include "framework/FileReplace.h"
#include "framework/JsonReader.h"
#include "framework/NumericText.h"
#include "framework/QuotedText.h"
#include "framework/RegularFile.h"
#include "modbus/RequestLayout.h"

#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

// The text the "format" key must hold. DeviceFileText writes it and ParseDeviceFile compares it
// exactly, so with another text here the files saved before would be refused.
const char* const DeviceFileFormat = "varnel-device";

namespace {

// Every key of the format, spelt once for the reader and the writer.
namespace Key {
constexpr char Format[] = "format";
constexpr char Version[] = "version";
constexpr char BusMode[] = "busMode";
constexpr char GatewayException[] = "gatewayException";
constexpr char Devices[] = "devices";
constexpr char Name[] = "name";
constexpr char DeviceAddress[] = "deviceAddress";
constexpr char AddressCheck[] = "addressCheck";
constexpr char MoreFunctions[] = "moreFunctions";
constexpr char Broadcast[] = "broadcast";
constexpr char MoreAddresses[] = "moreAddresses";
constexpr char Identity[] = "identity";
constexpr char Vendor[] = "vendor";
constexpr char Product[] = "product";
// Spelt like Version, but it stands inside the identity object while Version stands at the top of
// the file, so the two do not meet.
constexpr char IdentityVersion[] = "version";
constexpr char ServerId[] = "serverId";
constexpr char Faults[] = "faults";
constexpr char Cells[] = "cells";
// Used for rows and cells, and again inside a follow behaviour, where it gives the address of the
// source.
constexpr char Address[] = "address";
constexpr char Value[] = "value";
// A row's form (TypedValue.h), and its registers given one by one.
constexpr char Type[] = "type";
constexpr char Order[] = "order";
constexpr char Registers[] = "registers";
constexpr char Pad[] = "pad";
constexpr char Words[] = "words";
// A row's behaviour and its keys (RowBehaviour.h).
constexpr char Behaviour[] = "behaviour";
constexpr char Kind[] = "kind";
constexpr char EveryMs[] = "everyMs";
constexpr char OnRead[] = "onRead";
constexpr char Step[] = "step";
constexpr char Min[] = "min";
constexpr char Max[] = "max";
constexpr char Wrap[] = "wrap";
constexpr char PeriodMs[] = "periodMs";
constexpr char Shape[] = "shape";
constexpr char Amplitude[] = "amplitude";
constexpr char Offset[] = "offset";
constexpr char Walk[] = "walk";
constexpr char Since[] = "since";
constexpr char SourceTable[] = "table";
constexpr char DelayMs[] = "delayMs";
constexpr char Scale[] = "scale";
// A run of plain cells from its address up (version 3).
constexpr char Hex[] = "hex";
constexpr char Bits[] = "bits";
// A fault rule's own keys, and the parameters of each fault.
constexpr char On[] = "on";
constexpr char Rate[] = "rate";
constexpr char Nth[] = "nth";
constexpr char Percent[] = "percent";
constexpr char Functions[] = "functions";
constexpr char Ms[] = "ms";
constexpr char Random[] = "random";
constexpr char MinMs[] = "minMs";
constexpr char MaxMs[] = "maxMs";
constexpr char Code[] = "code";
constexpr char How[] = "how";
constexpr char CutBytes[] = "cutBytes";
constexpr char ChangedByteAt[] = "changedByteAt";
constexpr char GapMs[] = "gapMs";
constexpr char At[] = "at";
constexpr char Close[] = "close";
constexpr char When[] = "when";
// Used at the top of the faults object and again in a random behaviour. Each is a seed of its own.
constexpr char Seed[] = "seed";
}  // namespace Key

QString K(const char* key)
{
    return QLatin1String(key);
}

// Indexed by table number, so the order carries meaning: BitTable counts 0 and 1 as the bit lists,
// and Rows and Cells of a device use the same index.
const char* const ListNames[DeviceTables] = {"coils", "discreteInputs", "holdingRegisters", "inputRegisters"};

// ReadRule casts the position of the name it finds to the enum, and RuleText goes from the enum
// back to the name. The assertion below keeps both ways in step. The two name lists after it work
// alike.
const char* const RateNames[] = {"every", "everyNth", "percent"};
static_assert(int(FaultRule::Rate::Every) == 0 && int(FaultRule::Rate::EveryNth) == 1 &&
                  int(FaultRule::Rate::Percent) == 2,
              "RateNames follow FaultRule::Rate");
const char* const CorruptionNames[] = {"badCrc", "otherDevice", "cutShort", "changedByte"};
static_assert(int(Corruption::BadCrc) == 0 && int(Corruption::OtherDevice) == 1 && int(Corruption::CutShort) == 2 &&
                  int(Corruption::ChangedByte) == 3,
              "CorruptionNames follow Corruption");

const char* const CloseWhenNames[] = {"beforeReply", "afterReply"};
static_assert(int(CloseWhen::BeforeReply) == 0 && int(CloseWhen::AfterReply) == 1, "CloseWhenNames follow CloseWhen");

// The fault rules by their names in the file; the connection closed is
// read and written beside them, as a file without it stays as it was.
struct FaultRuleName {
    const char* Name;
    FaultRule FaultSettings::*Rule;
};
// FaultsText pairs entry i with its own parameters[i], so a rule added or moved here must be added
// or moved there too.
const FaultRuleName FaultRules[] = {
    {"noReply", &FaultSettings::NoReply}, {"delay", &FaultSettings::Delay}, {"exception", &FaultSettings::Exception},
    {"corrupt", &FaultSettings::Corrupt}, {"split", &FaultSettings::Split},
};

// The identity's texts by their names in the file.
struct IdentityText {
    const char* Name;
    QByteArray DeviceIdentity::*Text;
};
// The reader and the writer both walk this table, so a text added here is read, checked for length
// and saved without further code.
const IdentityText IdentityTexts[] = {
    {Key::Vendor, &DeviceIdentity::Vendor},
    {Key::Product, &DeviceIdentity::Product},
    {Key::IdentityVersion, &DeviceIdentity::Version},
    {Key::ServerId, &DeviceIdentity::ServerId},
};

bool BitTable(int table)
{
    return table == 0 || table == 1;
}

// Takes the keys that all fault rules share and leaves a rule's own keys in the reader. The caller
// must take those before it calls RefuseUnknownKeys, or they would be refused. A key that is not
// given keeps the value of fallback.
FaultRule ReadRule(ObjectReader& reader, const FaultRule& fallback)
{
    FaultRule rule = fallback;
    rule.On = reader.Bool(K(Key::On), fallback.On);
    rule.How = FaultRule::Rate(reader.Choice(K(Key::Rate), int(fallback.How), RateNames, 3));
    rule.Nth = reader.Int(K(Key::Nth), fallback.Nth, 1, FaultMaxNth);
    rule.Percent = reader.Int(K(Key::Percent), fallback.Percent, 0, 100);
    const QString functionsKey = K(Key::Functions);
    if (reader.Has(functionsKey)) {
        const QJsonArray functions = reader.Array(functionsKey);
        // A list that is given replaces the fallback's list and is not added to it, so an empty
        // list in the file leaves the rule with no function codes.
        rule.Functions.clear();
        for (qsizetype i = 0; i < functions.size(); ++i) {
            const QString place = KeyPlace(reader.PathOf(functionsKey)) + QStringLiteral(", item %1").arg(i + 1);
            // The range of 1 to 255 makes the cast to a byte lossless.
            const auto code = uint8_t(ObjectReader::WholeNumber(functions[i], place, 1, 255));
            // A code listed twice is kept once, at its first place: [3, 16, 3] becomes 3, 16.
            if (std::find(rule.Functions.begin(), rule.Functions.end(), code) == rule.Functions.end())
                rule.Functions.push_back(code);
        }
    }
    return rule;
}

}  // namespace

FaultSettings ParseFaultsObject(const QJsonObject& object, const QString& path)
{
    // Keeps the defaults apart from the settings being filled, so that each missing key is
    // answered with its default whatever has been read before.
    const FaultSettings fallback;
    FaultSettings faults;
    ObjectReader reader(object, path);
    const QString seedKey = K(Key::Seed);
    // The seed stays unset without the key. FaultsText tests whether it is set, not its value, so
    // a seed of 0 is kept and saved as well.
    if (reader.Has(seedKey))
        faults.Seed = uint32_t(ObjectReader::WholeNumber64(reader.Take(seedKey), reader.PlaceOf(seedKey), 0, UINT32_MAX));
    for (const FaultRuleName& named : FaultRules) {
        const QString name = K(named.Name);
        const QJsonObject ruleObject = reader.Nested(name);
        ObjectReader rule(ruleObject, reader.PathOf(name));
        // The member pointer names the rule to fill, and the branches below compare the same
        // pointer to find out which parameters of its own the rule has.
        faults.*named.Rule = ReadRule(rule, fallback.*named.Rule);
        if (named.Rule == &FaultSettings::Delay) {
            faults.DelayMs = rule.Int(K(Key::Ms), fallback.DelayMs, 0, FaultMaxMs);
            faults.DelayRandom = rule.Bool(K(Key::Random), fallback.DelayRandom);
            faults.DelayMinMs = rule.Int(K(Key::MinMs), fallback.DelayMinMs, 0, FaultMaxMs);
            faults.DelayMaxMs = rule.Int(K(Key::MaxMs), fallback.DelayMaxMs, 0, FaultMaxMs);
            // A random delay is drawn from minMs up to maxMs.
            if (faults.DelayMinMs > faults.DelayMaxMs) {
                // The limits are compared after the defaults are filled in, and even when "random"
                // is off. A file that gives only minMs can therefore be refused because of the
                // default maxMs, and the message marks the missing one as not given. Equal limits
                // are accepted.
                const auto given = [&rule](const char* key, int ms) {
                    return QStringLiteral("%1 %2%3").arg(K(key), QString::number(ms),
                                                         rule.Has(K(key)) ? QString() : QStringLiteral(" (not given)"));
                };
                RefuseJson(KeyPlace(reader.PathOf(name)),
                           QStringLiteral("%1 is above %2")
                               .arg(given(Key::MinMs, faults.DelayMinMs), given(Key::MaxMs, faults.DelayMaxMs)));
            }
        } else if (named.Rule == &FaultSettings::Exception) {
            faults.ExceptionCode = uint8_t(rule.Int(K(Key::Code), fallback.ExceptionCode, 1, 255));
        } else if (named.Rule == &FaultSettings::Corrupt) {
            faults.CorruptHow = Corruption(rule.Choice(K(Key::How), int(fallback.CorruptHow), CorruptionNames, 4));
            faults.CutBytes = rule.Int(K(Key::CutBytes), fallback.CutBytes, 1, FaultMaxFrameBytes);
            // A position counted from 0, so its highest value is one below FaultMaxFrameBytes,
            // whereas cutBytes above is a count that starts at 1.
            faults.ChangedByteAt = rule.Int(K(Key::ChangedByteAt), fallback.ChangedByteAt, 0, FaultMaxFrameBytes - 1);
        } else if (named.Rule == &FaultSettings::Split) {
            faults.SplitGapMs = rule.Int(K(Key::GapMs), fallback.SplitGapMs, 0, FaultMaxMs);
            faults.SplitAt = rule.Int(K(Key::At), fallback.SplitAt, 0, FaultMaxFrameBytes - 1);
        }
        rule.RefuseUnknownKeys();
    }
    {
        const QString name = K(Key::Close);
        const QJsonObject ruleObject = reader.Nested(name);
        ObjectReader rule(ruleObject, reader.PathOf(name));
        faults.Close = ReadRule(rule, fallback.Close);
        faults.CloseAt = CloseWhen(rule.Choice(K(Key::When), int(fallback.CloseAt), CloseWhenNames, 2));
        rule.RefuseUnknownKeys();
    }
    reader.RefuseUnknownKeys();
    return faults;
}

namespace {

DeviceIdentity ReadIdentity(const QJsonObject& object, const QString& path)
{
    // Starts from the program's own identity, so a text the file leaves out keeps that one. A text
    // given as "" does replace it, because the test below is for the key and not for its content.
    DeviceIdentity identity = ProgramIdentity();
    ObjectReader reader(object, path);
    for (const IdentityText& named : IdentityTexts) {
        const QString key = K(named.Name);
        if (!reader.Has(key))
            continue;
        const QByteArray text = reader.String(key, QString()).toUtf8();
        // The limit is on UTF-8 bytes, not on characters: an accented letter such as é counts as
        // two.
        if (text.size() > MaxIdentityText)
            RefuseJson(reader.PlaceOf(key),
                       QStringLiteral("is %1 bytes long; at most %2 fit a reply").arg(text.size()).arg(MaxIdentityText));
        identity.*named.Text = text;
    }
    reader.RefuseUnknownKeys();
    return identity;
}

// One of `names` (in the order of the enum it stands for), or refused at
// place with the names it may be.
int NameFrom(const QJsonValue& value, const QString& place, const QStringList& names)
{
    // The match is exact, upper and lower case included. A value that is no string falls through
    // to the same refusal, so 5 and "foo" are reported alike. The position returned is what
    // callers cast to the enum.
    if (value.isString()) {
        if (const qsizetype at = names.indexOf(value.toString()); at >= 0)
            return int(at);
    }
    QStringList quoted;
    for (const QString& name : names)
        quoted << u'"' + name + u'"';
    RefuseJson(place, QStringLiteral("%1 is not one of %2").arg(ShownValue(value), quoted.join(QStringLiteral(", "))));
}

// ReadFormat casts a position in this list to ValueType, so the order must be that of the enum.
// The same holds for the lists of word orders and pads below.
QStringList TypeNamesInOrder()
{
    QStringList names;
    for (const ValueType type : {ValueType::U16, ValueType::I16, ValueType::U32, ValueType::I32, ValueType::F32,
                                 ValueType::U64, ValueType::I64, ValueType::F64, ValueType::Text})
        names << TypeName(type);
    return names;
}

QStringList OrderNamesInOrder()
{
    QStringList names;
    for (const WordOrder order : {WordOrder::ABCD, WordOrder::CDAB, WordOrder::BADC, WordOrder::DCBA})
        names << OrderName(order);
    return names;
}

QStringList PadNamesInOrder()
{
    return {PadName(TextPad::Nul), PadName(TextPad::Space)};
}

// The text of a typed row's JSON value: a string as it is; a number as the
// file gives it (literal, when the document holds another value), else as
// the exact whole number the reader took it for, or the double it read.
std::optional<QString> ValueTextOf(const QJsonValue& value, const QByteArray& literal)
{
    if (value.isString())
        return value.toString();
    // True, false, null, lists and objects give no text. ReadWords then refuses the row with a
    // message that fits its type.
    if (!value.isDouble())
        return std::nullopt;
    // WholeNumberText is tried first. A literal that it does not take for a whole number is passed
    // on as the file writes it.
    if (!literal.isEmpty())
        return WholeNumberText(literal).value_or(QString::fromLatin1(literal));
    const QVariant number = value.toVariant();
    // Asking for the 64-bit integer avoids the rounding of a double, which starts above 2^53:
    // 9007199254740993 would come out as 9007199254740992.
    if (number.typeId() == QMetaType::LongLong)
        return QString::number(number.toLongLong());
    return ShortestText(value.toDouble());
}

// The form a row's keys give; `place` names the row.
ValueFormat ReadFormat(ObjectReader& row, const QString& place)
{
    // Keys that are not given keep the defaults of ValueFormat.
    ValueFormat format;
    if (row.Has(K(Key::Type)))
        format.Type = ValueType(NameFrom(row.Take(K(Key::Type)), place + QStringLiteral(", type"), TypeNamesInOrder()));
    if (row.Has(K(Key::Order)))
        format.Order =
            WordOrder(NameFrom(row.Take(K(Key::Order)), place + QStringLiteral(", order"), OrderNamesInOrder()));
    const bool text = format.Type == ValueType::Text;
    // These keys would have no effect on a number, so they are refused here with the reason
    // instead of being reported later as unknown.
    for (const char* key : {Key::Registers, Key::Pad}) {
        if (!text && row.Has(K(key)))
            RefuseJson(place + QStringLiteral(", ") + K(key), QStringLiteral("belongs to a text row only"));
    }
    if (text) {
        // The value does not tell how many registers a text covers, since a shorter text is
        // padded. The count must be given, because the address checks that follow go by it.
        if (!row.Has(K(Key::Registers)))
            RefuseJson(place, QStringLiteral("is a text row without \"registers\" (1 to %1)").arg(MaxTextRegisters));
        format.TextRegisters = ObjectReader::WholeNumber(row.Take(K(Key::Registers)),
                                                         place + QStringLiteral(", registers"), 1, MaxTextRegisters);
        if (row.Has(K(Key::Pad)))
            format.Pad = TextPad(NameFrom(row.Take(K(Key::Pad)), place + QStringLiteral(", pad"), PadNamesInOrder()));
    }
    return format;
}

// The registers of a typed row from its "value" or "words"; literal is the
// value's number as the file writes it when the document holds another one.
std::vector<uint16_t> ReadWords(ObjectReader& row, const ValueFormat& format, const QString& place,
                                const QByteArray& literal)
{
    // "words" gives the registers as they are, with no conversion by type. TypedRowText uses it
    // for registers that its value text would not bring back.
    if (row.Has(K(Key::Words))) {
        const QString wordsPlace = place + QStringLiteral(", words");
        const QJsonValue field = row.Take(K(Key::Words));
        if (!field.isArray())
            RefuseJson(wordsPlace, QStringLiteral("must be a list in brackets"));
        const QJsonArray items = field.toArray();
        // The list must cover the value exactly: an f64 takes four registers, so three or five
        // items are refused.
        if (items.size() != format.Registers())
            RefuseJson(wordsPlace,
                       QStringLiteral("lists %1 registers; the value takes %2").arg(items.size()).arg(format.Registers()));
        std::vector<uint16_t> words;
        for (qsizetype i = 0; i < items.size(); ++i)
            words.push_back(uint16_t(
                ObjectReader::WholeNumber(items[i], wordsPlace + QStringLiteral(", item %1").arg(i + 1), 0, 0xFFFF)));
        return words;
    }
    const QString valuePlace = place + QStringLiteral(", value");
    // The caller has already made sure that exactly one of "value" and "words" is given, so
    // without "words" the value is there.
    const QJsonValue field = row.Take(K(Key::Value));
    // A text row takes only a string: 123 without quotes is refused and not read as the text
    // "123". Numeric types take either form, which is how a number too large for JSON can still be
    // given.
    const std::optional<QString> text =
        format.Type == ValueType::Text && !field.isString() ? std::nullopt : ValueTextOf(field, literal);
    if (!text)
        RefuseJson(valuePlace, format.Type == ValueType::Text ? QStringLiteral("must be a text in quotes")
                                                              : QStringLiteral("must be a number or a text in quotes"));
    // A whole number beyond the 64-bit signed ones is read as a double, which
    // has lost its last digits by then; the literal keeps them, but such a
    // number is refused all the same, whether the double is exact (2^63) or
    // not (-2^63 - 1, held as -2^63): a JSON number that large is not read
    // as written everywhere. One read as a 64-bit integer is exact, 2^63 - 1
    // included, whose double would be 2^63.
    if (format.Integer() && field.isDouble()) {
        const std::optional<QString> whole = literal.isEmpty() ? HeldWholeNumberText(field) : WholeNumberText(literal);
        uint64_t bits = 0;
        // A number that has a whole text is tried as a signed 64-bit integer. Only one without
        // such a text is measured by its double, against 2^63.
        const bool beyond =
            whole ? !TryReadInteger(*whole, 64, true, bits) : std::fabs(field.toDouble()) >= 9223372036854775808.0;
        if (beyond)
            RefuseJson(valuePlace, QStringLiteral("is too large for a JSON number to hold exactly; write it in "
                                                  "quotes (%1)")
                                       .arg(RangeText(format)));
    }
    try {
        // EncodeValue throws when the text does not suit the type. The catch turns that into a
        // refusal that names the row.
        return EncodeValue(format, *text);
    } catch (const ETypedValue& refused) {
        RefuseJson(valuePlace, refused.Message);
    }
}

// A run's text, its cells from the item's address up: four hexadecimal
// digits a register, or a '0' or '1' a bit. `place` names the key.
std::vector<uint16_t> ReadRun(const QJsonValue& field, bool bits, int address, const QString& place)
{
    if (!field.isString())
        RefuseJson(place, QStringLiteral("must be a text in quotes"));
    const QString text = field.toString();
    // A register takes four digits and a bit takes one, so "04d204d3" is two registers, while
    // "0110" is four bits in a bit list.
    const qsizetype perCell = bits ? 1 : 4;
    if (text.isEmpty())
        RefuseJson(place, QStringLiteral("holds no cell"));
    // With bits the remainder is 0 for any length, so only registers can be refused here: "04d"
    // has 3 digits.
    if (text.size() % perCell != 0)
        RefuseJson(place, QStringLiteral("holds %1 digits; a register takes 4").arg(text.size()));
    const qsizetype count = text.size() / perCell;
    // One cell at 65535 still fits, as 65535 + 1 = 65536. The check must hold before the caller
    // marks the cells, because its owner array has just TableSize entries.
    if (address + count > TableSize)
        RefuseJson(place, QStringLiteral("runs past 65535: %1 cells from address %2").arg(count).arg(address));
    std::vector<uint16_t> values(static_cast<size_t>(count));
    const char16_t* digits = reinterpret_cast<const char16_t*>(text.constData());
    for (qsizetype i = 0; i < count; ++i) {
        if (bits) {
            if (digits[i] != u'0' && digits[i] != u'1')
                RefuseJson(place, QStringLiteral("character %1 is not 0 or 1").arg(i + 1));
            values[size_t(i)] = uint16_t(digits[i] - u'0');
            continue;
        }
        unsigned value = 0;
        // The highest digit comes first: "04d2" builds up as 0, 4, 0x4d and 0x4d2, which is 1234.
        // RunText writes the digits in the same order.
        for (qsizetype d = 4 * i; d < 4 * i + 4; ++d) {
            const int digit = HexDigitValue(digits[d]);
            if (digit < 0)
                RefuseJson(place, QStringLiteral("character %1 is not a hexadecimal digit").arg(d + 1));
            value = value << 4 | unsigned(digit);
        }
        values[size_t(i)] = uint16_t(value);
    }
    return values;
}

// Positions in these two lists are cast to RampShape and TimeSince, and BehaviourText indexes them
// with the enum values, so each list must keep the order of its enum.
const char* const ShapeNames[] = {"sawtooth", "triangle"};
const char* const SinceNames[] = {"start", "unix"};

// The keys of a behaviour read with their place: the behaviour's place and
// the key, "holdingRegisters row 3, behaviour everyMs", so that a refusal
// names the field once.
class BehaviourKeys {
public:
    // The reader gets an empty path because the refusals made here use Place instead, which
    // already names the row and the behaviour.
    BehaviourKeys(const QJsonObject& object, QString place) : Reader(object, QString()), Place(std::move(place)) {}

    QString PlaceOf(const char* key) const { return Place + u' ' + K(key); }
    bool Has(const char* key) const { return Reader.Has(K(key)); }
    QJsonValue Take(const char* key) { return Reader.Take(K(key)); }

    // A number, whole or not.
    double Number(const char* key, double fallback)
    {
        return Read(key, fallback, &QJsonValue::isDouble, &QJsonValue::toDouble, "is not a number");
    }
    uint32_t Whole(const char* key, uint32_t fallback)
    {
        // The upper limit is the largest 32-bit number, so the cast cannot cut anything off.
        return Has(key) ? uint32_t(ObjectReader::WholeNumber64(Take(key), PlaceOf(key), 0,
                                                               std::numeric_limits<uint32_t>::max()))
                        : fallback;
    }
    bool Bool(const char* key, bool fallback)
    {
        return Read(key, fallback, &QJsonValue::isBool, &QJsonValue::toBool, "is not true or false");
    }
    int Choice(const char* key, int fallback, const char* const* names, int count)
    {
        if (!Has(key))
            return fallback;
        QStringList choices;
        for (int i = 0; i < count; ++i)
            choices << QLatin1String(names[i]);
        return NameFrom(Take(key), PlaceOf(key), choices);
    }
    void RefuseUnknownKeys() const { Reader.RefuseUnknownKeys(Place); }

private:
    // The key's value when it is of the kind `is` tells, else refused as
    // "<value> <reason>"; fallback without the key.
    template <typename Value>
    Value Read(const char* key, Value fallback, bool (QJsonValue::*is)() const, Value (QJsonValue::*to)(Value) const,
               const char* reason)
    {
        // The kind is tested after the key is known to be there, so a missing key is not an error
        // while a wrong one is: "step": "2" is refused as no number.
        if (!Has(key))
            return fallback;
        const QJsonValue value = Take(key);
        if (!(value.*is)())
            RefuseJson(PlaceOf(key), ShownValue(value) + u' ' + QLatin1String(reason));
        // The Value() passed here is the default of the conversion. It does not come into play,
        // because the kind was checked above.
        return (value.*to)(Value());
    }

    ObjectReader Reader;
    QString Place;
};

// A check's message "field: reason" as a refusal at the field of the
// behaviour's place.
[[noreturn]] void RefuseBehaviour(const QString& place, const QString& message)
{
    // A message that names no field is placed at the behaviour as a whole, while one such as
    // "everyMs: reason" is placed at "..., behaviour everyMs".
    const BehaviourRefusal refusal = SplitBehaviourRefusal(message);
    RefuseJson(refusal.Field.isEmpty() ? place : place + u' ' + refusal.Field, refusal.Reason);
}

// A row's "behaviour" object, checked against its row; place names the
// behaviour ("holdingRegisters row 3, behaviour").
Behaviour ReadBehaviour(const QJsonValue& value, int table, const DeviceRow& row, const QString& place)
{
    if (!value.isObject())
        RefuseJson(place, QStringLiteral("must be an object such as {\"kind\": \"count\", \"everyMs\": 1000}"));
    const QJsonObject object = value.toObject();
    BehaviourKeys reader(object, place);
    if (!reader.Has(Key::Kind))
        RefuseJson(place, QStringLiteral("has no \"kind\""));
    const QJsonValue kindValue = reader.Take(Key::Kind);
    // toString gives an empty text for a value that is no string, so the name can be looked up
    // before the kind of value is tested. Both failures end in one refusal that shows the value
    // given.
    const std::optional<BehaviourKind> kind = KindFromName(kindValue.toString());
    if (!kindValue.isString() || !kind)
        RefuseJson(
            reader.PlaceOf(Key::Kind),
            QStringLiteral("%1 is not count, ramp, wave, random, toggle, time or follow").arg(ShownValue(kindValue)));
    ::Behaviour what;
    what.Kind = *kind;
    const bool follow = what.Kind == BehaviourKind::Follow;
    // The timing keys are not taken for a follow behaviour, so giving "everyMs" or "onRead" there
    // ends in the refusal of unknown keys below.
    if (!follow) {
        // The test is for the keys and not for their values: "onRead": false beside "everyMs" is
        // refused too.
        if (reader.Has(Key::OnRead) && reader.Has(Key::EveryMs))
            RefuseJson(place, QStringLiteral("gives both \"everyMs\" and \"onRead\""));
        what.OnRead = reader.Bool(Key::OnRead, false);
        what.EveryMs = reader.Whole(Key::EveryMs, what.EveryMs);
    }
    // Each case takes just the keys of its kind. A key of another kind, such as "amplitude" in a
    // count, stays in the reader and is refused after the switch. Keys that are not given keep the
    // defaults of Behaviour.
    switch (what.Kind) {
    case BehaviourKind::Count:
        what.Step = reader.Number(Key::Step, what.Step);
        what.Min = reader.Number(Key::Min, what.Min);
        what.Max = reader.Number(Key::Max, what.Max);
        what.Wrap = reader.Bool(Key::Wrap, what.Wrap);
        break;
    case BehaviourKind::Ramp:
        what.Min = reader.Number(Key::Min, what.Min);
        what.Max = reader.Number(Key::Max, what.Max);
        what.PeriodMs = reader.Whole(Key::PeriodMs, what.PeriodMs);
        what.Shape = RampShape(reader.Choice(Key::Shape, 0, ShapeNames, 2));
        break;
    case BehaviourKind::Wave:
        what.Amplitude = reader.Number(Key::Amplitude, what.Amplitude);
        what.Offset = reader.Number(Key::Offset, what.Offset);
        what.PeriodMs = reader.Whole(Key::PeriodMs, what.PeriodMs);
        break;
    case BehaviourKind::Random:
        what.Min = reader.Number(Key::Min, what.Min);
        what.Max = reader.Number(Key::Max, what.Max);
        what.Walk = reader.Number(Key::Walk, what.Walk);
        // The seed is set only when given, so that BehaviourText can leave it out again. The
        // fallback of 0 is not used here.
        if (reader.Has(Key::Seed))
            what.Seed = reader.Whole(Key::Seed, 0);
        break;
    case BehaviourKind::Toggle: break;
    case BehaviourKind::Time: what.Since = TimeSince(reader.Choice(Key::Since, 0, SinceNames, 2)); break;
    case BehaviourKind::Follow: {
        // Without "table" the source is looked for in the row's own list.
        QString tableName = DeviceListName(table);
        if (reader.Has(Key::SourceTable)) {
            const QJsonValue given = reader.Take(Key::SourceTable);
            if (!given.isString())
                RefuseJson(reader.PlaceOf(Key::SourceTable), QStringLiteral("must be a text in quotes"));
            tableName = given.toString();
        }
        // Marks the table as not found, so that an unknown name is refused below and does not pass
        // as whatever table the default names.
        what.SourceTable = -1;
        for (int source = 0; source < DeviceTables; ++source) {
            if (tableName == DeviceListName(source))
                what.SourceTable = source;
        }
        if (what.SourceTable < 0)
            RefuseJson(reader.PlaceOf(Key::SourceTable),
                       QStringLiteral("%1 is not coils, discreteInputs, holdingRegisters or inputRegisters")
                           .arg(QuotedText(tableName, u'"')));
        if (!reader.Has(Key::Address))
            RefuseJson(place, QStringLiteral("has no \"address\""));
        what.SourceAddress = uint16_t(
            ObjectReader::WholeNumber(reader.Take(Key::Address), reader.PlaceOf(Key::Address), 0, TableSize - 1));
        what.DelayMs = reader.Whole(Key::DelayMs, 0);
        what.Scale = reader.Number(Key::Scale, what.Scale);
        what.Offset = reader.Number(Key::Offset, what.Offset);
        break;
    }
    }
    reader.RefuseUnknownKeys();
    // Checks this behaviour alone against its own row, while the place in the file is still at
    // hand. ReadDevice calls CheckBehaviours again with all moving rows of the device together.
    const QString message = CheckBehaviours({MovingRow{table, row.Address, row.Format, what}});
    if (!message.isEmpty())
        RefuseBehaviour(place, message);
    return what;
}

// Rows or cells of one table: {"address": A, "value": V} each, an address
// once; a row of a register list may give a form and cover several
// addresses; from version 3 on an item may be a run of plain cells,
// {"address": A, "hex": "..."} or {"address": A, "bits": "..."}. Rows go to
// `rows` one by one (a run as its rows), cells to `cells` an item a run.
// owner holds, by address, the row (from 1) that lists or covers it, or
// minus the cell item that gives it, so that the cells can refuse a listed
// address and every item one listed before. path is the key path of the
// list, by which literals holds the numbers of the file that the document
// holds otherwise.
void ReadAddressValues(const QJsonArray& items, int table, int version, const QString& list,
                       std::vector<int32_t>& owner, const QString& listedIn, std::vector<DeviceRow>* rows,
                       std::vector<CellRun>* cells, const QString& path, const JsonLiterals& literals)
{
    const bool bits = BitTable(table);
    // Exactly one of rows and cells must be given, and this flag tells which. It also decides how
    // owner is marked and whether forms and behaviours are allowed.
    const bool listing = rows != nullptr;
    const QString runKey = K(bits ? Key::Bits : Key::Hex);
    const QString otherRunKey = K(bits ? Key::Hex : Key::Bits);
    if (listing)
        rows->reserve(size_t(items.size()));
    else
        cells->reserve(size_t(items.size()));
    for (qsizetype i = 0; i < items.size(); ++i) {
        // Items count from 1 in messages, in key paths and in owner, where 0 has to stay free to
        // mean an address nobody has taken.
        const int number = int(i) + 1;
        const QString place = QStringLiteral("%1 row %2").arg(list, QString::number(number));
        if (!items[i].isObject())
            RefuseJson(place, QStringLiteral("must be an object such as {\"address\": 0, \"value\": 1}"));
        const QJsonObject object = items[i].toObject();
        // Its path finds a key it does not know in the text.
        ObjectReader row(object, QStringLiteral("%1[%2]").arg(path, QString::number(number)));
        // Below version 3 a run is not looked for, so "hex" and "bits" stay in the reader as keys
        // it does not know.
        const bool run = version >= 3 && (row.Has(runKey) || row.Has(otherRunKey));
        if (run && row.Has(otherRunKey))
            RefuseJson(place + QStringLiteral(", ") + otherRunKey,
                       bits ? QStringLiteral("a list of bits gives a run as \"bits\"")
                            : QStringLiteral("a list of registers gives a run as \"hex\""));
        // A form can only be given in a list of registers. In a cell item without a run these keys
        // do not count as a form. They are left in the reader, which refuses them as unknown.
        const bool typedKeys = listing && !bits &&
                               (row.Has(K(Key::Type)) || row.Has(K(Key::Order)) || row.Has(K(Key::Registers)) ||
                                row.Has(K(Key::Pad)) || row.Has(K(Key::Words)));
        if ((listing && bits) || run) {
            for (const char* key : {Key::Type, Key::Order, Key::Registers, Key::Pad, Key::Words}) {
                if (row.Has(K(key)))
                    RefuseJson(place + QStringLiteral(", ") + K(key),
                               run ? QStringLiteral("a run holds plain cells, without a form")
                                   : QStringLiteral("a list of bits holds single bits, without a form"));
            }
        }
        if (!row.Has(K(Key::Address)))
            RefuseJson(place, QStringLiteral("has no \"%1\"").arg(K(Key::Address)));
        if (run && row.Has(K(Key::Value)))
            RefuseJson(place, QStringLiteral("gives both \"value\" and \"%1\"").arg(runKey));
        if (typedKeys && row.Has(K(Key::Value)) && row.Has(K(Key::Words)))
            RefuseJson(place, QStringLiteral("gives both \"value\" and \"words\""));
        // "words" can stand in for "value" only where forms are allowed. In a list of registers
        // the key itself makes typedKeys true, so {"address": 5, "words": [7]} is accepted without
        // a type.
        if (!run && !row.Has(K(Key::Value)) && !(typedKeys && row.Has(K(Key::Words))))
            RefuseJson(place, QStringLiteral("has no \"%1\"").arg(K(Key::Value)));
        const int address =
            ObjectReader::WholeNumber(row.Take(K(Key::Address)), place + QStringLiteral(", address"), 0, TableSize - 1);
        DeviceRow item{uint16_t(address), 0};
        std::vector<uint16_t> runValues;
        if (run) {
            runValues = ReadRun(row.Take(runKey), bits, address, place + QStringLiteral(", ") + runKey);
        } else if (typedKeys) {
            item.Format = ReadFormat(row, place);
            try {
                // Must come before the registers are marked in owner: an f32 at 65535 would need
                // 65536 as well, one past the end of the array.
                CheckFits(item.Format, uint32_t(address));
            } catch (const ETypedValue& refused) {
                RefuseJson(place, refused.Message);
            }
            // A plain form is held to the same rule as a row without form keys: a whole number
            // from 0 to 65535.
            if (item.Format.Plain() && row.Has(K(Key::Value))) {
                item.Value = uint16_t(
                    ObjectReader::WholeNumber(row.Take(K(Key::Value)), place + QStringLiteral(", value"), 0, 0xFFFF));
            } else {
                // The literals are looked up by key path, for instance
                // devices[2].holdingRegisters[3].value, so the spelling here must match the one
                // ParseJsonObject stores them under. With an empty literal ReadWords goes by the
                // JSON value itself.
                const QString valuePath = QStringLiteral("%1[%2].%3").arg(path, QString::number(number), K(Key::Value));
                item.Words = ReadWords(row, item.Format, place, literals.value(valuePath));
            }
            // A plain row keeps its register in Value, where RowsText looks for it, so a "words"
            // list of one item is moved over and Words is left empty.
            if (item.Format.Plain() && !item.Words.empty()) {
                item.Value = item.Words[0];
                item.Words.clear();
            }
        } else {
            const QJsonValue valueField = row.Take(K(Key::Value));
            const QString valuePlace = place + QStringLiteral(", value");
            // Tested ahead of WholeNumber so that 2 or 0.5 in a list of bits is reported as not 0
            // or 1, and not as a number out of range.
            if (bits && valueField.isDouble() && valueField.toDouble() != 0 && valueField.toDouble() != 1)
                RefuseJson(valuePlace, QStringLiteral("%1 is not 0 or 1").arg(JsonText(valueField)));
            item.Value = uint16_t(ObjectReader::WholeNumber(valueField, valuePlace, 0, bits ? 1 : 0xFFFF));
        }
        if (row.Has(K(Key::Behaviour))) {
            if (!listing || run)
                RefuseJson(place + QStringLiteral(", ") + K(Key::Behaviour),
                           QStringLiteral("only a row of a list may have one"));
            // Comes after the form, because the behaviour is checked against the row's address and
            // format.
            item.Moves = ReadBehaviour(row.Take(K(Key::Behaviour)), table, item,
                                       place + QStringLiteral(", ") + K(Key::Behaviour));
        }
        row.RefuseUnknownKeys(place);
        // The number of addresses the item takes up: the cells of a run, or the registers of the
        // form. An f32 at 100 marks 100 and 101, so a later row at 101 is refused and told the
        // number of the row that came first.
        const int covered = run ? int(runValues.size()) : item.Format.Registers();
        for (int at = address; at < address + covered; ++at) {
            int32_t& first = owner[size_t(at)];
            // While rows are read, a mark of either sign is a clash. While cells are read, only a
            // negative mark comes from another cell. A positive one was left by the rows of the
            // same table and is refused just below with the name of their list.
            if (listing ? first != 0 : first < 0)
                RefuseJson(
                    place,
                    QStringLiteral("address %1 is listed again (first in row %2)").arg(at).arg(listing ? first : -first));
            if (first > 0)
                RefuseJson(place, QStringLiteral("address %1 is listed in %2 row %3")
                                      .arg(QString::number(at), listedIn, QString::number(first)));
            first = listing ? number : -number;
        }
        if (!listing) {
            cells->push_back({uint16_t(address), run ? std::move(runValues) : std::vector<uint16_t>{item.Value}});
        } else if (run) {
            // A run in a list becomes single rows, so nothing after this has to know about runs.
            // RowsText finds them again when it saves.
            for (size_t at = 0; at < runValues.size(); ++at)
                rows->push_back({uint16_t(address + int(at)), runValues[at]});
        } else {
            rows->push_back(std::move(item));
        }
    }
}

// The keys of one device, at the top of a version 1 file or in an item of
// "devices"; prefix names the item in places ("devices[2] (\"pump\"), ").
DeviceDescription ReadDevice(ObjectReader& reader, int version, const QString& prefix, const JsonLiterals& literals)
{
    // A version 1 file has no device name, identity or cells. Those keys are not taken then, so
    // the caller refuses them as unknown, and the description keeps its defaults for them.
    const bool version1 = version == 1;
    DeviceDescription device;
    if (!version1)
        device.Name = reader.String(K(Key::Name), QString());
    device.DeviceAddress =
        reader.Int(K(Key::DeviceAddress), device.DeviceAddress, LowestDeviceAddress, HighestDeviceAddress);
    device.AddressCheck = reader.Bool(K(Key::AddressCheck), false);
    device.Protocol.MoreFunctions = reader.Bool(K(Key::MoreFunctions), false);
    device.Protocol.Broadcast = reader.Bool(K(Key::Broadcast), false);
    const QString moreAddressesKey = K(Key::MoreAddresses);
    // The trimmed text is kept beside the parsed list because DeviceText writes the text back: "2,
    // 5-8" is saved as it was typed and not as single addresses.
    device.MoreAddressesText = reader.String(moreAddressesKey, QString()).trimmed();
    if (!ParseAddressList(device.MoreAddressesText, device.Protocol.MoreAddresses))
        RefuseJson(reader.PlaceOf(moreAddressesKey),
                   QStringLiteral("%1 is not a list of addresses %2 to %3 such as \"2, 5-8\"")
                       .arg(QuotedText(device.MoreAddressesText, u'"'), QString::number(LowestDeviceAddress),
                            QString::number(HighestDeviceAddress)));
    if (!version1)
        device.Identity = ReadIdentity(reader.Nested(K(Key::Identity)), reader.PathOf(K(Key::Identity)));
    device.Faults = ParseFaultsObject(reader.Nested(K(Key::Faults)), reader.PathOf(K(Key::Faults)));
    const QJsonObject cells = version1 ? QJsonObject() : reader.Nested(K(Key::Cells));
    ObjectReader cellReader(cells, reader.PathOf(K(Key::Cells)));
    std::vector<int32_t> owner(TableSize);
    // The items are kept after they are read, because a behaviour refused further down has to be
    // traced back to its row in the file.
    QJsonArray lists[DeviceTables];
    for (int table = 0; table < DeviceTables; ++table) {
        const QString list = DeviceListName(table);
        // Each table has its own addresses, so the marks of the table before must go: coil 10 and
        // holding register 10 do not clash.
        std::fill(owner.begin(), owner.end(), 0);
        lists[table] = reader.Array(list);
        ReadAddressValues(lists[table], table, version, prefix + list, owner, QString(), &device.Rows[table], nullptr,
                          reader.PathOf(list), literals);
        ReadAddressValues(cellReader.Array(list), table, version, prefix + K(Key::Cells) + u'.' + list, owner, list,
                          nullptr, &device.Cells[table], cellReader.PathOf(list), literals);
    }
    cellReader.RefuseUnknownKeys();
    // Gathers the moving rows of all four tables, so that a behaviour can be checked together with
    // the others and not only on its own as in ReadBehaviour.
    std::vector<MovingRow> moving;
    for (int table = 0; table < DeviceTables; ++table) {
        for (const DeviceRow& row : device.Rows[table]) {
            if (row.Moves)
                moving.push_back({table, row.Address, row.Format, *row.Moves});
        }
    }
    if (!moving.empty()) {
        size_t refused = 0;
        const QString message = CheckBehaviours(moving, &refused);
        if (!message.isEmpty()) {
            // Named by the row of the file that holds the behaviour refused.
            const MovingRow& at = moving[refused];
            const QJsonArray& items = lists[at.Table];
            int number = 0;
            // The position in device.Rows does not lead back to the file, since a run becomes
            // several rows. The address does: no address is listed twice in one list, so the first
            // item with a behaviour at it is the right one.
            for (qsizetype i = 0; i < items.size() && number == 0; ++i) {
                const QJsonObject item = items[i].toObject();
                if (item.contains(K(Key::Behaviour)) && item.value(K(Key::Address)).toDouble() == at.Address)
                    number = int(i) + 1;
            }
            RefuseBehaviour(
                prefix + DeviceListName(at.Table) + QStringLiteral(" row %1, ").arg(number) + K(Key::Behaviour), message);
        }
    }
    return device;
}

// No two devices answer one address, their added addresses included.
void RefuseSharedAddresses(const std::vector<DeviceDescription>& devices)
{
    // The addresses are bytes, so 256 entries cover them all, and 0 marks an address that is still
    // free.
    int owner[256] = {};  // the item (from 1) that answers an address
    for (size_t i = 0; i < devices.size(); ++i) {
        const int item = int(i) + 1;
        for (const uint8_t address : devices[i].AnsweredAddresses()) {
            // The first device keeps the address and the later one is refused. The message names
            // both, the first one found again through the item number stored here.
            if (owner[address] != 0)
                RefuseJson(DeviceReference(item, devices[i].Name),
                           QStringLiteral("address %1 is answered by %2 already")
                               .arg(QString::number(address),
                                    DeviceReference(owner[address], devices[size_t(owner[address] - 1)].Name)));
            owner[address] = item;
        }
    }
}

// The name of a device of the file, when it gives one as a text.
QString NameIn(const QJsonValue& device)
{
    // Runs on items that may not have been checked yet. A device that is no object, or a name that
    // is no string, gives an empty text on the way instead of an error.
    const QString name = device.toObject().value(QLatin1String("name")).toString();
    return name.isValidUtf16() ? name : QString();  // a name refused for half a surrogate pair names nothing
}

// A place of the file as messages give it: a key inside a device as that
// device and the key's path within it ("devices[2] (\"pump\"), key
// \"faults.delay.msx\""), and a key nobody takes with its line and column.
QString FilePlace(const EJsonRefusal& refused, const QByteArray& text, const QJsonArray& devices)
{
    QString place = refused.Place;
    // Matches only at the start of a place. The first capture is the item number, the second the
    // dot that follows when the key lies inside the device.
    static const QRegularExpression deviceKey(QStringLiteral("^key \"devices\\[(\\d+)\\](\\.?)"));
    const QRegularExpressionMatch match = deviceKey.match(place);
    if (match.hasMatch()) {
        const int item = match.captured(1).toInt();
        // The number is tested against the list before it is used as an index, since the list may
        // be empty when the text could not be read as JSON. The name is left out then.
        const QString device =
            DeviceReference(item, item >= 1 && item <= devices.size() ? NameIn(devices[item - 1]) : QString());
        const QString rest = place.mid(match.capturedLength());
        // Without a dot the rest starts with the closing quote of the key, which is dropped. With
        // a dot the opening quote was cut off with the device part, so a new one is put before the
        // remaining path.
        place = match.captured(2).isEmpty() ? device + rest.mid(1) : device + QStringLiteral(", key \"") + rest;
    }
    if (!refused.KeyPath.isEmpty()) {
        // Searches the text again for the key, because the parsed document holds no positions.
        // When the key is not found, the place stays without line and column.
        const qsizetype at = KeyOffset(text, refused.KeyPath);
        if (at >= 0)
            place += QStringLiteral(", ") + LinePlace(text, at);
    }
    return place;
}

QByteArray JsonBool(bool on)
{
    return on ? "true" : "false";
}

QByteArray KeyText(const char* key)
{
    return QByteArray("\"") + key + "\": ";
}

QByteArray RuleText(const FaultRule& rule)
{
    QByteArray functions;
    for (const uint8_t code : rule.Functions)
        functions += (functions.isEmpty() ? "" : ", ") + QByteArray::number(code);
    // Writes all five shared keys even where they hold defaults, so a saved rule does not depend
    // on the defaults of the program that loads it. A rule's own parameters follow, and so begin
    // with a comma.
    return KeyText(Key::On) + JsonBool(rule.On) + ", " + KeyText(Key::Rate) + JsonBytes(K(RateNames[int(rule.How)])) +
           ", " + KeyText(Key::Nth) + QByteArray::number(rule.Nth) + ", " + KeyText(Key::Percent) +
           QByteArray::number(rule.Percent) + ", " + KeyText(Key::Functions) + "[" + functions + "]";
}

QByteArray FaultsText(const FaultSettings& f, const QByteArray& indent)
{
    const auto number = [](int value) { return QByteArray::number(value); };
    // One entry for each rule in FaultRules, in the same order: nothing for noReply, then delay,
    // exception, corrupt and split.
    const QByteArray parameters[] = {
        QByteArray(),
        ", " + KeyText(Key::Ms) + number(f.DelayMs) + ", " + KeyText(Key::Random) + JsonBool(f.DelayRandom) + ", " +
            KeyText(Key::MinMs) + number(f.DelayMinMs) + ", " + KeyText(Key::MaxMs) + number(f.DelayMaxMs),
        ", " + KeyText(Key::Code) + number(f.ExceptionCode),
        ", " + KeyText(Key::How) + JsonBytes(K(CorruptionNames[int(f.CorruptHow)])) + ", " + KeyText(Key::CutBytes) +
            number(f.CutBytes) + ", " + KeyText(Key::ChangedByteAt) + number(f.ChangedByteAt),
        ", " + KeyText(Key::GapMs) + number(f.SplitGapMs) + ", " + KeyText(Key::At) + number(f.SplitAt),
    };
    QByteArray text = KeyText(Key::Faults) + "{\n";
    if (f.Seed)
        text += indent + "  " + KeyText(Key::Seed) + QByteArray::number(*f.Seed) + ",\n";
    const FaultSettings start;
    // One difference from the defaults is enough to write the rule. A closing that is switched off
    // but has a changed percentage is saved too, so the setting is not lost.
    const bool close = f.Close.On != start.Close.On || f.Close.How != start.Close.How ||
                       f.Close.Nth != start.Close.Nth || f.Close.Percent != start.Close.Percent ||
                       f.Close.Functions != start.Close.Functions || f.CloseAt != start.CloseAt;
    for (size_t i = 0; i < std::size(FaultRules); ++i) {
        // JSON allows no comma after the last member, so the last rule of the table gets one only
        // when "close" follows.
        text += indent + "  " + KeyText(FaultRules[i].Name) + "{" + RuleText(f.*FaultRules[i].Rule) + parameters[i] +
                "}" + (i + 1 < std::size(FaultRules) || close ? ",\n" : "\n");
    }
    if (close) {
        text += indent + "  " + KeyText(Key::Close) + "{" + RuleText(f.Close) + ", " + KeyText(Key::When) +
                JsonBytes(K(CloseWhenNames[int(f.CloseAt)])) + "}\n";
    }
    return text + indent + "}";
}

// The keys of a typed row after its address: its form, then its value as
// the reader takes it back bit for bit, or its registers.
QByteArray TypedRowText(const DeviceRow& row)
{
    const ValueFormat& format = row.Format;
    QByteArray text = ", " + KeyText(Key::Type) + JsonBytes(TypeName(format.Type));
    const bool isText = format.Type == ValueType::Text;
    if (isText) {
        text += ", " + KeyText(Key::Registers) + QByteArray::number(format.TextRegisters) + ", " + KeyText(Key::Pad) +
                JsonBytes(PadName(format.Pad));
    }
    if (format.Registers() > 1 || isText)
        text += ", " + KeyText(Key::Order) + JsonBytes(OrderName(format.Order));
    const QString value = DecodeValue(format, row.Words.data());
    bool exact = false;
    try {
        // Tries the way back before trusting the text: the value is written only when encoding it
        // gives the very same registers. If it gives others, or encoding throws, exact stays false
        // and the registers are written as "words".
        exact = EncodeValue(format, value) == row.Words;
    } catch (const ETypedValue&) {
    }
    if (!exact) {
        QByteArray words;
        for (const uint16_t word : row.Words)
            words += (words.isEmpty() ? "" : ", ") + QByteArray::number(word);
        return text + ", " + KeyText(Key::Words) + "[" + words + "]";
    }
    // A JSON number reads back as a whole number when it has no point or
    // exponent (so -0 must stay a text) and as a double otherwise; a whole
    // number above the largest 64-bit signed one would be read as a double.
    bool asText = isText || value == u"nan" || value == u"inf" || value == u"-inf" || value == u"-0";
    // For u64 this replaces the result above. 9223372036854775807 is written as a number, while
    // 9223372036854775808 goes into quotes, because ReadWords refuses it as a bare number.
    if (format.Type == ValueType::U64)
        asText = value.toULongLong() > uint64_t(std::numeric_limits<int64_t>::max());
    return text + ", " + KeyText(Key::Value) + (asText ? JsonBytes(value) : value.toLatin1());
}

QByteArray BehaviourNumberText(double value)
{
    return ShortestText(value).toLatin1();
}

// `, "behaviour": {...}` with the keys of its kind.
QByteArray BehaviourText(const Behaviour& what)
{
    QByteArray text = ", " + KeyText(Key::Behaviour) + "{" + KeyText(Key::Kind) + JsonBytes(KindName(what.Kind));
    // Both helpers append to text with a comma in front, so they can only be used once the kind
    // has been written.
    const auto number = [&](const char* key, double value) { text += ", " + KeyText(key) + BehaviourNumberText(value); };
    const auto whole = [&](const char* key, uint64_t value) { text += ", " + KeyText(key) + QByteArray::number(value); };
    if (what.Kind != BehaviourKind::Follow) {
        // ReadBehaviour refuses a behaviour with both keys, so only one is written. "onRead" is
        // left out when it is off, and "everyMs" then shows the timing.
        if (what.OnRead)
            text += ", " + KeyText(Key::OnRead) + "true";
        else
            whole(Key::EveryMs, what.EveryMs);
    }
    switch (what.Kind) {
    case BehaviourKind::Count:
        number(Key::Step, what.Step);
        number(Key::Min, what.Min);
        number(Key::Max, what.Max);
        text += ", " + KeyText(Key::Wrap) + JsonBool(what.Wrap);
        break;
    case BehaviourKind::Ramp:
        number(Key::Min, what.Min);
        number(Key::Max, what.Max);
        whole(Key::PeriodMs, what.PeriodMs);
        text += ", " + KeyText(Key::Shape) + JsonBytes(K(ShapeNames[int(what.Shape)]));
        break;
    case BehaviourKind::Wave:
        number(Key::Amplitude, what.Amplitude);
        number(Key::Offset, what.Offset);
        whole(Key::PeriodMs, what.PeriodMs);
        break;
    case BehaviourKind::Random:
        number(Key::Min, what.Min);
        number(Key::Max, what.Max);
        number(Key::Walk, what.Walk);
        // Written only when set. A seed of 0 counts as set.
        if (what.Seed)
            whole(Key::Seed, *what.Seed);
        break;
    case BehaviourKind::Toggle: break;
    case BehaviourKind::Time: text += ", " + KeyText(Key::Since) + JsonBytes(K(SinceNames[int(what.Since)])); break;
    case BehaviourKind::Follow:
        // The source list is written even when it is the row's own, so the saved behaviour does
        // not rely on the reader's default.
        text += ", " + KeyText(Key::SourceTable) + JsonBytes(DeviceListName(what.SourceTable));
        whole(Key::Address, what.SourceAddress);
        whole(Key::DelayMs, what.DelayMs);
        number(Key::Scale, what.Scale);
        number(Key::Offset, what.Offset);
        break;
    }
    return text + "}";
}

// A run's item: {"address": A, "hex": "04d2..."} for registers (four
// digits a register, lowercase), {"address": A, "bits": "0110..."} for bits.
QByteArray RunText(int table, uint16_t address, const uint16_t* values, size_t count)
{
    const bool bits = BitTable(table);
    QByteArray text =
        "{" + KeyText(Key::Address) + QByteArray::number(address) + ", " + KeyText(bits ? Key::Bits : Key::Hex) + "\"";
    const qsizetype start = text.size();
    // Makes room for all digits at once and fills them in place: three registers need 12
    // characters. The pointer taken next stays valid because nothing is appended until the loop is
    // done.
    text.resize(start + qsizetype(count) * (bits ? 1 : 4));
    char* out = text.data() + start;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        if (bits) {
            *out++ = values[i] ? '1' : '0';
            continue;
        }
        // Shifting by 12, 8, 4 and 0 puts the highest digit first: 1234 is 0x04d2 and gives
        // "04d2". Leading zeros are kept, since ReadRun counts four digits for each register.
        for (int shift = 12; shift >= 0; shift -= 4)
            *out++ = digits[(values[i] >> shift) & 0xF];
    }
    return text + "\"}";
}

// The rows of a list, one a line; plain rows at addresses one after the
// other, MinRowRun or more of them in a row, as one run.
QByteArray RowsText(int table, const std::vector<DeviceRow>& rows, const QByteArray& indent)
{
    QByteArray text = "[";
    std::vector<uint16_t> run;
    for (size_t i = 0; i < rows.size();) {
        text += (i == 0 ? "\n" : ",\n") + indent + "  ";
        size_t end = i;
        // Counts the plain rows without a behaviour whose addresses go up by one from row i. The
        // sum is not cut to 16 bits, so after 65535 the next address would have to be 65536, and a
        // run cannot go on at 0.
        while (end < rows.size() && rows[end].Format.Plain() && !rows[end].Moves &&
               size_t(rows[end].Address) == size_t(rows[i].Address) + (end - i))
            ++end;
        // MinRowRun must be at least 1. When row i itself is not plain, end equals i, and a limit
        // of 0 would write an empty run and stay at the same row for good.
        if (end - i >= MinRowRun) {
            run.clear();
            for (size_t at = i; at < end; ++at)
                run.push_back(rows[at].Value);
            text += RunText(table, rows[i].Address, run.data(), run.size());
            i = end;
            continue;
        }
        // A stretch too short for a run gives just row i here. The count starts afresh at the next
        // row.
        text += "{" + KeyText(Key::Address) + QByteArray::number(rows[i].Address);
        if (rows[i].Format.Plain())
            text += ", " + KeyText(Key::Value) + QByteArray::number(rows[i].Value);
        else
            text += TypedRowText(rows[i]);
        if (rows[i].Moves)
            text += BehaviourText(*rows[i].Moves);
        text += "}";
        ++i;
    }
    return text + (rows.empty() ? "]" : "\n" + indent + "]");
}

// The cells of a table, a run a line: a single cell with its "value".
QByteArray CellsText(int table, const std::vector<CellRun>& cells, const QByteArray& indent)
{
    QByteArray text = "[";
    for (size_t i = 0; i < cells.size(); ++i) {
        const CellRun& run = cells[i];
        text += (i == 0 ? "\n" : ",\n") + indent + "  ";
        // ReadAddressValues turns a single value back into a run of one cell, so both forms load
        // to the same cells. An empty run has no form that loads, as ReadRun refuses a text
        // without cells.
        if (run.Values.size() == 1)
            text += "{" + KeyText(Key::Address) + QByteArray::number(run.Address) + ", " + KeyText(Key::Value) +
                    QByteArray::number(run.Values[0]) + "}";
        else
            text += RunText(table, run.Address, run.Values.data(), run.Values.size());
    }
    return text + (cells.empty() ? "]" : "\n" + indent + "]");
}

QByteArray DeviceText(const DeviceDescription& device)
{
    const QByteArray in = "      ";
    QByteArray text = "    {\n";
    text += in + KeyText(Key::Name) + JsonBytes(device.Name) + ",\n";
    text += in + KeyText(Key::DeviceAddress) + QByteArray::number(device.DeviceAddress) + ",\n";
    text += in + KeyText(Key::AddressCheck) + JsonBool(device.AddressCheck) + ",\n";
    text += in + KeyText(Key::MoreFunctions) + JsonBool(device.Protocol.MoreFunctions) + ",\n";
    text += in + KeyText(Key::Broadcast) + JsonBool(device.Protocol.Broadcast) + ",\n";
    text += in + KeyText(Key::MoreAddresses) + JsonBytes(device.MoreAddressesText) + ",\n";
    QByteArray identity;
    for (const IdentityText& named : IdentityTexts) {
        // The texts are held as UTF-8 bytes, as ReadIdentity stores them, so they are decoded
        // before they are escaped for JSON.
        identity += (identity.isEmpty() ? "" : ", ") + KeyText(named.Name) +
                    JsonBytes(QString::fromUtf8(device.Identity.*named.Text));
    }
    text += in + KeyText(Key::Identity) + "{" + identity + "},\n";
    text += in + FaultsText(device.Faults, in) + ",\n";
    // Each list can end in a comma, because the "cells" object always comes after the last one.
    for (int table = 0; table < DeviceTables; ++table)
        text += in + KeyText(ListNames[table]) + RowsText(table, device.Rows[table], in) + ",\n";
    text += in + KeyText(Key::Cells) + "{";
    for (int table = 0; table < DeviceTables; ++table) {
        text += (table == 0 ? "\n" : ",\n") + in + "  " + KeyText(ListNames[table]) +
                CellsText(table, device.Cells[table], in + "  ");
    }
    text += "\n" + in + "}\n";
    return text + "    }";
}

}  // namespace

std::vector<uint8_t> DeviceDescription::AnsweredAddresses() const
{
    // The cast keeps the address of a device that was read, since ReadDevice accepts none above
    // HighestDeviceAddress.
    return Protocol.AnsweredAddresses(uint8_t(DeviceAddress));
}

Behaviour ParseBehaviourObject(const QJsonValue& value, int table, uint16_t address, const ValueFormat& format,
                               const QString& place)
{
    // The value of 0 only fills the row: ReadBehaviour looks at nothing but its address and
    // format.
    return ReadBehaviour(value, table, DeviceRow{address, 0, format}, place);
}

QString DeviceReference(int item, const QString& name)
{
    // Items count from 1, so the first device is devices[1]. FilePlace matches this spelling when
    // it adds a device's name to a key path.
    const QString place = QStringLiteral("devices[%1]").arg(item);
    return name.isEmpty() ? place : place + QStringLiteral(" (") + QuotedText(name, u'"') + u')';
}

QString DeviceListName(int table)
{
    return QLatin1String(ListNames[table]);
}

// Builds one of three messages: without a file, the place and the reason. With a file but no
// place, the file and the reason. With both, all of them. The base class is set up before the
// members, so the texts are used for the message before they are moved away.
EDeviceFile::EDeviceFile(QString file, QString place, QString reason, const QString& verb)
    : Exception(file.isEmpty() ? QStringLiteral("%1: %2").arg(place, reason)
                : place.isEmpty()
                    ? QStringLiteral("Cannot %1 %2: %3").arg(verb, EscapedText(QDir::toNativeSeparators(file)), reason)
                    : QStringLiteral("Cannot %1 %2: %3: %4")
                          .arg(verb, EscapedText(QDir::toNativeSeparators(file)), place, reason)),
      File(std::move(file)), Place(std::move(place)), Reason(std::move(reason))
{}

BusDescription ParseDeviceFile(const QByteArray& text)
{
    // Declared outside the try block, so that the catch can still look up the names of devices
    // read before the refusal.
    QJsonArray devices;  // for the names in messages
    try {
        JsonLiterals literals;
        const QJsonObject root = ParseJsonObject(text, &literals);
        ObjectReader reader(root, QString());

        // The format and its version first: a file of another kind or a newer
        // version is named as such, not by the first key it does not know.
        const QString formatKey = K(Key::Format);
        if (!reader.Has(formatKey))
            RefuseJson(KeyPlace(formatKey), QStringLiteral("is missing: a device file starts with \"format\": \"%1\"")
                                                .arg(QLatin1String(DeviceFileFormat)));
        const QString format = reader.String(formatKey, QString());
        if (format != QLatin1String(DeviceFileFormat))
            RefuseJson(KeyPlace(formatKey),
                       QStringLiteral("is %1, not \"%2\"").arg(QuotedText(format, u'"'), QLatin1String(DeviceFileFormat)));
        const QString versionKey = K(Key::Version);
        if (!reader.Has(versionKey))
            RefuseJson(KeyPlace(versionKey), QStringLiteral("is missing"));
        const QJsonValue versionField = reader.Take(versionKey);
        const double versionNumber = versionField.toDouble();
        if (!versionField.isDouble() || versionNumber < 1 || versionNumber > DeviceFileVersion ||
            std::floor(versionNumber) != versionNumber)
            RefuseJson(KeyPlace(versionKey), QStringLiteral("%1 is not a version this program reads (1 to %2)")
                                                 .arg(ShownValue(versionField), QString::number(DeviceFileVersion)));
        const int version = int(versionNumber);

        BusDescription bus;
        // Remembered apart from the value, because a missing key and "busMode": false both read as
        // false.
        bus.BusModeGiven = reader.Has(K(Key::BusMode));
        bus.BusMode = reader.Bool(K(Key::BusMode), false);
        bus.GatewayException = reader.Bool(K(Key::GatewayException), false);
        if (version == 1) {
            // In version 1 the device's keys stand at the top of the file, so the root reader
            // itself is handed on. Its leftover keys are refused at the end, after the device has
            // taken its own.
            bus.Devices = {ReadDevice(reader, version, QString(), literals)};
        } else {
            devices = reader.Array(K(Key::Devices));
            // Only a list that is given and empty is refused. Without the key, the description
            // keeps the devices it starts with.
            if (devices.isEmpty() && reader.Has(K(Key::Devices)))
                RefuseJson(KeyPlace(K(Key::Devices)), QStringLiteral("lists no device"));
            if (devices.size() > MaxDeviceCount)
                RefuseJson(
                    KeyPlace(K(Key::Devices)),
                    QStringLiteral("lists %1 devices; a line takes at most %2").arg(devices.size()).arg(MaxDeviceCount));
            // The devices a new BusDescription starts with make room only when the file brings its
            // own, or they would stand in front of them.
            if (!devices.isEmpty())
                bus.Devices.clear();
            for (qsizetype i = 0; i < devices.size(); ++i) {
                const QString item = DeviceReference(int(i) + 1, NameIn(devices[i]));
                if (!devices[i].isObject())
                    RefuseJson(item, QStringLiteral("must be an object in braces"));
                const QJsonObject object = devices[i].toObject();
                // The reader's path holds the bare item number, as the literals and the search for
                // a key in the text go by it. The device's name is added only to the places shown
                // in messages.
                ObjectReader device(object, QStringLiteral("devices[%1]").arg(i + 1));
                bus.Devices.push_back(ReadDevice(device, version, item + QStringLiteral(", "), literals));
                device.RefuseUnknownKeys();
            }
            // Needs all devices, so it runs after the loop. A version 1 file has one device and no
            // other to clash with.
            RefuseSharedAddresses(bus.Devices);
        }
        reader.RefuseUnknownKeys();
        return bus;
    } catch (const EJsonRefusal& refused) {
        // A key given twice is refused before the devices are read.
        if (devices.isEmpty())
            devices = QJsonDocument::fromJson(text).object().value(QLatin1String("devices")).toArray();
        // The path is not known here, so the error carries only place and reason. ReadDeviceFile
        // catches it and adds the path. The verb can stay empty, because it appears only in
        // messages that name a file.
        throw EDeviceFile(QString(), FilePlace(refused, text, devices), refused.Reason, QString());
    }
}

QByteArray DeviceFileText(const BusDescription& bus)
{
    QByteArray text = "{\n";
    text += "  " + KeyText(Key::Format) + JsonBytes(K(DeviceFileFormat)) + ",\n";
    // The newest version is written whatever version was loaded, since runs written as "hex" or
    // "bits" are read only from version 3 on.
    text += "  " + KeyText(Key::Version) + QByteArray::number(DeviceFileVersion) + ",\n";
    text += "  " + KeyText(Key::BusMode) + JsonBool(bus.BusMode) + ",\n";
    // Only when on, so that a line without it saves as it did.
    if (bus.GatewayException)
        text += "  " + KeyText(Key::GatewayException) + JsonBool(true) + ",\n";
    text += "  " + KeyText(Key::Devices) + "[\n";
    for (size_t i = 0; i < bus.Devices.size(); ++i)
        text += DeviceText(bus.Devices[i]) + (i + 1 < bus.Devices.size() ? ",\n" : "\n");
    text += "  ]\n}\n";
    return text;
}

BusDescription ReadDeviceFile(const QString& path)
{
    const QString load = QStringLiteral("load");
    const RegularFileRead file = ReadRegularFile(path, DeviceFileMaxBytes);
    switch (file.Result) {
    case RegularFileRead::Outcome::Read: break;
    case RegularFileRead::Outcome::NotRegular:
    case RegularFileRead::Outcome::CannotOpen: throw EDeviceFile(path, QString(), file.Reason, load);
    case RegularFileRead::Outcome::TooLarge:
        throw EDeviceFile(path, QString(),
                          QStringLiteral("the file is %1 bytes long; a device file must be smaller than %2 bytes")
                              .arg(file.Size)
                              .arg(DeviceFileMaxBytes),
                          load);
    }
    try {
        return ParseDeviceFile(file.Bytes);
    } catch (const EDeviceFile& refused) {
        // Builds the error anew from place and reason and not from the finished message, so that
        // the path goes in front once and the parts stay available to the caller.
        throw EDeviceFile(path, refused.Place, refused.Reason, load);
    }
}

void WriteDeviceFile(const QString& path, const BusDescription& bus)
{
    const QByteArray text = DeviceFileText(bus);
    // Uses the same limit as ReadDeviceFile, and a text of exactly that size is refused in both.
    // The test comes before the replacement, so an existing file stays as it was when the new text
    // is too long.
    if (text.size() >= DeviceFileMaxBytes)
        throw EDeviceFile(path, QString(),
                          QStringLiteral("the devices' text is %1 bytes long; a device file must be smaller than %2 "
                                         "bytes to load again")
                              .arg(text.size())
                              .arg(DeviceFileMaxBytes),
                          QStringLiteral("save"));
    // An empty reason means success. Any other text says why the file could not be replaced and
    // goes into the error as it is.
    const QString reason = ReplaceFileContents(path, text);
    if (!reason.isEmpty())
        throw EDeviceFile(path, QString(), reason, QStringLiteral("save"));
}
