/*
 * Converts between text and integers. TryStrToInt parses in one pass, a single index moving past
 * blanks, sign and prefix before the digits; StrToInt wraps it and turns a false return into an
 * exception worded by InvalidIntegerMessage. DecimalText and HexText go the other way.
 */
#include "framework/NumericText.h"

#include "framework/Exception.h"
#include "framework/QuotedText.h"

bool TryStrToInt(const QString& text, int32_t& value)
{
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
    // No digits are left after the prefix: an empty text, "-" and "0x" all end here.
    if (i == n)
        return false;

    if (hex) {
        // Up to 32 bits; leading zeros do not count against the width.
        uint32_t magnitude = 0;
        for (; i < n; ++i) {
            const int digit = HexDigitValue(text[i].unicode());
            // Tested before the shift, so no set bit is lost: 0x123456789 fails at its ninth
            // digit, when magnitude is already 0x12345678.
            if (digit < 0 || magnitude > 0x0FFFFFFFu)
                return false;
            magnitude = magnitude << 4 | uint32_t(digit);
        }
        // Negation wraps modulo 2^32: -0x1 gives 0xFFFFFFFF, stored as -1.
        const uint32_t bits = negative ? 0u - magnitude : magnitude;
        value = int32_t(bits);
        return true;
    }

    int64_t magnitude = 0;
    for (; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u < '0' || u > '9')
            return false;
        magnitude = magnitude * 10 + (u - '0');
        // One past INT32_MAX is let through for -2147483648; without the minus sign it fails
        // below. Testing at each digit keeps a long text from overflowing the 64-bit sum.
        if (magnitude > int64_t(INT32_MAX) + 1)
            return false;
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT32_MAX)
        return false;
    value = int32_t(signedValue);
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
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, u'0');
}
