#include "framework/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace {

const QString SettingsFileName = QStringLiteral("modbus_cfg.ini");

QString& OverriddenFolder()
{
    static QString folder;
    return folder;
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
    const QString folder = QDir::cleanPath(OverriddenFolder().isEmpty() ? QCoreApplication::applicationDirPath()
                                                                        : OverriddenFolder());
    const QString beside = folder + QDir::separator() + SettingsFileName;
    if (!QFileInfo(folder).isDir() || FolderTakesNewFiles(folder))
        return beside;

    // Installed into a system folder: the user's own configuration folder
    // keeps the file. A file beside the executable (settings handed out with
    // the program) is where it starts from: it is copied there once.
    const QString userFolder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (userFolder.isEmpty() || !QDir().mkpath(userFolder))
        return beside;
    const QString user = QDir::cleanPath(userFolder) + QDir::separator() + SettingsFileName;
    if (!QFileInfo::exists(user) && QFileInfo(beside).isFile())
        QFile::copy(beside, user);
    return user;
}

void OverrideSettingsFolder(const QString& folder)
{
    OverriddenFolder() = folder;
}
