#pragma once
// The fields of one control request (slave/ControlChannel.h): each read once
// by name, then any field not read is refused, so that a misspelt one is
// never ignored. A thin layer on the device file's ObjectReader
// (framework/JsonReader.h), which keeps what was read and reads the whole
// numbers; a refusal here is ERefused, whose message names the field as the
// control channel words it, and the channel answers it {"ok": false,
// "error": ...}.

#include "framework/Exception.h"
#include "framework/JsonReader.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// A line refused: the reason names the field.
class ERefused : public Exception {
public:
    using Exception::Exception;
};

[[noreturn]] void Refuse(const QString& reason);

// A name from a line in double quotes, through QuotedText.
QString Quoted(const QString& name);

class ControlFields {
public:
    // line: the request as it came, whose numbers the document may hold
    // otherwise than written (JsonLiterals).
    ControlFields(const QJsonObject& request, const QByteArray& line) : Line(line), Reader(request, QString())
    {
        Reader.Take(QStringLiteral("id"));
    }

    bool Has(const char* key) const { return Reader.Has(QLatin1String(key)); }

    QJsonValue Required(const char* key);
    int Int(const char* key, int low, int high);
    std::optional<int> OptionalInt(const char* key, int low, int high);
    // A whole number from 0 to 2^53, which a JSON number holds exactly (a
    // sequence number).
    std::optional<uint64_t> OptionalCount(const char* key);
    QString Text(const char* key);
    // One of names; its index.
    int Choice(const char* key, const QStringList& names);

    // The fields that the command does not take are refused.
    void RefuseUnknown(const QString& command) const;

    const QByteArray& Line;

private:
    ObjectReader Reader;
};
