/*
 * Turns typed values into 16-bit register words and back. A value written as text goes through
 * EncodeValue, which refuses what it cannot take by throwing ETypedValue, and DecodeValue brings
 * it back; a computed double goes through EncodeNumber, which holds it to the type's range instead
 * of throwing, and DecodeNumber. Both paths meet in SourceByte, the one place that knows how the
 * word orders move bytes, so writing and reading stay inverse to each other. The rest gives
 * formats their names, labels, ranges and sizes. No state is kept between calls beyond constant
 * tables.
 */
#include "registers/TypedValue.h"

#include "framework/NumericText.h"
#include "framework/QuotedText.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Copies the bytes with memcpy because reading a float through an integer pointer would break the
// language's aliasing rules. Both types must have the same size, so a 64-bit pattern has to be
// narrowed before it can become a float.
template <typename To, typename From>
To BitCast(From from)
{
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

struct TypeEntry {
    ValueType Type;
    const char* Name;
};
// Searched by TypeName in one direction and TypeFromName in the other, so a type needs its entry
// here for its name to be written and read back.
constexpr TypeEntry TypeNames[] = {
    {ValueType::U16, "u16"}, {ValueType::I16, "i16"}, {ValueType::U32, "u32"},
    {ValueType::I32, "i32"}, {ValueType::F32, "f32"}, {ValueType::U64, "u64"},
    {ValueType::I64, "i64"}, {ValueType::F64, "f64"}, {ValueType::Text, "text"},
};

// Indexed by the numeric value of WordOrder, and OrderFromName casts the index back, so the
// sequence must follow the enumerators. PadNames depends on TextPad in the same way.
constexpr const char* OrderNames[] = {"ABCD", "CDAB", "BADC", "DCBA"};
constexpr const char* PadNames[] = {"nul", "space"};

// For the numeric types this is at most 8, which the fixed 8-byte buffers below rely on; a text
// can be longer and must not go through them.
int ValueBytes(const ValueFormat& format)
{
    return format.Registers() * 2;
}

bool Signed(ValueType type)
{
    return type == ValueType::I16 || type == ValueType::I32 || type == ValueType::I64;
}

// The order of a value of one register is always ABCD: the orders move
// words, and bytes only within a wider value.
WordOrder EffectiveOrder(const ValueFormat& format)
{
    // Text is excepted because its two bytes do swap even within a single register: one register
    // of "ab" in BADC order holds "ba".
    return format.Registers() == 1 && format.Type != ValueType::Text ? WordOrder::ABCD : format.Order;
}

// The byte of the value (0: the most significant, or a text's first) that
// sits at byte `at` of the registers (0: the high byte of the first one).
int SourceByte(WordOrder order, int at, int bytes)
{
    // Works on the word index and the byte within the word separately. For four bytes in CDAB
    // order, position 0 is word 0, which becomes word 1, so value byte 2 goes there: 0x11223344 is
    // stored as 0x3344, 0x1122. In DCBA order the byte flips as well, position 0 takes byte 3, and
    // the registers are 0x4433, 0x2211.
    const int words = bytes / 2;
    int word = at / 2;
    int low = at % 2;
    if (order == WordOrder::CDAB || order == WordOrder::DCBA)
        word = words - 1 - word;
    if (order == WordOrder::BADC || order == WordOrder::DCBA)
        low = 1 - low;
    return word * 2 + low;
}

// Expects ValueBytes(format) bytes at `value`, most significant or first character first. Even
// positions fill the high half of a register and odd ones the low half; the OR depends on the
// registers starting at zero.
std::vector<uint16_t> Place(const ValueFormat& format, const uint8_t* value)
{
    const int bytes = ValueBytes(format);
    std::vector<uint16_t> registers(size_t(bytes / 2), 0);
    for (int at = 0; at < bytes; ++at) {
        const uint8_t byte = value[SourceByte(EffectiveOrder(format), at, bytes)];
        registers[size_t(at / 2)] |= uint16_t(at % 2 == 0 ? byte << 8 : byte);
    }
    return registers;
}

// The inverse of Place: the same SourceByte index is used, but on the side written to. Both
// buffers belong to the caller and must span the whole format.
void Gather(const ValueFormat& format, const uint16_t* registers, uint8_t* value)
{
    const int bytes = ValueBytes(format);
    for (int at = 0; at < bytes; ++at) {
        const uint16_t word = registers[at / 2];
        value[SourceByte(EffectiveOrder(format), at, bytes)] = uint8_t(at % 2 == 0 ? word >> 8 : word);
    }
}

// Numeric formats only, since the buffer holds eight bytes. Bits above the format's width are
// dropped, which is what lets a sign-extended negative number be passed in.
std::vector<uint16_t> PlaceBits(const ValueFormat& format, uint64_t bits)
{
    const int bytes = ValueBytes(format);
    uint8_t value[8] = {};
    for (int i = 0; i < bytes; ++i)
        value[i] = uint8_t(bits >> (8 * (bytes - 1 - i)));
    return Place(format, value);
}

// Bits above the format's width come back as zero, so a signed value narrower than 64 bits is not
// yet negative here; the callers sign-extend it or narrow it to its own type.
uint64_t GatherBits(const ValueFormat& format, const uint16_t* registers)
{
    const int bytes = ValueBytes(format);
    uint8_t value[8] = {};
    Gather(format, registers, value);
    uint64_t bits = 0;
    for (int i = 0; i < bytes; ++i)
        bits = bits << 8 | value[i];
    return bits;
}

// Does not return, so the code after a failed check can use the parsed value without a branch of
// its own.
[[noreturn]] void Refuse(const ValueFormat& format, const QString& text)
{
    throw ETypedValue(
        QStringLiteral("%1 is not a %2 value: %3").arg(QuotedText(text), TypeName(format.Type), RangeText(format)));
}

// The width and signedness given to the parser come from the format, so one function serves every
// integer type except u16, which EncodeValue reads in its own way.
uint64_t EncodeInteger(const ValueFormat& format, const QString& text)
{
    uint64_t bits = 0;
    if (!TryReadInteger(text, ValueBytes(format) * 8, Signed(format.Type), bits))
        Refuse(format, text);
    return bits;
}

// Reads a float text as a double, and a finite one for f32 as a float
// directly: a text rounded once to the float it names, not twice through a
// double.
std::optional<double> ReadFloat(const QString& text, float* single = nullptr)
{
    // Blanks around the text and the case of its letters do not matter, so " NaN " and "1E5" are
    // accepted. The named values return early and leave `single` unwritten; EncodeValue makes up
    // for that.
    const QString t = text.trimmed().toLower();
    if (t == u"nan" || t == u"+nan" || t == u"-nan")
        return std::numeric_limits<double>::quiet_NaN();
    if (t == u"inf" || t == u"+inf" || t == u"infinity" || t == u"+infinity")
        return std::numeric_limits<double>::infinity();
    if (t == u"-inf" || t == u"-infinity")
        return -std::numeric_limits<double>::infinity();
    // Digits, a point, an exponent and signs; nothing else reaches the
    // conversion, which would take hex floats and locale forms.
    for (const QChar c : t)
        if (!(c.isDigit() || c == u'.' || c == u'e' || c == u'+' || c == u'-'))
            return std::nullopt;
    const QByteArray latin = t.toLatin1();
    const char* begin = latin.constData();
    const char* end = begin + latin.size();
    // std::from_chars takes a leading minus but no leading plus, so "+1.5" would fail without this
    // step.
    if (begin != end && *begin == '+')
        ++begin;
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    // The whole text must be consumed: "1.5e" stops at the "e" and is refused. An empty text and a
    // number beyond a double's range, such as 1e999, fail through the error code.
    if (error != std::errc() || stop != end)
        return std::nullopt;
    // The rounded double is only the fallback for texts the direct float conversion reports as out
    // of range. There 1e39 becomes infinity, which EncodeValue refuses, and 1e-50 becomes 0.
    if (single) {
        *single = float(value);
        float direct = 0;
        const auto [singleStop, singleError] = std::from_chars(begin, end, direct);
        if (singleError == std::errc() && singleStop == end)
            *single = direct;
    }
    return value;
}

// Without a precision std::to_chars writes the shortest text that reads back as the same value of
// that type. This is why it is a template: the float nearest 0.1 prints as 0.1, but widened to a
// double first it would print as 0.10000000149011612.
template <typename Float>
QString FloatText(Float value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc())
        return QString();
    return QString::fromLatin1(buffer.data(), int(end - buffer.data()));
}

