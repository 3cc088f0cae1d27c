#include "framework/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <unistd.h>

#ifndef VARNEL_INSTALLED_BIN_DIRS
#error "VARNEL_INSTALLED_BIN_DIRS must list the bin folders the program is installed into"
#endif

namespace {

const QString SettingsFileName = QStringLiteral("modbus_cfg.ini");

QString& OverriddenFolder()
{
    static QString folder;
    return folder;
}

QString& OverriddenInstalledFolder()
{
    static QString folder;
    return folder;
}

// The folder as the file system resolves it (/bin and /usr/bin are one on a
// merged /usr); a folder that does not exist as given.
QString Resolved(const QString& folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(folder) : canonical;
}

bool IsInstalledFolder(const QString& folder)
{
    const QStringList installed =
        OverriddenInstalledFolder().isEmpty()
            ? QStringLiteral(VARNEL_INSTALLED_BIN_DIRS).split(QLatin1Char(':'), Qt::SkipEmptyParts)
            : QStringList{OverriddenInstalledFolder()};
    const QString resolved = Resolved(folder);
    for (const QString& bin : installed)
        if (Resolved(bin) == resolved)
            return true;
    return false;
}

// The file is replaced by a rename when it is written, so what counts is
// whether new files can be made in the folder.
bool FolderTakesNewFiles(const QString& folder)
{
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
}

}  // namespace

QString SettingsFilePath()
{
    const QString folder =
        QDir::cleanPath(OverriddenFolder().isEmpty() ? QCoreApplication::applicationDirPath() : OverriddenFolder());
    const QString userFolder = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
    const QString user = userFolder + QDir::separator() + SettingsFileName;
    if (IsInstalledFolder(folder)) {
        // Where the folder cannot be made, writing the file reports it.
        QDir().mkpath(userFolder);
        return user;
    }

    const QString beside = folder + QDir::separator() + SettingsFileName;
    if (!QFileInfo(folder).isDir() || FolderTakesNewFiles(folder) || !QDir().mkpath(userFolder))
        return beside;
    // A folder that takes no files: the user's own configuration folder keeps
    // the file, starting from the one handed out beside the executable.
    if (!QFileInfo::exists(user) && QFileInfo(beside).isFile())
        QFile::copy(beside, user);
    return user;
}

void OverrideSettingsFolder(const QString& folder)
{
    OverriddenFolder() = folder;
}

void OverrideInstalledFolder(const QString& folder)
{
    OverriddenInstalledFolder() = folder;
}
