/*
 * Checks how typed values become 16-bit registers and come back, without a table or rows.
 * EncodeValue and DecodeValue work on text, EncodeNumber and DecodeNumber on a double, and a
 * ValueFormat tells them the type, the byte order and, for text, the length and padding. The two
 * ways in treat a value outside the type differently: text is refused with ETypedValue, except
 * that the plain u16 cell keeps the low bits, while a number is held at the nearest end. Expected
 * registers are mostly written as literals, so an encoder and decoder with the same mistake cannot
 * confirm each other. The tests share no state and can run in any order.
 */
#include "registers/TypedValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Builds a format from only the parts a case cares about. The text length and padding are filled
// in for numbers too, where they have no effect on the registers.
ValueFormat Format(ValueType type, WordOrder order = WordOrder::ABCD, int textRegisters = 1, TextPad pad = TextPad::Nul)
{
    ValueFormat format;
    format.Type = type;
    format.Order = order;
    format.TextRegisters = textRegisters;
    format.Pad = pad;
    return format;
}

// The byte patterns are worked out by hand from IEEE 754 and two's
// complement, not by the code under test: 230.5 = 1.80078125 x 2^7, sign 0,
// exponent 134 (0x86), fraction 0x668000 -> 0x43668000.
TEST(TypedValue, EachTypeAndOrderPlacesTheBytesAsWorkedOut)
{
    struct Case {
        const char* name;
        ValueFormat format;
        const char* text;
        std::vector<uint16_t> registers;
    };
    using T = ValueType;
    using O = WordOrder;
    // In the order names A is the highest byte. CDAB reverses the words of the whole value, so a
    // u64 comes out as 0708 0506 0304 0102 and not with its words swapped in pairs. BADC swaps the
    // two bytes inside each word, and DCBA does both, which reverses all the bytes. A one-register
    // number ignores the order, but text follows it. The plain cell wraps: 70000 - 65536 = 4464.
    const Case cases[] = {
        {"230.5 as f32, high word first", Format(T::F32), "230.5", {0x4366, 0x8000}},
        {"230.5 as f32, words swapped", Format(T::F32, O::CDAB), "230.5", {0x8000, 0x4366}},
        {"230.5 as f32, bytes swapped in each word", Format(T::F32, O::BADC), "230.5", {0x6643, 0x0080}},
        {"230.5 as f32, little-endian", Format(T::F32, O::DCBA), "230.5", {0x0080, 0x6643}},
        {"123456 as u32 = 0x0001E240", Format(T::U32), "123456", {0x0001, 0xE240}},
        {"123456 as u32, CDAB", Format(T::U32, O::CDAB), "123456", {0xE240, 0x0001}},
        {"123456 as u32, BADC", Format(T::U32, O::BADC), "123456", {0x0100, 0x40E2}},
        {"123456 as u32, DCBA", Format(T::U32, O::DCBA), "123456", {0x40E2, 0x0100}},
        {"-123456 as i32 = 0xFFFE1DC0", Format(T::I32), "-123456", {0xFFFE, 0x1DC0}},
        {"-1 as i16", Format(T::I16), "-1", {0xFFFF}},
        {"a 16-bit value has no word order", Format(T::I16, O::DCBA), "258", {0x0102}},
        {"1.0 as f64 = 0x3FF0...", Format(T::F64), "1", {0x3FF0, 0, 0, 0}},
        {"1.0 as f64, the words in reverse order", Format(T::F64, O::CDAB), "1", {0, 0, 0, 0x3FF0}},
        {"1.0 as f64, bytes swapped in each word", Format(T::F64, O::BADC), "1", {0xF03F, 0, 0, 0}},
        {"1.0 as f64, little-endian", Format(T::F64, O::DCBA), "1", {0, 0, 0, 0xF03F}},
        {"u64 0x0102030405060708", Format(T::U64), "0x0102030405060708", {0x0102, 0x0304, 0x0506, 0x0708}},
        {"u64, CDAB", Format(T::U64, O::CDAB), "0x0102030405060708", {0x0708, 0x0506, 0x0304, 0x0102}},
        {"u64, BADC", Format(T::U64, O::BADC), "0x0102030405060708", {0x0201, 0x0403, 0x0605, 0x0807}},
        {"u64, DCBA", Format(T::U64, O::DCBA), "0x0102030405060708", {0x0807, 0x0605, 0x0403, 0x0201}},
        {"-2 as i64", Format(T::I64), "-2", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}},
        {"a serial number in four registers", Format(T::Text, O::ABCD, 4), "SN-00042", {0x534E, 0x2D30, 0x3030, 0x3432}},
        {"text padded with NUL", Format(T::Text, O::ABCD, 3), "ABC", {0x4142, 0x4300, 0x0000}},
        {"text padded with spaces", Format(T::Text, O::ABCD, 3, TextPad::Space), "ABC", {0x4142, 0x4320, 0x2020}},
        {"text with bytes swapped", Format(T::Text, O::BADC, 2), "ABCD", {0x4241, 0x4443}},
        {"the plain cell keeps the low 16 bits", Format(T::U16), "70000", {4464}},
        {"the plain cell reads -1 as 65535", Format(T::U16), "-1", {0xFFFF}},
        {"hex gives the bits of the full width", Format(T::I32), "0xFFFFFFFF", {0xFFFF, 0xFFFF}},
        {"f32 NaN is the quiet NaN", Format(T::F32), "nan", {0x7FC0, 0x0000}},
        {"f32 -inf", Format(T::F32), "-inf", {0xFF80, 0x0000}},
        {"1e-3 as f32 rounds to 0x3A83126F", Format(T::F32), "1e-3", {0x3A83, 0x126F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors also checks the number of registers, so a value written with a
        // missing or extra word fails too.
        EXPECT_EQ(EncodeValue(c.format, QString::fromUtf8(c.text)), c.registers);
    }
}

// A number placed straight into the registers, for values that move many
// times a second: the same bytes as its text in every type and order, and a
// number outside the type held at its end (not cut to its low bits).
TEST(TypedValue, ANumberGoesIntoTheRegistersAsItsTextAndIsHeldToTheType)
{
    using T = ValueType;
    using O = WordOrder;
    struct Case {
        const char* name;
        ValueFormat format;
        double number;
        std::vector<uint16_t> registers;
    };
    // A double carries 53 significant bits, so the u64 case uses 2^56 + 2^48, which it holds
    // exactly; 0x0102030405060708 from the test above spans 54 bits and would be rounded before it
    // got here. Halves round away from 0, so -2.5 becomes -3, which is 0xFFFD.
    const Case cases[] = {
        {"230.5 as f32", Format(T::F32), 230.5, {0x4366, 0x8000}},
        {"230.5 as f32, DCBA", Format(T::F32, O::DCBA), 230.5, {0x0080, 0x6643}},
        {"123456 as u32, BADC", Format(T::U32, O::BADC), 123456, {0x0100, 0x40E2}},
        {"-123456 as i32", Format(T::I32), -123456, {0xFFFE, 0x1DC0}},
        {"1.0 as f64, CDAB", Format(T::F64, O::CDAB), 1, {0, 0, 0, 0x3FF0}},
        {"2^56 + 2^48 as u64, CDAB", Format(T::U64, O::CDAB), 72339069014638592.0, {0, 0, 0, 0x0101}},
        {"-2 as i64", Format(T::I64), -2, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}},
        {"a 16-bit value has no word order", Format(T::I16, O::DCBA), 258, {0x0102}},
        {"2.5 rounds away from 0", Format(T::I16), 2.5, {3}},
        {"-2.5 rounds away from 0", Format(T::I16), -2.5, {0xFFFD}},
        {"70000 in the plain cell is held at 65535", Format(T::U16), 70000, {0xFFFF}},
        {"-1 in the plain cell is held at 0", Format(T::U16), -1, {0}},
        {"3e9 as i32 is held at 2^31 - 1", Format(T::I32), 3e9, {0x7FFF, 0xFFFF}},
        {"1e20 as u64 is held at 2^64 - 1", Format(T::U64), 1e20, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {"1e19 as i64 is held at 2^63 - 1", Format(T::I64), 1e19, {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {"NaN as an integer is 0", Format(T::I32), std::nan(""), {0, 0}},
        {"1e300 as f32 is held at the largest float", Format(T::F32), 1e300, {0x7F7F, 0xFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EncodeNumber writes through a bare pointer, so the caller must provide Registers() words
        // beforehand. The fill 0x5A5A occurs in no expected result, so a register left unwritten
        // shows up.
        std::vector<uint16_t> registers(size_t(c.format.Registers()), 0x5A5A);
        EncodeNumber(c.format, c.number, registers.data());
        EXPECT_EQ(registers, c.registers);
    }
    // Read back: what the text of the registers says.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double text = DecodeValue(c.format, c.registers.data()).toDouble();
        // The shortest text of a float names it only to float precision. For the largest one,
        // 3.4028235e+38 parsed as a double is slightly above the float's exact value, so both
        // sides are cut to float before they are compared.
        if (c.format.Type == T::F32)
            EXPECT_EQ(float(DecodeNumber(c.format, c.registers.data())), float(text));
        else
            EXPECT_EQ(DecodeNumber(c.format, c.registers.data()), text);
    }
}

TEST(TypedValue, TextReadBackGivesTheValue)
{
    struct Case {
        const char* name;
        ValueFormat format;
        const char* typed;
        // Passed to DecodeValue to ask for hex. It changes only how integers are shown; floats
        // keep their decimal text.
        bool hex;
        const char* shown;
    };
    using T = ValueType;
    using O = WordOrder;
    // The padding cases leave room on purpose: "SN-00042" is 8 bytes in 10, and "SN 1" is 4 bytes
    // in 10 and must keep its inner space while the trailing ones go. The UTF-8 case has no room
    // left, as two characters of three bytes fill three registers exactly.
    const Case cases[] = {
        {"a float shows its shortest text", Format(T::F32, O::CDAB), "230.5", false, "230.5"},
        {"a float of one decimal shows as typed", Format(T::F32), "0.1", false, "0.1"},
        {"f64 keeps every digit", Format(T::F64, O::DCBA), "3.141592653589793", false, "3.141592653589793"},
        {"the highest u64", Format(T::U64), "18446744073709551615", false, "18446744073709551615"},
        {"the lowest i64", Format(T::I64, O::CDAB), "-9223372036854775808", false, "-9223372036854775808"},
        {"the lowest i16", Format(T::I16), "-32768", false, "-32768"},
        {"i32 in hex over its width", Format(T::I32), "-123456", true, "0xFFFE1DC0"},
        {"u32 in hex with leading zeros", Format(T::U32, O::CDAB), "123456", true, "0x0001E240"},
        {"u64 in hex", Format(T::U64), "1", true, "0x0000000000000001"},
        {"a float stays a float in hex", Format(T::F32), "230.5", true, "230.5"},
        {"nan", Format(T::F64), "NaN", false, "nan"},
        {"inf", Format(T::F32, O::BADC), "inf", false, "inf"},
        {"-inf", Format(T::F64), "-inf", false, "-inf"},
        {"text drops its NUL padding", Format(T::Text, O::ABCD, 5), "SN-00042", false, "SN-00042"},
        {"text drops its space padding", Format(T::Text, O::DCBA, 5, TextPad::Space), "SN 1", false, "SN 1"},
        {"text in UTF-8", Format(T::Text, O::ABCD, 3), "电表", false, "电表"},
        {"empty text", Format(T::Text, O::ABCD, 2), "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint16_t> registers = EncodeValue(c.format, QString::fromUtf8(c.typed));
        // DecodeValue gets only a pointer and reads as many registers as the format says. The test
        // stops here on a wrong size, since going on could read past the end of the vector.
        ASSERT_EQ(int(registers.size()), c.format.Registers());
        const QString shown = DecodeValue(c.format, registers.data(), c.hex);
        EXPECT_EQ(shown.toStdString(), c.shown);
        // Hex has to be read as the bits of the type and not as a positive number: 0xFFFE1DC0 is
        // 4294843840, far above the i32 range, yet it must give back the registers of -123456.
        EXPECT_EQ(EncodeValue(c.format, shown), registers) << "what is shown reads back to the same registers";
    }
}

// Every integer type reads numbers by the one rule of numeric text
// (NumericText.h): each way of writing 200, and none with a blank after it.
TEST(TypedValue, EveryIntegerTypeReadsTheNumericText)
{
    using T = ValueType;
    struct Type {
        ValueType type;
        std::vector<uint16_t> registers;  // 200
    };
    const Type types[] = {
        {T::U16, {0x00C8}},    {T::I16, {0x00C8}},          {T::U32, {0, 0x00C8}},
        {T::I32, {0, 0x00C8}}, {T::U64, {0, 0, 0, 0x00C8}}, {T::I64, {0, 0, 0, 0x00C8}},
    };
    // A leading 0 does not mean octal, so "0200" is 200 and not 128. The last form has ten hex
    // digits, more than a 16-bit value needs, and is still accepted, so the value decides whether
    // it fits and not the number of digits.
    const char* const forms[] = {"200", "+200", "  200", "0200", "0xC8", "0Xc8", "$C8", "xC8", "XC8", "0x00000000C8"};
    for (const Type& t : types) {
        for (const char* form : forms) {
            SCOPED_TRACE(testing::Message() << "'" << form << "' as " << TypeName(t.type).toStdString());
            // The vector starts empty on each pass, so a throw fails the comparison below as well
            // and cannot pass on the result of the form before it.
            std::vector<uint16_t> registers;
            EXPECT_NO_THROW(registers = EncodeValue(Format(t.type), QString::fromUtf8(form)));
            EXPECT_EQ(registers, t.registers);
        }
        // Blanks are allowed in front but not inside or behind, and a prefix needs at least one
        // digit after it. The plain u16 refuses these as well: it wraps numbers that are too large
        // but does not accept text that is no number.
        for (const char* form : {"200 ", "xC8 ", "2 00", "0x", "x"}) {
            SCOPED_TRACE(testing::Message() << "'" << form << "' as " << TypeName(t.type).toStdString());
            EXPECT_THROW(EncodeValue(Format(t.type), QString::fromUtf8(form)), ETypedValue);
        }
    }
}

// Half of a surrogate pair is no character: UTF-8 has no bytes for it, and
// a text holding one is refused, not stored with another character.
TEST(TypedValue, ATextWithHalfASurrogatePairIsRefused)
{
    // Four registers hold 8 bytes, more than any of these values would need, so the length cannot
    // be the reason for a refusal.
    const ValueFormat text = Format(ValueType::Text, WordOrder::ABCD, 4);
    struct Case {
        const char* name;
        QString value;
        QString message;
    };
    // The message writes the lone half as an escape, a backslash, u and four hex digits, because
    // it has no character to show. Two high halves in a row are refused too: a pair needs a high
    // half followed by a low one.
    const Case cases[] = {
        {"a high half alone", QString(QChar(0xD800)),
         QStringLiteral("'\\uD800' is not a text value: it holds half of a surrogate pair, which is no character")},
        {"a low half between letters", QStringLiteral("A") + QChar(0xDC00) + QStringLiteral("B"),
         QStringLiteral("'A\\uDC00B' is not a text value: it holds half of a surrogate pair, which is no character")},
        {"two high halves", QString(QChar(0xD83D)) + QChar(0xD83D),
         QStringLiteral("'\\uD83D\\uD83D' is not a text value: it holds half of a surrogate pair, which is no "
                        "character")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EncodeValue(text, c.value);
            // Reached only when EncodeValue did not throw; without it an accepted value would pass
            // the test unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const ETypedValue& e) {
            EXPECT_EQ(e.Message, c.message);
        }
    }
    // A whole pair is a character of four bytes: U+1F600 is F0 9F 98 80.
    EXPECT_EQ(EncodeValue(text, QString::fromUtf8("\xF0\x9F\x98\x80")), (std::vector<uint16_t>{0xF09F, 0x9880, 0, 0}));
}

TEST(TypedValue, TextOutsideTheTypeIsRefusedNamingTheRange)
{
    struct Case {
        const char* name;
        ValueFormat format;
        const char* text;
        const char* range;  // a part of the message
    };
    using T = ValueType;
    // Several cases lie just one step outside: -32769 for i16, 2^32 for u32, 2^31 for i32. A -1 is
    // refused for u32, although the plain u16 cell reads it as 65535. 1e39 is an ordinary double
    // and fails only because f32 ends near 3.4e38. The last case is two characters but six bytes,
    // so a limit counted in characters would let it into two registers.
    const Case cases[] = {
        {"70000 for i16", Format(T::I16), "70000", "-32768 to 32767"},
        {"-32769 for i16", Format(T::I16), "-32769", "-32768 to 32767"},
        {"a negative u32", Format(T::U32), "-1", "0 to 4294967295"},
        {"2^32 for u32", Format(T::U32), "4294967296", "0 to 4294967295"},
        {"2^31 for i32", Format(T::I32), "2147483648", "-2147483648 to 2147483647"},
        {"2^64 for u64", Format(T::U64), "18446744073709551616", "0 to 18446744073709551615"},
        {"-2^63-1 for i64", Format(T::I64), "-9223372036854775809", "-9223372036854775808"},
        {"hex wider than i16", Format(T::I16), "0x10000", "-32768 to 32767"},
        {"a fraction for an integer", Format(T::I32), "1.5", "-2147483648"},
        {"text in a float row", Format(T::F32), "volts", "32-bit float"},
        {"a hex float", Format(T::F64), "0x1p3", "64-bit float"},
        {"a float past the f32 range", Format(T::F32), "1e39", "3.4028235e+38"},
        {"nothing for a float", Format(T::F32), "", "32-bit float"},
        {"text longer than its registers", Format(T::Text, WordOrder::ABCD, 2), "SN-00042", "at most 4 bytes"},
        {"UTF-8 counts bytes", Format(T::Text, WordOrder::ABCD, 2), "电表", "at most 4 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EncodeValue(c.format, QString::fromUtf8(c.text));
            ADD_FAILURE() << "accepted";
        } catch (const ETypedValue& e) {
            // indexOf gives -1 when the fragment is missing, so only the named part has to appear
            // and the rest of the message may change.
            EXPECT_NE(e.Message.indexOf(QString::fromUtf8(c.range)), -1) << e.Message.toStdString();
        }
    }
}

TEST(TypedValue, NamesAndLabelsReadBack)
{
    // The loop counts through the enum by number, so it relies on Text being the last ValueType. A
    // type added after Text would not be tested here until this bound is moved.
    for (int t = 0; t <= int(ValueType::Text); ++t)
        EXPECT_EQ(TypeFromName(TypeName(ValueType(t))), ValueType(t));
    // The 4 stands for the number of word orders and has to grow with the enum.
    for (int o = 0; o < 4; ++o)
        EXPECT_EQ(OrderFromName(OrderName(WordOrder(o))), WordOrder(o));
    EXPECT_FALSE(TypeFromName(QStringLiteral("F32"))) << "names are lower case, as files write them";
    EXPECT_FALSE(OrderFromName(QStringLiteral("abcd")));

    struct Case {
        ValueFormat format;
        const char* label;
    };
    using T = ValueType;
    using O = WordOrder;
    // A label leaves out what is the default or has no effect: the plain u16 is empty, ABCD and
    // NUL padding are not written, and an i16 drops its order. What remains is written as type,
    // text length, padding, order.
    const Case cases[] = {
        {Format(T::U16), ""},
        {Format(T::I16, O::CDAB), "i16"},
        {Format(T::F32), "f32"},
        {Format(T::F32, O::CDAB), "f32 CDAB"},
        {Format(T::U64, O::DCBA), "u64 DCBA"},
        {Format(T::Text, O::ABCD, 5), "text 5"},
        {Format(T::Text, O::BADC, 10, TextPad::Space), "text 10 space BADC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(FormatLabel(c.format).toStdString(), c.label);
        // The label "i16" no longer holds the CDAB its format was built with, yet the format read
        // back must compare equal. The order of a one-register number must therefore not count in
        // that comparison.
        EXPECT_EQ(FormatFromLabel(QString::fromLatin1(c.label)), c.format);
    }
    // Text needs a length, and 0 and 126 are both refused. An unknown order, a word left over at
    // the end and an unknown type name make the whole label unreadable; they are not skipped.
    for (const char* bad : {"f32 XYZW", "text", "text 0", "text 126", "u32 ABCD extra", "float"})
        EXPECT_FALSE(FormatFromLabel(QString::fromLatin1(bad))) << bad;
}

TEST(TypedValue, AValueMustEndAtTheLastRegister)
{
    // The last register is start + count - 1. An f64 at 65532 ends at 65535 and fits, while one
    // register later it would end at 65536.
    EXPECT_NO_THROW(CheckFits(Format(ValueType::F64), 65532));
    EXPECT_THROW(CheckFits(Format(ValueType::F64), 65533), ETypedValue);
    EXPECT_NO_THROW(CheckFits(Format(ValueType::U16), 65535));
    // Ten registers from 65530 would end at 65539, so the length of a text counts in the check
    // just as the width of a number does.
    EXPECT_THROW(CheckFits(Format(ValueType::Text, WordOrder::ABCD, 10), 65530), ETypedValue);
}

}  // namespace