// Hex shows the raw bits, with two digits for each byte and no sign: an i16 of -1 is 0xFFFF, and a
// u32 of 10 is 0x0000000A.
QString IntegerValueText(const ValueFormat& format, uint64_t bits, bool hex)
{
    const int width = ValueBytes(format) * 8;
    if (hex)
        return QStringLiteral("0x") + QString::number(bits, 16).toUpper().rightJustified(width / 4, u'0');
    // For an i16 holding 0xFFFE the shift is 48: the sign bit moves to bit 63, and the shift back
    // fills with ones, giving -2.
    if (Signed(format.Type)) {
        // Sign-extend from the width.
        const int64_t value = width == 64 ? int64_t(bits) : int64_t(bits << (64 - width)) >> (64 - width);
        return QString::number(value);
    }
    return QString::number(bits);
}

}  // namespace

// Buffer sizes, the range check of CheckFits and the effect of the word order all derive from this
// count, so a new type needs its case here.
int ValueFormat::Registers() const
{
    switch (Type) {
    case ValueType::U16:
    case ValueType::I16: return 1;
    case ValueType::U32:
    case ValueType::I32:
    case ValueType::F32: return 2;
    case ValueType::U64:
    case ValueType::I64:
    case ValueType::F64: return 4;
    case ValueType::Text: return TextRegisters;
    }
    return 1;
}

