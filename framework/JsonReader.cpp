#include "framework/JsonReader.h"

#include "framework/NumericText.h"

#include "framework/QuotedText.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// An object or a list open while the text is walked for keys given twice.
struct OpenValue {
    bool Object = false;
    QString Name;            // its key in the object around it
    qsizetype Item = 0;      // its item (from 1) in the list around it; 0 in an object
    qsizetype Items = 0;     // a list: the items begun so far
    bool ExpectKey = false;  // an object: the next text is a key
    QString LastKey;         // an object: the key whose value comes next
    // An object: each key with the offset of its opening quote. Most objects
    // have a few keys and are searched in a row; a large one in a hash.
    std::vector<std::pair<QString, qsizetype>> Few;
    QHash<QString, qsizetype> Many;

    // The offset of the key given before, or -1 after noting it.
    qsizetype Note(const QString& key, qsizetype offset)
    {
        constexpr size_t FewKeys = 16;
        if (Many.isEmpty()) {
            for (const auto& [known, at] : Few) {
                if (known == key)
                    return at;
            }
            if (Few.size() < FewKeys) {
                Few.emplace_back(key, offset);
                return -1;
            }
            for (const auto& [known, at] : Few)
                Many.insert(known, at);
        }
        const auto found = Many.constFind(key);
        if (found != Many.constEnd())
            return found.value();
        Many.insert(key, offset);
        return -1;
    }
};

// The key path of the innermost open object or list: "devices[1].coils".
QString ContainerPath(const std::vector<OpenValue>& open)
{
    QString path;
    for (size_t i = 1; i < open.size(); ++i) {  // open[0] is the whole document
        if (open[i].Item > 0) {
            path += QStringLiteral("[%1]").arg(open[i].Item);
        } else {
            if (!path.isEmpty())
                path += u'.';
            path += open[i].Name;
        }
    }
    return path;
}

// The key path of a key of the innermost open object: "devices[1].coils[3].value".
QString OpenPath(const std::vector<OpenValue>& open, const QString& key)
{
    const QString path = ContainerPath(open);
    return path.isEmpty() ? key : path + u'.' + key;
}

// The key path of the value begun last in the innermost open object or list.
QString ValuePath(const std::vector<OpenValue>& open)
{
    const OpenValue& inner = open.back();
    if (inner.Object)
        return OpenPath(open, inner.LastKey);
    return ContainerPath(open) + QStringLiteral("[%1]").arg(inner.Items);
}

// The decimal digits of a whole double of less than 2^64, "-" before a
// negative one; nullopt for a fraction or a larger double.
std::optional<QString> WholeDoubleText(double value)
{
    if (std::floor(value) != value || !(std::fabs(value) < 18446744073709551616.0))
        return std::nullopt;
    const auto magnitude = uint64_t(std::fabs(value));
    return (value < 0 && magnitude != 0 ? QStringLiteral("-") : QString()) + QString::number(magnitude);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// True when a document holds a number literal as a whole number other than
// the one it names (QJsonDocument reads it as LiteralsKept describes).
bool HeldOtherwise(QByteArrayView literal)
{
    const bool negative = literal.startsWith('-');
    const QByteArrayView digits = literal.sliced(negative ? 1 : 0);
    const bool plain = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), IsDigit);
    if (plain && digits.size() <= 18)  // 10^18 - 1 < 2^63: held as a 64-bit integer
        return false;
    const char* begin = literal.data();
    const char* end = begin + literal.size();
    if (plain) {
        int64_t integer = 0;
        const auto [stop, error] = std::from_chars(begin, end, integer);
        if (error == std::errc() && stop == end)
            return false;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end)
        return false;  // no number QJsonDocument takes
    const std::optional<QString> held = WholeDoubleText(value);
    return held && WholeNumberText(literal) != held;
}

// True at the first byte of a number (the others are of true, false and null).
bool StartsNumber(char c)
{
    return c == '-' || IsDigit(c);
}

// What ends a number, true, false or null.
bool EndsLiteral(char c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case ',':
    case ':':
    case ']':
    case '}': return true;
    default: return false;
    }
}

