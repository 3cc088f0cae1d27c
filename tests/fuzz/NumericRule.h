#pragma once
// The numeric-text rule as the fuzz programs read it, written independently of
// registers/NumericText.cpp:
//
// Blanks (spaces) first, then an optional "+" or "-", then either decimal
// digits (leading zeros allowed, never octal) or a hexadecimal number after
// "0x", "0X", "$", "x" or "X" (digits of either case); nothing may follow.
// A number is read in a width of 16, 32 or 64 bits, signed or not.
// Hexadecimal numbers have at most width / 4 digits after their leading zeros
// and give the bits of the number in the width (negated when "-" came first),
// so in 32 signed bits 80000000 and up read as negative; a decimal number
// must lie in the range of the width and sign, "-0" included in an unsigned
// one. Every other text, the empty one included, is no number. The numeric
// text of a cell is the signed 32-bit one.

#include <cstdint>
#include <string>

namespace fuzz {

inline bool IsDecimal(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

inline int HexValue(char16_t c)
{
    if (IsDecimal(c))
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The digits without their leading zeros ("0" for zero).
inline std::u16string Significant(const std::u16string& digits)
{
    const size_t first = digits.find_first_not_of(u'0');
    return first == std::u16string::npos ? std::u16string(u"0") : digits.substr(first);
}

inline bool StartsWith(const std::u16string& text, const char16_t* prefix)
{
    return text.compare(0, std::char_traits<char16_t>::length(prefix), prefix) == 0;
}

// The rule, on its own: true and the bits of the value in the width when
// text is a number.
inline bool NumericRule(const std::u16string& text, int bits, bool isSigned, uint64_t& value)
{
    using Wide = unsigned __int128;
    const Wide size = Wide(1) << bits;  // 2^bits
    const Wide mask = size - 1;
    size_t i = text.find_first_not_of(u' ');
    if (i == std::u16string::npos)
        return false;
    bool negative = false;
    if (text[i] == u'+' || text[i] == u'-')
        negative = text[i++] == u'-';
    const std::u16string rest = text.substr(i);

    for (const char16_t* prefix : {u"0x", u"0X", u"$", u"x", u"X"}) {
        if (!StartsWith(rest, prefix))
            continue;
        const std::u16string all = rest.substr(std::char_traits<char16_t>::length(prefix));
        if (all.empty())
            return false;
        for (char16_t c : all)
            if (HexValue(c) < 0)
                return false;
        const std::u16string digits = Significant(all);
        if (digits.size() > size_t(bits / 4))
            return false;
        Wide number = 0;
        for (char16_t c : digits)
            number = number * 16 + Wide(HexValue(c));
        if (negative)
            number = size - number;
        value = uint64_t(number & mask);
        return true;
    }

    if (rest.empty())
        return false;
    for (char16_t c : rest)
        if (!IsDecimal(c))
            return false;
    const std::u16string digits = Significant(rest);
    if (digits.size() > 20)  // 2^64 has 20 digits
        return false;
    Wide magnitude = 0;
    for (char16_t c : digits)
        magnitude = magnitude * 10 + Wide(c - u'0');
    const Wide half = size / 2;
    const Wide highest = isSigned ? (negative ? half : half - 1) : (negative ? 0 : mask);
    if (magnitude > highest)
        return false;
    value = uint64_t((negative ? size - magnitude : magnitude) & mask);
    return true;
}

// The numeric text of a cell: a signed 32-bit integer.
inline bool NumericRule(const std::u16string& text, int32_t& value)
{
    uint64_t bits = 0;
    if (!NumericRule(text, 32, true, bits))
        return false;
    value = int32_t(uint32_t(bits));
    return true;
}

}  // namespace fuzz
