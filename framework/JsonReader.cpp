#include "framework/JsonReader.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>

EJsonRefusal::EJsonRefusal(QString place, QString reason)
    : Exception(QStringLiteral("%1: %2").arg(place, reason)), Place(std::move(place)), Reason(std::move(reason))
{
}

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

QString KeyPlace(const QString& path)
{
    return QStringLiteral("key \"%1\"").arg(path);
}

QString LinePlace(const QByteArray& text, int offset)
{
    offset = std::clamp(offset, 0, int(text.size()));
    const QByteArray before = text.left(offset);
    const qsizetype lineStart = before.lastIndexOf('\n') + 1;
    const int line = int(before.count('\n')) + 1;
    const int column = int(QString::fromUtf8(before.mid(lineStart)).size()) + 1;
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

QJsonObject ParseJsonObject(const QByteArray& text)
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
    return Has(key) ? TakeTyped(key, QJsonValue::String, "must be a text in quotes").toString() : fallback;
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

void ObjectReader::RefuseUnknownKeys(const QString& unknownPlacePrefix) const
{
    for (auto it = Object.begin(); it != Object.end(); ++it) {
        if (Taken.contains(it.key()))
            continue;
        const QString place = unknownPlacePrefix.isEmpty()
                                  ? PlaceOf(it.key())
                                  : unknownPlacePrefix + QStringLiteral(", key \"%1\"").arg(it.key());
        RefuseJson(place, QStringLiteral("is not a key of a device file"));
    }
}

int ObjectReader::WholeNumber(const QJsonValue& value, const QString& place, int low, int high)
{
    if (!value.isDouble())
        RefuseJson(place, QStringLiteral("must be a whole number"));
    const double number = value.toDouble();
    if (std::floor(number) != number)
        RefuseJson(place, QStringLiteral("%1 is not a whole number").arg(JsonText(value)));
    if (number < low || number > high)
        RefuseJson(place, QStringLiteral("%1 is outside %2 to %3").arg(JsonText(value)).arg(low).arg(high));
    return int(number);
}

QJsonValue ObjectReader::TakeTyped(const QString& key, QJsonValue::Type type, const char* refusal)
{
    const QJsonValue value = Take(key);
    if (value.type() != type)
        RefuseJson(PlaceOf(key), QLatin1String(refusal));
    return value;
}