// Compares only what changes the stored registers. The order of a one-register number is ignored,
// so a u16 in BADC equals one in ABCD, in line with EffectiveOrder; text length and padding count
// for texts only.
bool ValueFormat::operator==(const ValueFormat& other) const
{
    if (Type != other.Type)
        return false;
    if (Type == ValueType::Text && (TextRegisters != other.TextRegisters || Pad != other.Pad))
        return false;
    return Registers() == 1 && Type != ValueType::Text ? true : Order == other.Order;
}

QString TypeName(ValueType type)
{
    for (const TypeEntry& entry : TypeNames)
        if (entry.Type == type)
            return QString::fromLatin1(entry.Name);
    return QString();
}

// The match is exact and case-sensitive: "u16" is found, "U16" is not.
std::optional<ValueType> TypeFromName(const QString& name)
{
    for (const TypeEntry& entry : TypeNames)
        if (name == QLatin1String(entry.Name))
            return entry.Type;
    return std::nullopt;
}

QString OrderName(WordOrder order)
{
    return QString::fromLatin1(OrderNames[int(order)]);
}

// The loop bound must match the length of OrderNames.
std::optional<WordOrder> OrderFromName(const QString& name)
{
    for (int i = 0; i < 4; ++i)
        if (name == QLatin1String(OrderNames[i]))
            return WordOrder(i);
    return std::nullopt;
}

QString PadName(TextPad pad)
{
    return QString::fromLatin1(PadNames[int(pad)]);
}

std::optional<TextPad> PadFromName(const QString& name)
{
    for (int i = 0; i < 2; ++i)
        if (name == QLatin1String(PadNames[i]))
            return TextPad(i);
    return std::nullopt;
}

// A plain format has an empty label, and FormatFromLabel turns an empty label back into a default
// ValueFormat. The parts come in the order that function expects, for example "text 8 space CDAB".
QString FormatLabel(const ValueFormat& format)
{
    if (format.Plain())
        return QString();
    QString label = TypeName(format.Type);
    if (format.Type == ValueType::Text) {
        label += QStringLiteral(" %1").arg(format.TextRegisters);
        if (format.Pad == TextPad::Space)
            label += QStringLiteral(" space");
    }
    // Leaves the order out where it has no effect, so formats that compare equal get the same
    // label.
    if (format.Order != WordOrder::ABCD && (format.Registers() > 1 || format.Type == ValueType::Text))
        label += u' ' + OrderName(format.Order);
    return label;
}

