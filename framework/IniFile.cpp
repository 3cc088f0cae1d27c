#include "framework/IniFile.h"

#include "framework/Exception.h"
#include "framework/FileReplace.h"
#include "framework/NumericText.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cstdint>
#include <utility>

// The file is handled as lines of bytes: only section and key names are
// decoded (as UTF-8) to be compared, so a line typed by hand in another
// encoding goes back to disk with the very bytes it had.

namespace {

const QByteArray Utf8Bom("\xEF\xBB\xBF");

struct TIniText {
    QByteArray Bom;           // kept in front of the text when the file had one
    QList<QByteArray> Lines;  // without their line ends
};

TIniText SplitText(QByteArray data)
{
    TIniText text;
    if (data.startsWith(Utf8Bom)) {
        text.Bom = Utf8Bom;
        data.remove(0, Utf8Bom.size());
    }
    if (data.isEmpty())
        return text;
    text.Lines = data.split('\n');
    if (data.endsWith('\n'))
        text.Lines.removeLast();  // the empty piece after the last line end
    for (QByteArray& line : text.Lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return text;
}

// False when the file is missing or cannot be read; text is then empty.
// Only a regular file is read: a device such as /dev/zero would never end, so
// anything else reads as empty (and writing it is left to fail or not).
bool LoadText(const QString& path, TIniText& text)
{
    text = TIniText();
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    text = SplitText(file.readAll());
    return true;
}

QString NameKey(const QByteArray& name)
{
    return QString::fromUtf8(name).trimmed().toCaseFolded();
}

QString NameKey(const QString& name)
{
    return name.trimmed().toCaseFolded();
}

bool IsComment(const QByteArray& trimmed)
{
    return trimmed.startsWith(';') || trimmed.startsWith('#');
}

// A "[name]" line; name gets the text between the brackets, trimmed.
bool IsSectionLine(const QByteArray& line, QByteArray* name = nullptr)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.size() < 2 || !trimmed.startsWith('[') || !trimmed.endsWith(']'))
        return false;
    if (name)
        *name = trimmed.mid(1, trimmed.size() - 2).trimmed();
    return true;
}

// A "key=value" line with a non-empty key; both parts come back trimmed.
bool IsKeyLine(const QByteArray& line, QByteArray* key = nullptr, QByteArray* value = nullptr)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty() || IsComment(trimmed) || IsSectionLine(trimmed))
        return false;
    const qsizetype eq = trimmed.indexOf('=');
    if (eq <= 0)
        return false;
    if (key)
        *key = trimmed.left(eq).trimmed();
    if (value)
        *value = trimmed.mid(eq + 1).trimmed();
    return true;
}

// Index of the first "[section]" line, or -1.
int FindSection(const QList<QByteArray>& lines, const QString& section)
{
    const QString wanted = NameKey(section);
    QByteArray name;
    for (int i = 0; i < lines.size(); ++i) {
        if (IsSectionLine(lines[i], &name) && NameKey(name) == wanted)
            return i;
    }
    return -1;
}

// Index just past the last line of the section whose header is at header.
int SectionEnd(const QList<QByteArray>& lines, int header)
{
    int i = header + 1;
    while (i < lines.size() && !IsSectionLine(lines[i]))
        ++i;
    return i;
}

// Index of the first line of the section holding key, or -1.
int FindKey(const QList<QByteArray>& lines, int header, const QString& key, QByteArray* name = nullptr,
            QByteArray* value = nullptr)
{
    const QString wanted = NameKey(key);
    const int end = SectionEnd(lines, header);
    QByteArray lineKey;
    QByteArray lineValue;
    for (int i = header + 1; i < end; ++i) {
        if (IsKeyLine(lines[i], &lineKey, &lineValue) && NameKey(lineKey) == wanted) {
            if (name)
                *name = lineKey;
            if (value)
                *value = lineValue;
            return i;
        }
    }
    return -1;
}

EIniFileException WriteFailure(const QString& path, const QString& reason)
{
    QString message =
        QStringLiteral("Unable to write to %1").arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));
    if (!reason.isEmpty())
        message += QStringLiteral(": ") + reason;
    return EIniFileException(message);
}

// The file's text, or the text written to it but not yet replaced.
bool LoadCurrent(const QString& path, const std::optional<QByteArray>& pending, TIniText& text)
{
    if (!pending)
        return LoadText(path, text);
    text = SplitText(*pending);
    return true;
}

