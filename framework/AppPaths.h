#pragma once
#include <QString>

// Where modbus_cfg.ini lives, decided by the executable's folder:
// - the bin folder the program is installed into (the install prefix's, or
//   the Debian package's; both known when it is built): the user's
//   configuration folder (~/.config/Varnel/), for every user, root included.
//   A file beside the executable there is never read nor copied: in a system
//   folder it can only be one a root run of an older version left behind, and
//   it would become every user's starting file.
// - any other folder (the build folder, a copied folder: portable use):
//   beside the executable, as long as that folder takes new files. Where it
//   does not (a read-only share), the user's configuration folder instead,
//   starting as a copy of the file beside the executable when there is one,
//   since that is the settings handed out with the program.
// Tests point the program's folder at one of their own so that they never
// touch the build tree or each other, and name the installed bin folder.
QString SettingsFilePath();
void OverrideSettingsFolder(const QString& folder);   // empty restores the default
void OverrideInstalledFolder(const QString& folder);  // empty restores the built-in ones
