/*
 * Reads a request's fields by name and turns whatever is missing or ill-formed into an ERefused.
 * The typed readers all go through Required, which takes the key from Reader, and the optional
 * ones ask Has first. RefuseUnknown refuses the keys nobody took, so a command must read all its
 * fields, optional ones included, before calling it.
 */
#include "slave/ControlFields.h"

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
    const QJsonValue value = Reader.Take(QLatin1String(key));
    // Undefined means the key is absent; a JSON null is a value and passes on to the caller's type
    // check.
    if (value.isUndefined())
        Refuse(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    return value;
}

int ControlFields::Int(const char* key, int low, int high)
{
    return ObjectReader::WholeNumber(Required(key), QStringLiteral("\"%1\"").arg(QLatin1String(key)), low, high);
}

std::optional<int> ControlFields::OptionalInt(const char* key, int low, int high)
{
    if (!Has(key))
        return std::nullopt;
    return Int(key, low, high);
}

std::optional<uint64_t> ControlFields::OptionalCount(const char* key)
{
    if (!Has(key))
        return std::nullopt;
    return uint64_t(ObjectReader::WholeNumber64(Required(key), QStringLiteral("\"%1\"").arg(QLatin1String(key)), 0,
                                                qint64(1) << 53));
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
    // The match is exact, case included, and the index returned follows the order of names.
    const qsizetype index = names.indexOf(given);
    if (index < 0)
        Refuse(QStringLiteral("\"%1\": %2 is not one of %3")
                   .arg(QLatin1String(key), Quoted(given), names.join(QStringLiteral(", "))));
    return int(index);
}

void ControlFields::RefuseUnknown(const QString& command) const
{
    const QStringList unknown = Reader.KeysNotTaken();
    // Only the first unknown field is named, even when there are several.
    if (!unknown.isEmpty())
        Refuse(QStringLiteral("%1 is not a field of %2").arg(Quoted(unknown.constFirst()), Quoted(command)));
}
