#pragma once
// Numeric text: how every text the operator or a file gives is read as a
// number (list cells, CSV cells, the device-address field, typed values of
// every width), and the two forms in which the program writes numbers back.
//
// Accepted: leading blanks, an optional "+" or "-", then decimal digits
// (leading zeros allowed, never octal: 010 is ten) or a hexadecimal number
// after "0x", "0X", "$", "x" or "X"; nothing may follow. A number is read in
// a width (16, 32 or 64 bits), signed or not. Hexadecimal gives the bits of
// the width (at most that many after its leading zeros, negated after "-"),
// so in a signed 32-bit integer 80000000 and up read as negative; a decimal
// number must lie in the range of the width and sign ("-0" is 0 unsigned).
// StrToInt reads a signed 32-bit integer. Any other text fails with
// EConvertError "'<text>' is not a valid integer value", the text as
// QuotedText shows it (control characters escaped, a long text cut).

#include <QString>
#include <cstdint>

// The value of one hexadecimal digit of either case; -1 for any other character.
inline int HexDigitValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The bits of the number text gives in a width of `bits` (16, 32 or 64),
// signed or not, the bits above the width 0; false for any other text.
bool TryReadInteger(const QString& text, int bits, bool isSigned, uint64_t& value);

int32_t StrToInt(const QString& text);
bool TryStrToInt(const QString& text, int32_t& value);
QString InvalidIntegerMessage(const QString& text);

// "0" .. "65535": the unsigned 16-bit value, no sign, no leading zeros.
QString DecimalText(uint16_t value);
// "0x0000" .. "0xFFFF": "0x" and exactly four upper-case digits.
QString HexText(uint16_t value);
