#pragma once
#include <QString>

// modbus_cfg.ini lives beside the executable. Tests point it at a folder of
// their own so that they never touch the build tree or each other.
QString SettingsFilePath();
void OverrideSettingsFolder(const QString& folder);  // empty restores the default
