/*
 * Reads integers in one left-to-right pass: blanks, sign and prefix are consumed first, then each
 * digit is tested against the width before it is added, so the 64-bit accumulator cannot overflow.
 * The signed 32-bit readers both rest on that pass and differ in reporting failure, by false or by
 * exception. An output parameter is written only on success.
 */
#include "framework/NumericText.h"

#include "framework/Exception.h"
#include "framework/QuotedText.h"

bool TryReadInteger(const QString& text, int bits, bool isSigned, uint64_t& value)
{
    // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
    const uint64_t mask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < n && text[i] == u'$') {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    } else if (i < n && (text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    }
    // Empty text, or a sign or prefix alone, has no digits.
    if (i == n)
        return false;

    if (hex) {
        // Up to the width; leading zeros do not count against it.
        uint64_t magnitude = 0;
        for (; i < n; ++i) {
            const int digit = HexDigitValue(text[i].unicode());
            // At 16 bits the limit is 0x0FFF: a larger magnitude would lose bits in the shift.
            if (digit < 0 || magnitude > mask >> 4)
                return false;
            magnitude = magnitude << 4 | uint64_t(digit);
        }
        value = (negative ? 0 - magnitude : magnitude) & mask;
        return true;
    }

    // The largest magnitude the width and sign take: 2^(bits - 1) for a
    // negative signed number, one less for a positive one, 0 for a negative
    // unsigned one, the mask for a positive unsigned one.
    const uint64_t highest = isSigned ? (mask >> 1) + (negative ? 1 : 0) : (negative ? 0 : mask);
    uint64_t magnitude = 0;
    for (; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u < '0' || u > '9')
            return false;
        const auto digit = uint64_t(u - '0');
        // Testing the digit first keeps highest - digit from wrapping when highest is 0. For
        // signed 16 bits, 3276 then 8 fails (3276 > 3275), but passes after a minus.
        if (digit > highest || magnitude > (highest - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    value = (negative ? 0 - magnitude : magnitude) & mask;
    return true;
}

bool TryStrToInt(const QString& text, int32_t& value)
{
    uint64_t bits = 0;
    if (!TryReadInteger(text, 32, true, bits))
        return false;
    value = int32_t(uint32_t(bits));
    return true;
}

QString InvalidIntegerMessage(const QString& text)
{
    return QStringLiteral("%1 is not a valid integer value").arg(QuotedText(text));
}

int32_t StrToInt(const QString& text)
{
    int32_t value = 0;
    if (!TryStrToInt(text, value))
        throw EConvertError(InvalidIntegerMessage(text));
    return value;
}

QString DecimalText(uint16_t value)
{
    return QString::number(value);
}

QString HexText(uint16_t value)
{
    // Upper-casing precedes the join, so the x stays small: 26 gives 0x001A.
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, u'0');
}
