/*
 * Turns the device, format and values named in a request into bus objects and register words, and
 * registers back into JSON. NamedFormat settles how cells are to be read: with no format they are
 * plain numbers for PlainValue, otherwise TypedRegisters encodes and TypedJson decodes. Numbers
 * are judged by the digits written in the line where these are known, because the parsed JSON
 * value may already be rounded. Whatever does not fit is refused by an exception, so a caller gets
 * either a usable value or none.
 */
#include "slave/ControlValues.h"

#include "framework/JsonReader.h"
#include "framework/NumericText.h"
#include "registers/DeviceFile.h"
#include "slave/ControlFields.h"
#include "slave/SlaveBus.h"

#include <cmath>

// An address out of range and one in range where no device answers are refused with different
// reasons. The reference returned belongs to the bus.
TSlaveDevice& NamedDevice(TSlaveBus& bus, ControlFields& fields)
{
    const int address = fields.Int("device", LowestDeviceAddress, HighestDeviceAddress);
    TSlaveDevice* device = bus.DeviceAt(uint8_t(address));
    if (!device)
        Refuse(QStringLiteral("\"device\": no device of this line answers at %1").arg(address));
    return *device;
}

// The names stand in table number order, so a position in this list is the table's number.
QStringList TableNames()
{
    QStringList names;
    for (int table = 0; table < DeviceTables; ++table)
        names << DeviceListName(table);
    return names;
}

bool BitTable(int table)
{
    return table == TSlaveDevice::Coils || table == TSlaveDevice::DiscreteInputs;
}

// The end itself is allowed: one cell at address TableSize - 1 passes, two are refused. The sum is
// an int, so both numbers must have been bounded before.
void RefusePastEnd(const char* key, int address, int count)
{
    if (address + count > TableSize)
        Refuse(QStringLiteral("\"%1\": %2 cells from address %3 go past the table's end (address + count at most %4)")
                   .arg(QLatin1String(key))
                   .arg(count)
                   .arg(address)
                   .arg(TableSize));
}

// No format is returned in two cases: when "type" is absent, and when the format asked for is
// Plain(), which is then handled just as if no type had been given.
std::optional<ValueFormat> NamedFormat(ControlFields& fields, int table)
{
    const char* const parts[] = {"order", "registers", "pad"};
    if (!fields.Has("type")) {
        // Refused here, a stray "order" is told what it lacks; left unread, it would be reported
        // as an unknown field.
        for (const char* part : parts)
            if (fields.Has(part))
                Refuse(QStringLiteral("\"%1\" goes with \"type\"").arg(QLatin1String(part)));
        return std::nullopt;
    }
    const QString typeName = fields.Text("type");
    const std::optional<ValueType> type = TypeFromName(typeName);
    if (!type)
        Refuse(QStringLiteral("\"type\": %1 is not one of u16, i16, u32, i32, f32, u64, i64, f64, text")
                   .arg(Quoted(typeName)));
    if (BitTable(table))
        Refuse(QStringLiteral("\"type\": coils and discrete inputs hold bits, not typed values"));
    ValueFormat format;
    format.Type = *type;
    if (fields.Has("order")) {
        const QString orderName = fields.Text("order");
        const std::optional<WordOrder> order = OrderFromName(orderName);
        if (!order)
            Refuse(QStringLiteral("\"order\": %1 is not one of ABCD, CDAB, BADC, DCBA").arg(Quoted(orderName)));
        format.Order = *order;
    }
    if (format.Type == ValueType::Text) {
        // A text has no length of its own, so "registers" is required for it; the other types have
        // a fixed size and refuse the field below.
        format.TextRegisters = fields.Int("registers", 1, MaxTextRegisters);
        if (fields.Has("pad")) {
            const QString padName = fields.Text("pad");
            const std::optional<TextPad> pad = PadFromName(padName);
            if (!pad)
                Refuse(QStringLiteral("\"pad\": %1 is not one of nul, space").arg(Quoted(padName)));
            format.Pad = *pad;
        }
    } else {
        for (const char* part : {"registers", "pad"})
            if (fields.Has(part))
                Refuse(QStringLiteral("\"%1\" goes with \"type\": \"text\"").arg(QLatin1String(part)));
    }
    // Tested last, so that the fields given with a plain type have been read and checked too.
    if (format.Plain())
        return std::nullopt;
    return format;
}