// Reads the parts strictly by position: type, a text's register count, "space", then the order.
// Repeated blanks are skipped, but "text 8 CDAB space" is refused because a part is left over. No
// value means the label is malformed.
std::optional<ValueFormat> FormatFromLabel(const QString& label)
{
    const QStringList parts = label.split(u' ', Qt::SkipEmptyParts);
    ValueFormat format;
    if (parts.isEmpty())
        return format;
    const std::optional<ValueType> type = TypeFromName(parts[0]);
    if (!type)
        return std::nullopt;
    format.Type = *type;
    qsizetype next = 1;
    if (format.Type == ValueType::Text) {
        bool ok = false;
        // With the count missing, `ok` stays false, so "text" alone is refused just as "text x"
        // is.
        format.TextRegisters = next < parts.size() ? parts[next].toInt(&ok) : 0;
        if (!ok || format.TextRegisters < 1 || format.TextRegisters > MaxTextRegisters)
            return std::nullopt;
        ++next;
        if (next < parts.size() && parts[next] == QLatin1String("space")) {
            format.Pad = TextPad::Space;
            ++next;
        }
    }
    if (next < parts.size()) {
        const std::optional<WordOrder> order = OrderFromName(parts[next]);
        if (!order)
            return std::nullopt;
        format.Order = *order;
        ++next;
    }
    if (next != parts.size())
        return std::nullopt;
    return format;
}

// Ends the message that Refuse builds. A text's limit counts UTF-8 bytes, not characters: four
// registers hold eight ASCII letters but only four two-byte ones.
QString RangeText(const ValueFormat& format)
{
    switch (format.Type) {
    case ValueType::U16: return QStringLiteral("0 to 65535");
    case ValueType::I16: return QStringLiteral("-32768 to 32767");
    case ValueType::U32: return QStringLiteral("0 to 4294967295");
    case ValueType::I32: return QStringLiteral("-2147483648 to 2147483647");
    case ValueType::U64: return QStringLiteral("0 to 18446744073709551615");
    case ValueType::I64: return QStringLiteral("-9223372036854775808 to 9223372036854775807");
    case ValueType::F32: return QStringLiteral("a 32-bit float up to 3.4028235e+38, nan, inf or -inf");
    case ValueType::F64: return QStringLiteral("a 64-bit float, nan, inf or -inf");
    case ValueType::Text: return QStringLiteral("at most %1 bytes of text").arg(format.TextRegisters * 2);
    }
    return QString();
}

// On success the result has format.Registers() words, already in the format's order. Nothing is
// stored here, so a throw leaves the caller's registers as they were.
std::vector<uint16_t> EncodeValue(const ValueFormat& format, const QString& text)
{
    switch (format.Type) {
    case ValueType::U16: {
        // Reads a 32-bit integer and keeps its low half, so 70000 is stored as 4464 rather than
        // refused, unlike the other integer types.
        int32_t value = 0;
        if (!TryStrToInt(text, value))
            throw ETypedValue(InvalidIntegerMessage(text));
        const uint16_t cell = uint16_t(value);  // the low 16 bits: -1 is 65535
        return PlaceBits(format, cell);
    }
    case ValueType::I16:
    case ValueType::U32:
    case ValueType::I32:
    case ValueType::U64:
    case ValueType::I64: return PlaceBits(format, EncodeInteger(format, text));
    case ValueType::F32: {
        float single = 0;
        const std::optional<double> value = ReadFloat(text, &single);
        if (!value)
            Refuse(format, text);
        // A finite number that only a double can hold, such as 1e39, would otherwise be stored
        // silently as infinity.
        if (std::isfinite(*value) && std::isinf(single))
            Refuse(format, text);
        // ReadFloat returns before it sets `single` for these names, so without this line "nan"
        // would be stored as 0.
        if (!std::isfinite(*value))
            single = float(*value);  // nan, inf and -inf, which the text names alone
        return PlaceBits(format, BitCast<uint32_t>(single));
    }
    case ValueType::F64: {
        const std::optional<double> value = ReadFloat(text);
        if (!value)
            Refuse(format, text);
        return PlaceBits(format, BitCast<uint64_t>(*value));
    }
    case ValueType::Text: {
        // UTF-8 has no bytes for half a surrogate pair: it would be stored as
        // another character.
        if (HasLoneSurrogate(text))
            throw ETypedValue(QStringLiteral("%1 is not a text value: it holds half of a surrogate pair, which is "
                                             "no character")
                                  .arg(QuotedText(text)));
        QByteArray bytes = text.toUtf8();
        if (bytes.contains('\0'))
            throw ETypedValue(
                QStringLiteral("%1 is not a text value: a text holds no NUL, which ends it").arg(QuotedText(text)));
        const int room = ValueBytes(format);
        if (bytes.size() > room)
            Refuse(format, text);
        // Fills the value to its full size, as Place reads that many bytes. "abc" in two ABCD
        // registers is 0x6162, 0x6300 with NUL padding and 0x6162, 0x6320 with spaces.
        bytes.append(room - bytes.size(), format.Pad == TextPad::Space ? ' ' : '\0');
        return Place(format, reinterpret_cast<const uint8_t*>(bytes.constData()));
    }
    }
    return {};
}

