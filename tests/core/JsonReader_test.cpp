// Number literals as a JSON text writes them, beside what QJsonDocument holds
// of them: a whole number that fits 64 bits exactly, anything else as the
// double nearest to it, and a whole double as the integer it is.
#include "framework/JsonReader.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(JsonLiterals, TheWholeNumberALiteralNames)
{
    struct Case {
        const char* Literal;
        std::optional<const char*> Whole;
    };
    const std::optional<const char*> none;
    const Case cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"-0.0e5", "0"},
        {"17", "17"},
        {"-5.0", "-5"},
        {"1e18", "1000000000000000000"},
        {"1E+2", "100"},
        {"9007199254740993.0", "9007199254740993"},
        {"900719925474099.3e1", "9007199254740993"},
        {"12300e-2", "123"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"18446744073709551615", "18446744073709551615"},
        {"99999999999999999999", "99999999999999999999"},  // 20 digits
        {"100000000000000000000", none},                   // 21: past every 64-bit integer
        {"1e400", none},
        {"1.5", none},
        {"1.00000000000000001", none},
        {"1e-400", none},
        {"0.5e1", "5"},
        {"1e", none},
        {"abc", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Literal);
        const std::optional<QString> whole = WholeNumberText(QByteArrayView(c.Literal));
        ASSERT_EQ(whole.has_value(), c.Whole.has_value()) << (whole ? whole->toStdString() : "none");
        if (whole) {
            EXPECT_EQ(*whole, QString::fromLatin1(*c.Whole));
        }
    }
}

// The literals kept by their key path: those the document holds as another
// whole number, or all of them.
TEST(JsonLiterals, KeptByTheirKeyPath)
{
    const QByteArray text = R"({"a": 1, "b": [2.5, 9007199254740993.0, {"c": -9223372036854775809}],
        "d": {"e": 1.00000000000000001, "f": 9223372036854775807, "g": 1e18, "h": 18446744073709551616},
        "i": "9007199254740993.0", "j": true})";
    JsonLiterals changed;
    ParseJsonObject(text, &changed);
    const JsonLiterals expected = {
        {QStringLiteral("b[2]"), "9007199254740993.0"},
        {QStringLiteral("b[3].c"), "-9223372036854775809"},
        {QStringLiteral("d.e"), "1.00000000000000001"},
    };
    EXPECT_EQ(changed, expected);

    const JsonLiterals every = NumberLiterals(text, LiteralsKept::Every);
    EXPECT_EQ(every.size(), 8);
    EXPECT_EQ(every.value(QStringLiteral("a")), "1");
    EXPECT_EQ(every.value(QStringLiteral("b[1]")), "2.5");
    EXPECT_EQ(every.value(QStringLiteral("d.g")), "1e18");
    EXPECT_EQ(every.value(QStringLiteral("d.h")), "18446744073709551616");
    EXPECT_FALSE(every.contains(QStringLiteral("i")));
}

}  // namespace
