#include "framework/Exception.h"
#include "framework/NumericText.h"

#include <gtest/gtest.h>

namespace {

TEST(StrToInt, AcceptedTexts)
{
    struct Case {
        const char* text;
        int32_t value;
    };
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
        int32_t value = 12345;
        EXPECT_TRUE(TryStrToInt(QString::fromUtf8(c.text), value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(StrToInt(QString::fromUtf8(c.text)), c.value) << c.text;
    }
}

TEST(StrToInt, RefusedTextsNameThemselvesInTheMessage)
{
    const char* texts[] = {
        "",         "abc",     " ",        "5 ",        "1 2",       "0x",        "$",
        "x",        "+",       "-",        "12abc",     "0x1G",      "2147483648", "-2147483649",
        "0x100000000", "99999999999", "\"5\"",  "5\r",       "\t5",       "1.0",       "--1",
    };
    for (const char* text : texts) {
        const QString q = QString::fromUtf8(text);
        int32_t value = 0;
        EXPECT_FALSE(TryStrToInt(q, value)) << text;
        try {
            StrToInt(q);
            ADD_FAILURE() << "no error for " << text;
        } catch (const EConvertError& error) {
            EXPECT_EQ(error.Message, QStringLiteral("'%1' is not a valid integer value").arg(q)) << text;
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
    const Case cases[] = {
        {0, "0", "0x0000"}, {10, "10", "0x000A"}, {300, "300", "0x012C"}, {4464, "4464", "0x1170"}, {65535, "65535", "0xFFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecimalText(c.value), QString::fromLatin1(c.decimal));
        EXPECT_EQ(HexText(c.value), QString::fromLatin1(c.hex));
    }
}

}  // namespace
