#include "framework/QuotedText.h"

namespace {

// Characters that move the cursor, end a line, drive a terminal or reorder
// the text around them on the screen.
bool Hidden(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))  // C0, DEL, C1 (including NEL and CSI)
        return true;
    if (c == 0x2028 || c == 0x2029)  // line and paragraph separators
        return true;
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);  // bidirectional overrides
}

QString HexDigits(char32_t c, int width)
{
    return QString::number(uint(c), 16).toUpper().rightJustified(width, u'0');
}

void AppendEscaped(QString& out, char32_t c)
{
    switch (c) {
    case U'\t': out += QLatin1String("\\t"); return;
    case U'\n': out += QLatin1String("\\n"); return;
    case U'\r': out += QLatin1String("\\r"); return;
    default: break;
    }
    if (c < 0x100)
        out += QLatin1String("\\x") + HexDigits(c, 2);
    else
        out += QLatin1String("\\u") + HexDigits(c, 4);
}

// The text escaped, of at most `limit` characters of the original (a
// surrogate pair counts once and is never split); `cut` says whether
// characters were left out.
QString Escaped(const QString& text, qsizetype limit, bool& cut)
{
    QString out;
    qsizetype characters = 0;
    cut = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (characters == limit) {
            cut = true;
            break;
        }
        ++characters;
        const QChar unit = text[i];
        if (unit.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += unit;
            out += text[++i];
            continue;
        }
        if (Hidden(unit.unicode()) || unit.isSurrogate())
            AppendEscaped(out, unit.unicode());
        else
            out += unit;
    }
    return out;
}

qsizetype CharacterCount(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

}  // namespace

QString QuotedText(const QString& text, QChar quote)
{
    bool cut = false;
    const QString shown = Escaped(text, QuotedTextLimit, cut);
    QString out;
    if (!quote.isNull())
        out += quote;
    out += shown;
    if (cut)
        out += QChar(0x2026);  // …
    if (!quote.isNull())
        out += quote;
    if (cut)
        out += QStringLiteral(" (%1 characters)").arg(CharacterCount(text));
    return out;
}

QString EscapedText(const QString& text)
{
    bool cut = false;
    return Escaped(text, text.size(), cut);
}

bool HasLoneSurrogate(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            return true;
    }
    return false;
}