// `registers` must hold format.Registers() words. The hex flag affects the integer types only;
// floats and texts ignore it.
QString DecodeValue(const ValueFormat& format, const uint16_t* registers, bool hex)
{
    switch (format.Type) {
    case ValueType::U16:
    case ValueType::I16:
    case ValueType::U32:
    case ValueType::I32:
    case ValueType::U64:
    case ValueType::I64: return IntegerValueText(format, GatherBits(format, registers), hex);
    case ValueType::F32: return FloatText(BitCast<float>(uint32_t(GatherBits(format, registers))));
    case ValueType::F64: return FloatText(BitCast<double>(GatherBits(format, registers)));
    case ValueType::Text: {
        QByteArray bytes(ValueBytes(format), '\0');
        Gather(format, registers, reinterpret_cast<uint8_t*>(bytes.data()));
        // A NUL ends the text; with space padding the trailing blanks are
        // the padding too.
        const qsizetype nul = bytes.indexOf('\0');
        // The cut at the NUL comes before the blanks are trimmed, so blanks just ahead of a NUL go
        // too. With space padding, blanks a text really ended in cannot be told from padding: "ab
        // " reads back as "ab".
        if (nul >= 0)
            bytes.truncate(nul);
        if (format.Pad == TextPad::Space)
            while (!bytes.isEmpty() && bytes.back() == ' ')
                bytes.chop(1);
        // The registers may hold any bytes, and those that are not valid UTF-8 come out as
        // replacement characters, not as an error.
        return QString::fromUtf8(bytes);
    }
    }
    return QString();
}

namespace {

// PlaceBits without a vector: the value's bytes into `registers`.
void PlaceBitsInto(const ValueFormat& format, uint64_t bits, uint16_t* registers)
{
    // Must lay bytes out exactly as PlaceBits does, since GatherBits reads both. The caller
    // provides format.Registers() words, and the format must be numeric.
    const int bytes = ValueBytes(format);
    const WordOrder order = EffectiveOrder(format);
    uint8_t value[8] = {};
    for (int i = 0; i < bytes; ++i)
        value[i] = uint8_t(bits >> (8 * (bytes - 1 - i)));
    for (int word = 0; word < bytes / 2; ++word)
        registers[word] =
            uint16_t(value[SourceByte(order, 2 * word, bytes)] << 8 | value[SourceByte(order, 2 * word + 1, bytes)]);
}

// The number rounded and held to [low, high] (NaN as 0) in 64 bits.
int64_t HeldSigned(double value, double low, double high)
{
    // Tested first because each comparison with NaN below is false, and converting NaN to an
    // integer is undefined.
    if (std::isnan(value))
        return 0;
    // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
    value = std::round(value);
    // The bounds are tested before the conversion, which is undefined for a double outside
    // int64_t. The i64 upper bound itself becomes 2^63 as a double, one too many, so that end
    // returns INT64_MAX instead of being cast.
    if (value <= low)
        return int64_t(low);
    // 2^63 is the first double above INT64_MAX.
    if (value >= high || value >= 9223372036854775808.0)
        return high >= 9223372036854775807.0 ? INT64_MAX : int64_t(high);
    return int64_t(value);
}

}  // namespace

