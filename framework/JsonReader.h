#pragma once
// Reading a JSON file whose every key is known: each object is read through an
// ObjectReader that takes each key once and refuses, at the end, a key nobody
// took, so a misspelt key never goes unnoticed. A value of the wrong kind or
// out of its range is refused with EJsonRefusal, naming its place (a dotted
// key path, or what the caller calls it) and the reason.

#include "framework/Exception.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

class EJsonRefusal : public Exception {
public:
    // keyPath: of a key nobody takes, its key path ("devices[2].faults.x"),
    // by which a reader of the text finds its line and column (KeyOffset).
    EJsonRefusal(QString place, QString reason, QString keyPath = QString());

    QString Place;
    QString Reason;
    QString KeyPath;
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
// The offset of the opening quote of the key at path ("devices[2].coils[1].x",
// list items from 1) in a text QJsonDocument took; -1 when none is there.
qsizetype KeyOffset(const QByteArray& text, const QString& path);

// Number literals of a JSON text as written, by the key path of their place
// ("values[2]", "devices[1].holdingRegisters[3].value": list items count from
// 1). A document holds a number as a 64-bit integer when it is a whole number
// that fits one, else as the double nearest to it, and a whole double as the
// integer it is: 9007199254740993.0 is held as 9007199254740992, and
// -9223372036854775809 as -9223372036854775808. A reader that must not change
// a value takes the literal instead.
using JsonLiterals = QHash<QString, QByteArray>;
enum class LiteralsKept : uint8_t {
    Changed,  // those whose document value is a whole number other than the literal's value
    Every,
};
JsonLiterals NumberLiterals(const QByteArray& text, LiteralsKept kept);

// The whole number a JSON number literal names exactly, as decimal digits
// after a "-" for a negative one: "1e18" is "1000000000000000000", "-5.0" is
// "-5", "-0" is "0". nullopt for a literal that names a fraction or a number
// of more than 20 digits (past every 64-bit integer).
std::optional<QString> WholeNumberText(QByteArrayView literal);
// The whole number a document's number is, as decimal digits: a 64-bit
// integer, or a whole double of less than 2^64; nullopt for anything else.
std::optional<QString> HeldWholeNumberText(const QJsonValue& value);

// The document of a text, its one object; refused with the line and column
// of a syntax error. A byte-order mark first is skipped. A key given twice in
// one object (anywhere in the text) is refused with its key path and its line
// and column, since the document would keep only the last of the two. With
// literals given, the number literals kept (see NumberLiterals) are put
// there.
QJsonObject ParseJsonObject(const QByteArray& text, JsonLiterals* literals = nullptr,
                            LiteralsKept kept = LiteralsKept::Changed);

class ObjectReader {
public:
    ObjectReader(const QJsonObject& object, QString path) : Object(object), Path(std::move(path)) {}

    QString PathOf(const QString& key) const { return Path.isEmpty() ? key : Path + u'.' + key; }
    QString PlaceOf(const QString& key) const { return KeyPlace(PathOf(key)); }
    bool Has(const QString& key) const { return Object.contains(key); }
    QJsonValue Take(const QString& key);

    bool Bool(const QString& key, bool fallback);
    int Int(const QString& key, int fallback, int low, int high);
    // A text in quotes of whole characters: half of a surrogate pair
    // ("\ud800") is refused.
    QString String(const QString& key, const QString& fallback);
    // A text from a fixed set of names; the index of the one given.
    int Choice(const QString& key, int fallback, const char* const* names, int count);
    // A nested object; absent, an empty one.
    QJsonObject Nested(const QString& key);
    // A list; absent, an empty one.
    QJsonArray Array(const QString& key);

    // The keys of the object not taken so far, in the object's order.
    QStringList KeysNotTaken() const;
    // Every key must have been taken by now; an unknown one is refused at its
    // key path, or after unknownPlacePrefix ("coils row 3, key \"x\""), with
    // its key path in the refusal's KeyPath when the reader has a path (or is
    // the whole document's).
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