// The array must hold as many registers as the format takes up. Whole numbers of up to 32 bits
// become JSON numbers, while 64-bit ones stay text, since a double would turn 9007199254740993
// into 9007199254740992.
QJsonValue TypedJson(const ValueFormat& format, const uint16_t* registers)
{
    const QString text = DecodeValue(format, registers);
    switch (format.Type) {
    case ValueType::I16:
    case ValueType::U32:
    // Read as 64 bits because a u32 goes up to 4294967295, past the range of an int.
    case ValueType::I32: return QJsonValue(text.toLongLong());
    case ValueType::F32:
    case ValueType::F64: {
        const double value = text.toDouble();
        // JSON has no number for infinity or NaN, so these go out as text.
        return std::isfinite(value) ? QJsonValue(value) : QJsonValue(text);
    }
    default: return QJsonValue(text);
    }
}

namespace {

QString ValuePlace(qsizetype item)
{
    // Items are counted from 0 in the code and from 1 in messages: item 0 is reported as item 1.
    return QStringLiteral("\"values\" item %1").arg(item + 1);
}

// A set's JSON number as the line writes it (literal), which the document
// may hold otherwise.
QString GivenNumber(const QJsonValue& value, const QByteArray& literal)
{
    return literal.isEmpty() ? JsonText(value) : QString::fromLatin1(literal);
}

// The whole number a JSON number names, as decimal digits, or refused naming
// it as the line writes it.
QString GivenWholeNumber(const QJsonValue& value, const QByteArray& literal, qsizetype item)
{
    const QString given = GivenNumber(value, literal);
    const std::optional<QString> whole = WholeNumberText(given.toLatin1());
    if (!whole)
        Refuse(QStringLiteral("%1: %2 is not a whole number").arg(ValuePlace(item), given));
    return *whole;
}

// The whole number a typed value's JSON number gives, as decimal digits. A
// client that keeps numbers as doubles (JavaScript, most JSON libraries) has
// rounded one that a double cannot hold before sending it, so such a number
// is refused with the advice to send a text, though the line's digits may be
// exact: 9007199254740993 (2^53 + 1) is refused, 1e18 and 2^63 are taken.
QString ExactWholeNumber(const QJsonValue& value, const QByteArray& literal, qsizetype item)
{
    const QString whole = GivenWholeNumber(value, literal, item);
    if (HeldWholeNumberText(QJsonValue(value.toDouble())) != whole)
        Refuse(QStringLiteral("%1: %2 is a whole number that a JSON number (a double) does not hold exactly; "
                              "give it as a text")
                   .arg(ValuePlace(item), GivenNumber(value, literal)));
    return whole;
}

}  // namespace

// A JSON number is judged by its written digits; any other kind of value is left to ObjectReader
// with the same range. highest must not exceed 65535, or the cast to uint16_t would cut the value.
uint16_t PlainValue(const QJsonValue& value, const QByteArray& literal, qsizetype item, int highest)
{
    if (!value.isDouble())
        return uint16_t(ObjectReader::WholeNumber(value, ValuePlace(item), 0, highest));
    uint64_t number = 0;
    // The text is already known to be a whole number, so a failed read is a matter of range and
    // shares the refusal: with highest 1, a 2 is read and then found too large.
    if (!TryReadInteger(GivenWholeNumber(value, literal, item), 32, false, number) || number > uint64_t(highest))
        Refuse(QStringLiteral("%1: %2 is outside 0 to %3")
                   .arg(ValuePlace(item), GivenNumber(value, literal), QString::number(highest)));
    return uint16_t(number);
}

// Brings every value to text first, so that EncodeValue is the one place that makes registers. A
// value sent as text skips the check for exactness, which is how a 64-bit number beyond a double's
// precision can be given.
std::vector<uint16_t> TypedRegisters(const ValueFormat& format, const QJsonValue& value, const QByteArray& literal,
                                     qsizetype item)
{
    const QString place = ValuePlace(item);
    QString text;
    if (value.isString()) {
        text = value.toString();
    } else if (value.isDouble() && format.Type != ValueType::Text) {
        // A float reads the number as written: an f32 rounds it once.
        text = format.Integer()    ? ExactWholeNumber(value, literal, item)
               : literal.isEmpty() ? ShortestText(value.toDouble())
                                   : QString::fromLatin1(literal);
    } else {
        // Booleans, nulls, arrays and objects end here, and so does a number given for a text
        // format.
        Refuse(QStringLiteral("%1: must be %2")
                   .arg(place, format.Type == ValueType::Text ? QStringLiteral("a text in double quotes")
                                                              : QStringLiteral("a number, or a text")));
    }
    try {
        return EncodeValue(format, text);
    } catch (const ETypedValue& refused) {
        // The encoder's reason is thrown again as ERefused with the item's place in front, so the
        // client learns which of several values was wrong.
        Refuse(QStringLiteral("%1: %2").arg(place, refused.Message));
    }
}