// The text in quotes at offset `at` (its opening quote), decoded as the JSON
// reader decodes it when `decoded` is given; the offset past its closing quote.
qsizetype ReadString(const QByteArray& text, qsizetype at, QString* decoded)
{
    const qsizetype n = text.size();
    qsizetype i = at + 1;
    qsizetype run = i;  // the start of the bytes not yet decoded
    const auto flush = [&](qsizetype end) {
        if (decoded && end > run)
            *decoded += QString::fromUtf8(text.constData() + run, end - run);
    };
    while (i < n && text[i] != '"') {
        if (text[i] != '\\' || i + 1 >= n) {
            ++i;
            continue;
        }
        flush(i);
        const char escape = text[i + 1];
        i += 2;
        if (escape == 'u') {
            char16_t unit = 0;
            for (int d = 0; d < 4 && i < n && HexDigitValue(char16_t(uint8_t(text[i]))) >= 0; ++d, ++i)
                unit = char16_t(unit << 4 | HexDigitValue(char16_t(uint8_t(text[i]))));
            if (decoded)
                *decoded += QChar(unit);
        } else if (decoded) {
            switch (escape) {
            case 'b': *decoded += u'\b'; break;
            case 'f': *decoded += u'\f'; break;
            case 'n': *decoded += u'\n'; break;
            case 'r': *decoded += u'\r'; break;
            case 't': *decoded += u'\t'; break;
            default: *decoded += QLatin1Char(escape); break;  // " \\ /
            }
        }
        run = i;
    }
    flush(std::min(i, n));
    return i + 1;
}

// Walks a text that QJsonDocument took as one object: refuses the first key
// that an object holds twice, with its place and the place of the first, when
// refuseTwice is true, and keeps number literals in literals when that is
// given. With findKey given, stops at the key of that path and returns the
// offset of its opening quote; else, and when none is found, -1.
qsizetype WalkDocument(const QByteArray& text, bool refuseTwice, JsonLiterals* literals, LiteralsKept kept,
                       const QString* findKey = nullptr)
{
    std::vector<OpenValue> open;
    const qsizetype n = text.size();
    qsizetype i = 0;
    // A value begins in the innermost open object or list.
    const auto begin = [&open](OpenValue* value) {
        if (open.empty() || open.back().Object) {
            if (value && !open.empty())
                value->Name = open.back().LastKey;
            return;
        }
        const qsizetype item = ++open.back().Items;
        if (value)
            value->Item = item;
    };
    while (i < n) {
        const char c = text[i];
        switch (c) {
        case '{':
        case '[': {
            OpenValue value;
            value.Object = c == '{';
            value.ExpectKey = value.Object;
            begin(&value);
            open.push_back(std::move(value));
            ++i;
            break;
        }
        case '}':
        case ']':
            if (!open.empty())
                open.pop_back();
            ++i;
            break;
        case ',':
            if (!open.empty() && open.back().Object)
                open.back().ExpectKey = true;
            ++i;
            break;
        case ':':
        case ' ':
        case '\t':
        case '\n':
        case '\r': ++i; break;
        case '"':
            if (!open.empty() && open.back().Object && open.back().ExpectKey) {
                QString key;
                const qsizetype end = ReadString(text, i, &key);
                OpenValue& object = open.back();
                object.ExpectKey = false;
                if (findKey && OpenPath(open, key) == *findKey)
                    return i;
                const qsizetype first = refuseTwice ? object.Note(key, i) : -1;
                if (first >= 0)
                    RefuseJson(KeyPlace(OpenPath(open, key)) + QStringLiteral(", ") + LinePlace(text, i),
                               QStringLiteral("is given twice in one object (first at %1)").arg(LinePlace(text, first)));
                object.LastKey = std::move(key);
                i = end;
            } else {
                begin(nullptr);
                i = ReadString(text, i, nullptr);
            }
            break;
        default: {  // a number, true, false or null
            begin(nullptr);
            const qsizetype start = i;
            while (i < n && !EndsLiteral(text[i]))
                ++i;
            if (literals && !open.empty() && StartsNumber(c)) {
                const QByteArrayView literal(text.constData() + start, i - start);
                if (kept == LiteralsKept::Every || HeldOtherwise(literal))
                    literals->insert(ValuePath(open), literal.toByteArray());
            }
            break;
        }
        }
    }
    return -1;
}

}  // namespace

