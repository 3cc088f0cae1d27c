#pragma once
// The numeric-text rule as the fuzz programs read it, written independently of
// registers/NumericText.cpp:
//
// Blanks (spaces) first, then an optional "+" or "-", then either decimal
// digits (leading zeros allowed, never octal) or a hexadecimal number after
// "0x", "0X", "$", "x" or "X" (digits of either case); nothing may follow.
// Hexadecimal numbers have at most 8 digits after their leading zeros and give
// the 32 bits of the number (negated when "-" came first), so 80000000 and up
// read as negative; a decimal number must fit a signed 32-bit integer. Every
// other text, the empty one included, is no number.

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

// The rule, on its own: true and the value when text is a number.
inline bool NumericRule(const std::u16string& text, int32_t& value)
{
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
        if (digits.size() > 8)
            return false;
        uint32_t bits = 0;
        for (char16_t c : digits)
            bits = bits * 16 + uint32_t(HexValue(c));
        if (negative)
            bits = ~bits + 1;
        value = int32_t(bits);
        return true;
    }

    if (rest.empty())
        return false;
    for (char16_t c : rest)
        if (!IsDecimal(c))
            return false;
    const std::u16string digits = Significant(rest);
    if (digits.size() > 10)
        return false;
    int64_t magnitude = 0;
    for (char16_t c : digits)
        magnitude = magnitude * 10 + (c - u'0');
    if (magnitude > (negative ? 2147483648LL : 2147483647LL))
        return false;
    value = int32_t(negative ? -magnitude : magnitude);
    return true;
}

}  // namespace fuzz
