#include "framework/AppPaths.h"

#include <QCoreApplication>
#include <QDir>

namespace {
QString& OverriddenFolder()
{
    static QString folder;
    return folder;
}
}  // namespace

QString SettingsFilePath()
{
    const QString folder = OverriddenFolder().isEmpty() ? QCoreApplication::applicationDirPath()
                                                        : OverriddenFolder();
    return QDir::cleanPath(folder) + QDir::separator() + QStringLiteral("modbus_cfg.ini");
}

void OverrideSettingsFolder(const QString& folder)
{
    OverriddenFolder() = folder;
}
