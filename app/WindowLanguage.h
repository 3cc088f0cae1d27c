#pragma once
// The window's language: Qt's own Chinese translations for its standard
// dialogs and buttons, and the window's words for what the core names in
// English. The command line, the files and the traffic monitor keep the
// core's English words: programs and logs read them.

#include <QString>

class QCoreApplication;
class QTranslator;
class EDeviceFile;

// Installs Qt's translations qtbase_zh_CN.qm from Qt's translations folder
// (Debian: qt6-translations-l10n), so that file dialogs, message box buttons
// and the like read Chinese. The translator is the application's; nullptr,
// and nothing changes, when the file is not there.
QTranslator* InstallQtChinese(QCoreApplication& app);

// The caption of a list (table 0 to 3: coils, discrete inputs, holding
// registers, input registers) as its group shows it, without the function
// codes: "保持寄存器".
QString WindowListName(int table);

// A place in the core's words ("devices item 2, holdingRegisters row 3",
// "device 17, coils row 2") in the window's: a list key becomes the list's
// caption, "device N" "设备 N", "devices item N" and "devices[N]" "第 N 个设备",
// "row N" "第 N 行", "item N" "第 N 项". Text in quotes or brackets (a key as the
// file spells it, a device's name) stays as it is.
QString WindowPlace(const QString& place);

// A refused device file's message for the window: its place in the window's
// words; the file name and the reason as they are.
QString WindowMessage(const EDeviceFile& refused);