// Unlike EncodeValue it neither allocates nor throws: a u16 given 70000 becomes 65535 and one
// given -5 becomes 0. `registers` must have room for the whole format; for a text it is left
// untouched.
void EncodeNumber(const ValueFormat& format, double value, uint16_t* registers)
{
    switch (format.Type) {
    case ValueType::U16: PlaceBitsInto(format, uint64_t(HeldSigned(value, 0, 65535)), registers); return;
    // The conversion to unsigned wraps modulo 2^64 and the low two bytes are kept, so -2 is stored
    // as 0xFFFE.
    case ValueType::I16: PlaceBitsInto(format, uint64_t(HeldSigned(value, -32768, 32767)), registers); return;
    case ValueType::U32: PlaceBitsInto(format, uint64_t(HeldSigned(value, 0, 4294967295.0)), registers); return;
    case ValueType::I32:
        PlaceBitsInto(format, uint32_t(int32_t(HeldSigned(value, -2147483648.0, 2147483647.0))), registers);
        return;
    case ValueType::I64:
        PlaceBitsInto(format, uint64_t(HeldSigned(value, -9223372036854775808.0, 9223372036854775807.0)), registers);
        return;
    case ValueType::U64: {
        uint64_t bits = 0;
        // HeldSigned stops at INT64_MAX, half of this type's range, so u64 is held here: NaN and
        // negative numbers give 0, and from 2^64 up the result is UINT64_MAX.
        if (!std::isnan(value) && value > 0) {
            value = std::round(value);
            bits = value >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(value);
        }
        PlaceBitsInto(format, bits, registers);
        return;
    }
    case ValueType::F32: {
        // The bounds are the largest finite float, so even an infinity is stored as a finite f32,
        // while f64 below keeps infinities. NaN is passed through.
        const double held = std::isnan(value) ? value : std::clamp(value, -3.4028234663852886e38, 3.4028234663852886e38);
        PlaceBitsInto(format, BitCast<uint32_t>(float(held)), registers);
        return;
    }
    case ValueType::F64: PlaceBitsInto(format, BitCast<uint64_t>(value), registers); return;
    case ValueType::Text: return;
    }
}

// The 64-bit integers are rounded to the nearest double: above 2^53 neighbours merge, and
// 9007199254740993 comes back as 9007199254740992. Use DecodeValue where the exact digits matter.
// A text has no number and gives 0.
double DecodeNumber(const ValueFormat& format, const uint16_t* registers)
{
    switch (format.Type) {
    case ValueType::U16: return registers[0];
    case ValueType::I16: return int16_t(registers[0]);
    case ValueType::U32: return double(uint32_t(GatherBits(format, registers)));
    case ValueType::I32: return double(int32_t(uint32_t(GatherBits(format, registers))));
    case ValueType::U64: return double(GatherBits(format, registers));
    case ValueType::I64: return double(int64_t(GatherBits(format, registers)));
    case ValueType::F32: return BitCast<float>(uint32_t(GatherBits(format, registers)));
    case ValueType::F64: return BitCast<double>(GatherBits(format, registers));
    case ValueType::Text: break;
    }
    return 0;
}

// Gives code outside this file the double form of FloatText, including its "nan", "inf" and
// "-inf".
QString ShortestText(double value)
{
    return FloatText(value);
}

void CheckFits(const ValueFormat& format, uint32_t address)
{
    // The sum is made in 32 bits so that it does not wrap at 65536: a u32 at 65534 ends at 65535
    // and fits, while at 65535 it would end at 65536 and is refused.
    const uint32_t last = address + uint32_t(format.Registers()) - 1;
    if (last > 65535)
        throw ETypedValue(QStringLiteral("A %1 at address %2 covers %3 registers and runs past 65535")
                              .arg(FormatLabel(format).isEmpty() ? TypeName(format.Type) : FormatLabel(format))
                              .arg(address)
                              .arg(format.Registers()));
}
