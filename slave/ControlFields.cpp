#include "slave/ControlFields.h"

#include "framework/JsonReader.h"
#include "framework/QuotedText.h"

[[noreturn]] void Refuse(const QString& reason)
{
    throw ERefused(reason);
}

QString Quoted(const QString& name)
{
    return QuotedText(name, u'"');
}

QJsonValue ControlFields::Required(const char* key)
{
    Known << QLatin1String(key);
    if (!Has(key))
        Refuse(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    return Request.value(QLatin1String(key));
}

int ControlFields::Int(const char* key, int low, int high)
{
    return ObjectReader::WholeNumber(Required(key), QStringLiteral("\"%1\"").arg(QLatin1String(key)), low, high);
}

std::optional<int> ControlFields::OptionalInt(const char* key, int low, int high)
{
    if (!Has(key)) {
        Known << QLatin1String(key);
        return std::nullopt;
    }
    return Int(key, low, high);
}

QString ControlFields::Text(const char* key)
{
    const QJsonValue value = Required(key);
    if (!value.isString())
        Refuse(QStringLiteral("\"%1\" must be a text in double quotes").arg(QLatin1String(key)));
    return value.toString();
}

int ControlFields::Choice(const char* key, const QStringList& names)
{
    const QString given = Text(key);
    const qsizetype index = names.indexOf(given);
    if (index < 0)
        Refuse(QStringLiteral("\"%1\": %2 is not one of %3")
                   .arg(QLatin1String(key), Quoted(given), names.join(QStringLiteral(", "))));
    return int(index);
}

void ControlFields::RefuseUnknown(const QString& command) const
{
    for (auto it = Request.begin(); it != Request.end(); ++it) {
        if (!Known.contains(it.key()))
            Refuse(QStringLiteral("%1 is not a field of %2").arg(Quoted(it.key()), Quoted(command)));
    }
}
