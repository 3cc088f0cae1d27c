#pragma once
#include <QString>

// modbus_cfg.ini lives beside the executable, as long as that folder takes new
// files (portable use). Where it does not (installed into a system folder),
// the file in the user's configuration folder is used instead, in the same
// format; it starts as a copy of the file beside the executable when there is
// one. Tests point the folder at one of their own so that they never touch
// the build tree or each other.
QString SettingsFilePath();
void OverrideSettingsFolder(const QString& folder);  // empty restores the default
