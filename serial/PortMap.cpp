/*
 * Translates between COM names and device paths, using the settings file's entries first and the
 * /dev/ttyS numbering as fallback. The public functions read the entries afresh on each call and
 * pass that map to the file-local helpers, so no state is kept between calls. Paths are cleaned
 * both when read and when looked up, because devices are matched by plain text comparison.
 */
#include "serial/PortMap.h"

#include "framework/IniFile.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

namespace PortMap {

const char* const Section = "Ports";

namespace {

// Makes spellings comparable: " /dev//ttyS0 " becomes "/dev/ttyS0". Symbolic links are not
// resolved, so two links to one device remain different paths.
QString Clean(const QString& device)
{
    const QString trimmed = device.trimmed();
    return trimmed.isEmpty() ? trimmed : QDir::cleanPath(trimmed);
}

// n for "/dev/ttyS<n-1>", 0 for any other path.
int DefaultNumberOf(const QString& device)
{
    // Six digits at most keep toInt within range; "/dev/ttyS4" gives 5.
    static const QRegularExpression pattern(QStringLiteral("^/dev/ttyS([0-9]{1,6})$"));
    const QRegularExpressionMatch match = pattern.match(device);
    return match.hasMatch() ? match.captured(1).toInt() + 1 : 0;
}

QString NameForDevice(const QMap<int, QString>& entries, const QString& device)
{
    // QMap iterates by ascending key, so when several entries name one device the lowest number
    // wins.
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        if (it.value() == device)
            return ComName(it.key());
    const int n = DefaultNumberOf(device);
    // An entry overrides the default. With COM1=/dev/ttyUSB0, /dev/ttyS0 can't be called COM1 and
    // gets an empty name unless another entry names it.
    if (n >= 1 && !entries.contains(n))
        return ComName(n);
    return QString();
}

int FreeNumber(const QMap<int, QString>& entries, const QSet<QString>& reported, const QSet<int>& alsoTaken)
{
    // With an entry for 1 and /dev/ttyS1 reported, 1 and 2 are skipped and 3 is returned. The loop
    // ends because all three collections are finite.
    for (int n = 1;; ++n)
        if (!entries.contains(n) && !alsoTaken.contains(n) && !reported.contains(DefaultDevice(n)))
            return n;
}

QSet<QString> CleanSet(const QStringList& devices)
{
    QSet<QString> set;
    for (const QString& device : devices)
        set.insert(Clean(device));
    return set;
}

}  // namespace

int ComNumber(const QString& portName)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*COM([0-9]{1,6})\\s*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(portName);
    if (!match.hasMatch())
        return 0;
    const int n = match.captured(1).toInt();
    // "COM0" matches the pattern but yields 0, the same result as a name of another form.
    return n >= 1 ? n : 0;
}

QString ComName(int n)
{
    return QStringLiteral("COM") + QString::number(n);
}

QString DefaultDevice(int n)
{
    return QStringLiteral("/dev/ttyS") + QString::number(n - 1);
}

QMap<int, QString> Entries(const QString& iniPath)
{
    QMap<int, QString> entries;
    const TIniFile ini(iniPath);
    const QString section = QString::fromLatin1(Section);
    for (const QString& key : ini.ReadSection(section)) {
        const int n = ComNumber(key);
        if (n == 0 || entries.contains(n))
            continue;  // the first of two spellings of one key is the one read
        const QString device = Clean(ini.ReadString(section, key, QString()));
        // A key without a device counts as no entry, so its number falls back to the default
        // device.
        if (!device.isEmpty())
            entries.insert(n, device);
    }
    return entries;
}

QString DeviceForName(const QString& iniPath, const QString& portName)
{
    const int n = ComNumber(portName);
    if (n == 0)
        return portName;
    return Entries(iniPath).value(n, DefaultDevice(n));
}

QString NameForDevice(const QString& iniPath, const QString& device)
{
    return NameForDevice(Entries(iniPath), Clean(device));
}

int FreeNumber(const QString& iniPath, const QStringList& reportedDevices, const QList<int>& alsoTaken)
{
    return FreeNumber(Entries(iniPath), CleanSet(reportedDevices), QSet<int>(alsoTaken.cbegin(), alsoTaken.cend()));
}

void WriteEntry(const QString& iniPath, int n, const QString& device)
{
    TIniFile(iniPath).WriteString(QString::fromLatin1(Section), ComName(n), Clean(device));
}

QString AssignName(const QString& iniPath, const QString& device, const QStringList& reportedDevices)
{
    const QString path = Clean(device);
    // One snapshot serves both the lookup and the choice of a free number, so the two agree on
    // which numbers are taken.
    const QMap<int, QString> entries = Entries(iniPath);
    const QString known = NameForDevice(entries, path);
    if (!known.isEmpty())
        return known;
    const QString name = ComName(FreeNumber(entries, CleanSet(reportedDevices), {}));
    TIniFile(iniPath).WriteString(QString::fromLatin1(Section), name, path);
    return name;
}

}  // namespace PortMap