bool FindValue(const QString& path, const std::optional<QByteArray>& pending, const QString& section,
               const QString& key, QByteArray& value)
{
    TIniText text;
    if (!LoadCurrent(path, pending, text))
        return false;
    const int header = FindSection(text.Lines, section);
    return header >= 0 && FindKey(text.Lines, header, key, nullptr, &value) >= 0;
}

bool IsDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal with an optional sign within the int32 range, or up to eight hex
// digits after "0x", "0X" or "$" (optional sign in front), read as the 32 bits
// of the number: "0xFFFFFFFF" is -1.
bool ParseInteger(const QByteArray& text, int& result)
{
    int pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }

    if (text.mid(pos).startsWith("0x") || text.mid(pos).startsWith("0X") || text.mid(pos).startsWith('$')) {
        pos += text[pos] == '$' ? 1 : 2;
        const qsizetype digits = text.size() - pos;
        if (digits < 1 || digits > 8)
            return false;
        std::uint32_t bits = 0;
        for (; pos < text.size(); ++pos) {
            const int d = HexDigitValue(char16_t(uint8_t(text[pos])));
            if (d < 0)
                return false;
            bits = (bits << 4) | static_cast<std::uint32_t>(d);
        }
        if (negative)
            bits = 0u - bits;
        result = static_cast<std::int32_t>(bits);
        return true;
    }

    if (pos >= text.size())
        return false;
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        if (!IsDecimalDigit(text[pos]))
            return false;
        magnitude = magnitude * 10 + (text[pos] - '0');
        if (magnitude > limit)
            return false;
    }
    result = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// A line break inside a value would turn the rest of it into lines of their
// own (a stray key or section), so breaks are written as blanks.
QByteArray OneLine(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('\r', ' ');
    bytes.replace('\n', ' ');
    return bytes;
}

}  // namespace

TIniFile::TIniFile(QString fileName) : Path(std::move(fileName)) {}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& defaultValue) const
{
    QByteArray value;
    if (!FindValue(Path, Pending, section, key, value))
        return defaultValue;
    return QString::fromUtf8(value);
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int defaultValue) const
{
    QByteArray value;
    int result = 0;
    if (!FindValue(Path, Pending, section, key, value) || !ParseInteger(value, result))
        return defaultValue;
    return result;
}

QStringList TIniFile::ReadSection(const QString& section) const
{
    QStringList keys;
    TIniText text;
    if (!LoadCurrent(Path, Pending, text))
        return keys;
    const int header = FindSection(text.Lines, section);
    if (header < 0)
        return keys;
    const int end = SectionEnd(text.Lines, header);
    QByteArray key;
    for (int i = header + 1; i < end; ++i) {
        if (IsKeyLine(text.Lines[i], &key))
            keys << QString::fromUtf8(key);
    }
    return keys;
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
    TIniText text;
    // A file that is there but cannot be read must not be replaced by the one
    // line being written.
    if (!LoadCurrent(Path, Pending, text) && QFileInfo::exists(Path))
        throw WriteFailure(Path, QStringLiteral("the file cannot be read"));

    const QByteArray valueBytes = OneLine(value);
    QList<QByteArray>& lines = text.Lines;
    const int header = FindSection(lines, section);
    if (header < 0) {
        lines << '[' + OneLine(section.trimmed()) + ']';
        lines << OneLine(key.trimmed()) + '=' + valueBytes;
    } else {
        QByteArray existingKey;
        const int at = FindKey(lines, header, key, &existingKey);
        if (at >= 0) {
            lines[at] = existingKey + '=' + valueBytes;
        } else {
            int insertAt = header + 1;
            const int end = SectionEnd(lines, header);
            for (int i = header + 1; i < end; ++i) {
                if (IsKeyLine(lines[i]))
                    insertAt = i + 1;
            }
            lines.insert(insertAt, OneLine(key.trimmed()) + '=' + valueBytes);
        }
    }

    QByteArray data = text.Bom;
    for (const QByteArray& line : lines) {
        data += line;
        data += "\r\n";
    }

    if (Updating) {
        Pending = data;
        return;
    }
    // Replaced whole or not at all (see FileReplace.h).
    const QString reason = ReplaceFileContents(Path, data);
    if (!reason.isEmpty())
        throw WriteFailure(Path, reason);
}

void TIniFile::BeginUpdate()
{
    Updating = true;
}

void TIniFile::EndUpdate()
{
    Updating = false;
    const std::optional<QByteArray> data = std::exchange(Pending, std::nullopt);
    if (!data)
        return;
    const QString reason = ReplaceFileContents(Path, *data);
    if (!reason.isEmpty())
        throw WriteFailure(Path, reason);
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value)
{
    WriteString(section, key, QString::number(value));
}
