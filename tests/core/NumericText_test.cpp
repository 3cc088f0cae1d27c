/*
 * Pins down which texts are read as integers, what a refusal says, and how 16-bit numbers are
 * written. TryStrToInt and StrToInt are given the same texts, so the form that returns false and
 * the form that throws EConvertError must agree. TryReadInteger gets the width and sign as
 * arguments and is compared by the bits it gives. The messages are checked in full because they
 * quote the refused text, which may hold control characters or be very long.
 */
#include "framework/Exception.h"
#include "framework/NumericText.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(StrToInt, AcceptedTexts)
{
    struct Case {
        const char* text;
        int32_t value;
    };
    // Hex may fill all 32 bits and is then read as two's complement, so $FFFFFFFF is -1, while
    // decimal must lie within the signed range. Blanks are taken in front only.
    const Case cases[] = {
        {"0", 0},
        {"65535", 65535},
        {"010", 10},  // never octal
        {"  42", 42},
        {"+7", 7},
        {"-1", -1},
        {" -12", -12},
        {"0x1F", 31},
        {"0X1f", 31},
        {"$1F", 31},
        {"x1F", 31},
        {"X1F", 31},
        {"-0x10", -16},
        {"0x0000000000FF", 255},  // leading zeros do not count against the width
        {"0x7FFFFFFF", 2147483647},
        {"0x80000000", INT32_MIN},
        {"$FFFFFFFF", -1},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
    };
    for (const Case& c : cases) {
        // A start value that no row expects, so a call that returns true without storing a result
        // fails the comparison below.
        int32_t value = 12345;
        EXPECT_TRUE(TryStrToInt(QString::fromUtf8(c.text), value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(StrToInt(QString::fromUtf8(c.text)), c.value) << c.text;
    }
}

TEST(StrToInt, RefusedTextsNameThemselvesInTheMessage)
{
    // Just past the edge on each side: 2147483648 and -2147483649 are one beyond the range, and
    // 0x100000000 needs 33 bits.
    const char* texts[] = {
        "",      "abc", " ",     "5 ",    "1 2",        "0x",          "$",           "x",
        "+",     "-",   "12abc", "0x1G",  "2147483648", "-2147483649", "0x100000000", "99999999999",
        "\"5\"", "1.0", "--1",   "C:\\5", "Zähler",
    };
    for (const char* text : texts) {
        const QString q = QString::fromUtf8(text);
        int32_t value = 0;
        EXPECT_FALSE(TryStrToInt(q, value)) << text;
        try {
            StrToInt(q);
            // Reached only when StrToInt did not throw; without it a text wrongly accepted would
            // pass unnoticed.
            ADD_FAILURE() << "no error for " << text;
        } catch (const EConvertError& error) {
            // The quoted text is unchanged here, its own quotes and backslash included: C:\5 is
            // shown with its one backslash.
            EXPECT_EQ(error.Message, QStringLiteral("'%1' is not a valid integer value").arg(q)) << text;
        }
    }
}

// Text with control characters or of great length is refused as any other,
// and the message shows it on one line of bounded length.
TEST(StrToInt, RefusedTextsAreShownEscapedAndCut)
{
    struct Case {
        const char* Name;
        QString Text;
        QString Message;
    };
    const QString sixty(60, u'7');
    // Up to 60 characters are shown whole. Beyond that the first 60 are followed by an ellipsis
    // and the full count: the 61st character, the 8, is gone from the message, and 1 << 20 nines
    // are counted as 1048576.
    const Case cases[] = {
        {"a CR that a CSV line end leaves", QStringLiteral("5\r"), QStringLiteral("'5\\r' is not a valid integer value")},
        {"a tab before", QStringLiteral("\t5"), QStringLiteral("'\\t5' is not a valid integer value")},
        {"a line break that would start a line of its own", QStringLiteral("1\nlistening on /dev/x"),
         QStringLiteral("'1\\nlistening on /dev/x' is not a valid integer value")},
        {"a terminal escape", QStringLiteral("\x1B[31m5"), QStringLiteral("'\\x1B[31m5' is not a valid integer value")},
        {"60 characters, shown whole", sixty, QStringLiteral("'%1' is not a valid integer value").arg(sixty)},
        {"61 characters, cut", sixty + u'8',
         QStringLiteral("'%1…' (61 characters) is not a valid integer value").arg(sixty)},
        {"a megabyte", QString(1 << 20, u'9'),
         QStringLiteral("'%1…' (1048576 characters) is not a valid integer value").arg(QString(60, u'9'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        int32_t value = 0;
        EXPECT_FALSE(TryStrToInt(c.Text, value));
        // The message is checked both as built directly and as carried by the exception, so the
        // two cannot differ.
        EXPECT_EQ(InvalidIntegerMessage(c.Text), c.Message);
        try {
            StrToInt(c.Text);
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& error) {
            EXPECT_EQ(error.Message, c.Message);
        }
    }
}

// The one rule in every width and sign a typed value has: the bits it
// gives, worked out by hand from two's complement, or nothing.
TEST(ReadInteger, OneRuleInEveryWidthAndSign)
{
    struct Case {
        const char* Text;
        int Bits;
        bool Signed;
        // The expected bits, with those above the width zero: -32768 in 16 bits is 0x8000, not
        // sign-extended to 64. Empty means the text is refused.
        std::optional<uint64_t> Value;
    };
    const std::optional<uint64_t> refused;
    // The sign of the type limits decimal but not hex: "-1" in 16 unsigned bits is refused, while
    // "-x1" is 1 negated within the width, 0x10000 - 1 = 0xFFFF. Likewise 0xFFFF fits 16 signed
    // bits, where 32768 does not. Leading zeros never count, in hex or decimal.
    const Case cases[] = {
        // Every hex prefix in every width.
        {"xC8", 16, false, 200},
        {"xC8", 16, true, 200},
        {"XC8", 32, false, 200},
        {"xC8", 32, true, 200},
        {"$C8", 64, false, 200},
        {"0XC8", 64, true, 200},
        {"  +0xc8", 64, true, 200},
        // Hex gives the bits of the width, negated after "-".
        {"0xFFFF", 16, true, 0xFFFF},
        {"-x1", 16, false, 0xFFFF},
        {"0x00000000000000010000", 16, false, refused},  // 17 bits after the leading zeros
        {"0x0000FFFF", 16, false, 0xFFFF},
        {"0xFFFFFFFFFFFFFFFF", 64, true, ~uint64_t(0)},
        {"0x10000000000000000", 64, false, refused},
        // Decimal within the width and sign.
        {"32767", 16, true, 0x7FFF},
        {"32768", 16, true, refused},
        {"-32768", 16, true, 0x8000},
        {"-32769", 16, true, refused},
        {"65535", 16, false, 0xFFFF},
        {"65536", 16, false, refused},
        {"-1", 16, false, refused},
        {"-0", 32, false, 0},
        {"4294967295", 32, false, 0xFFFFFFFF},
        {"2147483648", 32, true, refused},
        {"-2147483648", 32, true, 0x80000000},
        {"18446744073709551615", 64, false, ~uint64_t(0)},
        {"18446744073709551616", 64, false, refused},
        {"9223372036854775807", 64, true, 0x7FFFFFFFFFFFFFFF},
        {"9223372036854775808", 64, true, refused},
        {"-9223372036854775808", 64, true, 0x8000000000000000},
        {"-9223372036854775809", 64, true, refused},
        {"000000000000000000000000018446744073709551615", 64, false, ~uint64_t(0)},
        // The rest of the rule, in a wide width too.
        {"200 ", 64, true, refused},
        {"\t200", 64, true, refused},
        {"0x", 64, false, refused},
        {"1e3", 64, true, refused},
        {"", 16, false, refused},
    };
    for (const Case& c : cases) {
        // The quotes make leading and trailing blanks visible in a failure.
        SCOPED_TRACE(testing::Message() << "'" << c.Text << "' in " << c.Bits << (c.Signed ? " signed" : " unsigned"));
        uint64_t value = 0x5A5A;
        const bool read = TryReadInteger(QString::fromUtf8(c.Text), c.Bits, c.Signed, value);
        EXPECT_EQ(read, c.Value.has_value());
        // Both are needed: a refused row has no value to compare, and reading *c.Value from an
        // empty optional is undefined. What a refusal leaves in value is not checked.
        if (c.Value && read) {
            EXPECT_EQ(value, *c.Value);
        }
    }
}

TEST(WrittenNumbers, DecimalAndHexForms)
{
    struct Case {
        uint16_t value;
        const char* decimal;
        const char* hex;
    };
    // Hex is padded to four upper-case digits, decimal not at all: 300 is 256 + 44, so 0x012C. The
    // first and last rows are the ends of the uint16_t range.
    const Case cases[] = {
        {0, "0", "0x0000"},       {10, "10", "0x000A"},       {300, "300", "0x012C"},
        {4464, "4464", "0x1170"}, {65535, "65535", "0xFFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecimalText(c.value), QString::fromLatin1(c.decimal));
        EXPECT_EQ(HexText(c.value), QString::fromLatin1(c.hex));
    }
}

}  // namespace