EJsonRefusal::EJsonRefusal(QString place, QString reason, QString keyPath)
    : Exception(QStringLiteral("%1: %2").arg(place, reason)), Place(std::move(place)), Reason(std::move(reason)),
      KeyPath(std::move(keyPath))
{}

void RefuseJson(const QString& place, const QString& reason)
{
    throw EJsonRefusal(place, reason);
}

QByteArray JsonBytes(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QString JsonText(const QJsonValue& value)
{
    return QString::fromUtf8(JsonBytes(value));
}

QString ShownValue(const QJsonValue& value)
{
    return value.isString() ? QuotedText(value.toString(), u'"') : QuotedText(JsonText(value), QChar());
}

QString KeyPlace(const QString& path)
{
    return QStringLiteral("key ") + QuotedText(path, u'"');
}

QString LinePlace(const QByteArray& text, qsizetype offset)
{
    offset = std::clamp(offset, qsizetype(0), text.size());
    const QByteArray before = text.left(offset);
    const qsizetype lineStart = before.lastIndexOf('\n') + 1;
    const int line = int(before.count('\n')) + 1;
    const int column = int(QString::fromUtf8(before.mid(lineStart)).size()) + 1;
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

qsizetype KeyOffset(const QByteArray& text, const QString& path)
{
    return WalkDocument(text, false, nullptr, LiteralsKept::Changed, &path);
}

JsonLiterals NumberLiterals(const QByteArray& text, LiteralsKept kept)
{
    JsonLiterals literals;
    WalkDocument(text, false, &literals, kept);
    return literals;
}

std::optional<QString> WholeNumberText(QByteArrayView literal)
{
    const qsizetype n = literal.size();
    qsizetype i = 0;
    const bool negative = i < n && literal[i] == '-';
    if (negative)
        ++i;
    QByteArray digits;
    for (; i < n && IsDigit(literal[i]); ++i)
        digits += literal[i];
    qsizetype point = digits.size();  // the digits before the point
    if (i < n && literal[i] == '.') {
        for (++i; i < n && IsDigit(literal[i]); ++i)
            digits += literal[i];
    }
    if (digits.isEmpty())
        return std::nullopt;
    if (i < n && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        const bool down = i < n && literal[i] == '-';
        if (i < n && (literal[i] == '-' || literal[i] == '+'))
            ++i;
        if (i == n)
            return std::nullopt;
        // Past a million the exponent says no more than that the number has
        // too many digits or is a fraction.
        qsizetype exponent = 0;
        for (; i < n && IsDigit(literal[i]); ++i)
            exponent = std::min<qsizetype>(exponent * 10 + (literal[i] - '0'), 1000000);
        point += down ? -exponent : exponent;
    }
    if (i != n)
        return std::nullopt;
    qsizetype first = 0;
    while (first < digits.size() && digits[first] == '0')
        ++first;
    if (first == digits.size())
        return QStringLiteral("0");
    digits.remove(0, first);
    point -= first;
    if (point <= 0 || point > 20)  // a fraction below 1, or past 2^64
        return std::nullopt;
    for (qsizetype at = point; at < digits.size(); ++at) {
        if (digits[at] != '0')
            return std::nullopt;
    }
    QByteArray whole = digits.left(point);
    whole.append(point - whole.size(), '0');
    return (negative ? QStringLiteral("-") : QString()) + QString::fromLatin1(whole);
}

std::optional<QString> HeldWholeNumberText(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const QVariant number = value.toVariant();
    if (number.typeId() == QMetaType::LongLong)
        return QString::number(number.toLongLong());
    return WholeDoubleText(value.toDouble());
}

QJsonObject ParseJsonObject(const QByteArray& text, JsonLiterals* literals, LiteralsKept kept)
{
    QByteArray json = text;
    if (json.startsWith("\xEF\xBB\xBF"))  // the byte-order mark some editors put first
        json.remove(0, 3);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        RefuseJson(LinePlace(json, error.offset), QStringLiteral("not JSON: %1").arg(error.errorString()));
    if (!document.isObject())
        RefuseJson(QStringLiteral("the whole file"), QStringLiteral("must be one JSON object in braces"));
    WalkDocument(json, true, literals, kept);
    return document.object();
}

QJsonValue ObjectReader::Take(const QString& key)
{
    Taken << key;
    return Object.value(key);
}

bool ObjectReader::Bool(const QString& key, bool fallback)
{
    return Has(key) ? TakeTyped(key, QJsonValue::Bool, "must be true or false").toBool() : fallback;
}

int ObjectReader::Int(const QString& key, int fallback, int low, int high)
{
    if (!Has(key))
        return fallback;
    return WholeNumber(Take(key), PlaceOf(key), low, high);
}

QString ObjectReader::String(const QString& key, const QString& fallback)
{
    if (!Has(key))
        return fallback;
    const QString text = TakeTyped(key, QJsonValue::String, "must be a text in quotes").toString();
    // UTF-8 has no bytes for it: the text would be kept with another character.
    if (HasLoneSurrogate(text))
        RefuseJson(PlaceOf(key),
                   QStringLiteral("%1 holds half of a surrogate pair, which is no character").arg(QuotedText(text, u'"')));
    return text;
}

int ObjectReader::Choice(const QString& key, int fallback, const char* const* names, int count)
{
    if (!Has(key))
        return fallback;
    const QJsonValue value = Take(key);
    QStringList allowed;
    for (int i = 0; i < count; ++i) {
        if (value.isString() && value.toString() == QLatin1String(names[i]))
            return i;
        allowed << QStringLiteral("\"%1\"").arg(QLatin1String(names[i]));
    }
    RefuseJson(PlaceOf(key), QStringLiteral("must be one of %1").arg(allowed.join(QStringLiteral(", "))));
}

QJsonObject ObjectReader::Nested(const QString& key)
{
    return Has(key) ? TakeTyped(key, QJsonValue::Object, "must be an object in braces").toObject() : QJsonObject();
}

QJsonArray ObjectReader::Array(const QString& key)
{
    return Has(key) ? TakeTyped(key, QJsonValue::Array, "must be a list in brackets").toArray() : QJsonArray();
}

QStringList ObjectReader::KeysNotTaken() const
{
    QStringList keys;
    for (auto it = Object.begin(); it != Object.end(); ++it) {
        if (!Taken.contains(it.key()))
            keys << it.key();
    }
    return keys;
}

void ObjectReader::RefuseUnknownKeys(const QString& unknownPlacePrefix) const
{
    for (const QString& key : KeysNotTaken()) {
        const QString place = unknownPlacePrefix.isEmpty()
                                  ? PlaceOf(key)
                                  : unknownPlacePrefix + QStringLiteral(", key ") + QuotedText(key, u'"');
        // A reader known only by its place (no path) cannot tell where in the text it is.
        const bool located = !Path.isEmpty() || unknownPlacePrefix.isEmpty();
        throw EJsonRefusal(place, QStringLiteral("is not a key of a device file"), located ? PathOf(key) : QString());
    }
}

int ObjectReader::WholeNumber(const QJsonValue& value, const QString& place, int low, int high)
{
    return int(WholeNumber64(value, place, low, high));
}

qint64 ObjectReader::WholeNumber64(const QJsonValue& value, const QString& place, qint64 low, qint64 high)
{
    if (!value.isDouble())
        RefuseJson(place, QStringLiteral("must be a whole number"));
    const double number = value.toDouble();
    if (std::floor(number) != number)
        RefuseJson(place, QStringLiteral("%1 is not a whole number").arg(JsonText(value)));
    // Both bounds are whole numbers below 2^53: exact as doubles.
    if (number < double(low) || number > double(high))
        RefuseJson(
            place,
            QStringLiteral("%1 is outside %2 to %3").arg(JsonText(value), QString::number(low), QString::number(high)));
    return qint64(number);
}

QJsonValue ObjectReader::TakeTyped(const QString& key, QJsonValue::Type type, const char* refusal)
{
    const QJsonValue value = Take(key);
    if (value.type() != type)
        RefuseJson(PlaceOf(key), QLatin1String(refusal));
    return value;
}
