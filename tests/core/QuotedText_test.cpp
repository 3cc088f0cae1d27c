// Outside text as messages show it: ordinary text as it is, control
// characters as visible escapes, a long text cut with its length.
#include "framework/QuotedText.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

TEST(QuotedText, ControlCharactersAreEscapedAndLongTextsCut)
{
    // Sixty characters is the longest text shown whole, so the length cases build on this one: as
    // it stands, one character longer, and doubled.
    const QString sixty(60, u'a');
    const QString emoji = QStringLiteral("\U0001F600");  // one character, two UTF-16 units
    struct Case {
        const char* Name;
        QString Text;
        // A null QChar means that no quotes are put around the text.
        QChar Quote;
        QString Shown;
    };
    // The cut counts characters, not UTF-16 units: 59 letters and two emoji are 63 units but 61
    // characters, so the first emoji stays as the sixtieth and the second is cut. Counting comes
    // before escaping, so 60 line feeds are shown whole although they take 120 characters on the
    // screen. The ellipsis stands inside the closing quote and the full length after it.
    const Case cases[] = {
        // Ordinary text is shown exactly as it is, quotes and backslashes too.
        {"plain", QStringLiteral("2, 5-8"), u'"', QStringLiteral("\"2, 5-8\"")},
        {"empty", QString(), u'\'', QStringLiteral("''")},
        {"quotes and a Windows path", QStringLiteral("C:\\dir\\\"x\" 'y'"), u'\'', QStringLiteral("'C:\\dir\\\"x\" 'y''")},
        {"letters beyond ASCII", QStringLiteral("Zähler – 表"), u'\'', QStringLiteral("'Zähler – 表'")},
        {"a character beyond 16 bits", emoji, u'\'', QStringLiteral("'") + emoji + u'\''},
        // Control characters.
        {"CR LF", QStringLiteral("a\r\nlistening on /dev/fake"), u'"',
         QStringLiteral("\"a\\r\\nlistening on /dev/fake\"")},
        {"a tab", QStringLiteral("\t"), u'\'', QStringLiteral("'\\t'")},
        {"an escape sequence", QStringLiteral("\x1B[2J"), u'\'', QStringLiteral("'\\x1B[2J'")},
        {"NUL, BEL, DEL", QString::fromLatin1("\0\a\x7F", 3), u'\'', QStringLiteral("'\\x00\\x07\\x7F'")},
        {"C1: NEL and CSI", QStringLiteral("\u0085\u009B"), u'\'', QStringLiteral("'\\x85\\x9B'")},
        {"line and paragraph separators", QStringLiteral("\u2028\u2029"), u'\'', QStringLiteral("'\\u2028\\u2029'")},
        {"a right-to-left override", QStringLiteral("a\u202Eb"), u'\'', QStringLiteral("'a\\u202Eb'")},
        {"half a surrogate pair, which no output carries", QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"),
         u'\'', QStringLiteral("'a\\uD800b'")},
        // Length: characters of the text, before escaping.
        {"60 characters", sixty, u'\'', QStringLiteral("'%1'").arg(sixty)},
        {"61 characters", sixty + u'b', u'\'', QStringLiteral("'%1…' (61 characters)").arg(sixty)},
        {"60 control characters, escaped whole", QString(60, u'\n'), u'\'',
         QStringLiteral("'%1'").arg(QStringLiteral("\\n").repeated(60))},
        {"a character of two units at the cut is kept whole", QString(59, u'a') + emoji + emoji, u'\'',
         QStringLiteral("'%1…' (61 characters)").arg(QString(59, u'a') + emoji)},
        {"no quotes", sixty + sixty, QChar(), QStringLiteral("%1… (120 characters)").arg(sixty)},
        {"64 MB", QString(64 * 1024 * 1024, u'z'), u'"',
         QStringLiteral("\"%1…\" (67108864 characters)").arg(QString(60, u'z'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The 64 MB case goes through the same call: just 60 characters are shown, yet the length
        // given is that of the whole text.
        EXPECT_EQ(QuotedText(c.Text, c.Quote), c.Shown);
    }
}

// A file name is shown whole, its control characters escaped.
TEST(QuotedText, AFileNameIsEscapedButNeverCut)
{
    // 205 characters, far past the 60 at which QuotedText cuts, so a cut in EscapedText would show
    // in both checks.
    const QString folder = QStringLiteral("/tmp/") + QString(200, u'd');
    // The space in the name is ordinary text and stays as it is.
    EXPECT_EQ(EscapedText(folder + QStringLiteral("/a b.json")), folder + QStringLiteral("/a b.json"));
    // Only the line feed and the escape character are replaced; the "[0m" after it is printable
    // and stays. With the line feed escaped, the name cannot start a line of its own in the
    // output.
    EXPECT_EQ(EscapedText(folder + QStringLiteral("/x\nlistening on \x1B[0m.json")),
              folder + QStringLiteral("/x\\nlistening on \\x1B[0m.json"));
}

}  // namespace
