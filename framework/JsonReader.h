#pragma once
// Reading a JSON file whose every key is known: each object is read through an
// ObjectReader that takes each key once and refuses, at the end, a key nobody
// took, so a misspelt key never goes unnoticed. A value of the wrong kind or
// out of its range is refused with EJsonRefusal, naming its place (a dotted
// key path, or what the caller calls it) and the reason.

#include "framework/Exception.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

class EJsonRefusal : public Exception {
public:
    EJsonRefusal(QString place, QString reason);

    QString Place;
    QString Reason;
};

[[noreturn]] void RefuseJson(const QString& place, const QString& reason);

// A value as JSON writes it: 70000, 1.5, "x" (quotes and escapes included), true.
QByteArray JsonBytes(const QJsonValue& value);
QString JsonText(const QJsonValue& value);
// A value from the file as a message shows it: a text in double quotes and
// anything else as JSON writes it, through QuotedText (control characters
// escaped, a long value cut).
QString ShownValue(const QJsonValue& value);
// "key \"faults.delay.ms\"", the path through QuotedText: a key from the
// file may hold anything.
QString KeyPlace(const QString& path);
// "line 3, column 7" for an offset into a text.
QString LinePlace(const QByteArray& text, qsizetype offset);
// The document of a text, its one object; refused with the line and column
// of a syntax error. A byte-order mark first is skipped. A key given twice in
// one object (anywhere in the text) is refused with its key path and its line
// and column, since the document would keep only the last of the two.
QJsonObject ParseJsonObject(const QByteArray& text);

class ObjectReader {
public:
    ObjectReader(const QJsonObject& object, QString path) : Object(object), Path(std::move(path)) {}

    QString PathOf(const QString& key) const { return Path.isEmpty() ? key : Path + u'.' + key; }
    QString PlaceOf(const QString& key) const { return KeyPlace(PathOf(key)); }
    bool Has(const QString& key) const { return Object.contains(key); }
    QJsonValue Take(const QString& key);

    bool Bool(const QString& key, bool fallback);
    int Int(const QString& key, int fallback, int low, int high);
    QString String(const QString& key, const QString& fallback);
    // A text from a fixed set of names; the index of the one given.
    int Choice(const QString& key, int fallback, const char* const* names, int count);
    // A nested object; absent, an empty one.
    QJsonObject Nested(const QString& key);
    // A list; absent, an empty one.
    QJsonArray Array(const QString& key);

    // Every key must have been taken by now; an unknown one is refused at its
    // key path, or after unknownPlacePrefix ("coils row 3, key \"x\"").
    void RefuseUnknownKeys(const QString& unknownPlacePrefix = QString()) const;

    // A JSON whole number from low to high.
    static int WholeNumber(const QJsonValue& value, const QString& place, int low, int high);
    // The same for a range past int's, up to 2^53 (a JSON number holds every
    // whole number up to there exactly).
    static qint64 WholeNumber64(const QJsonValue& value, const QString& place, qint64 low, qint64 high);

private:
    QJsonValue TakeTyped(const QString& key, QJsonValue::Type type, const char* refusal);

    const QJsonObject& Object;
    QString Path;
    QStringList Taken;
};
