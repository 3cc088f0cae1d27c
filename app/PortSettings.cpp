#include "app/PortSettings.h"

#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/IniFile.h"
#include "modbus/BusReception.h"
#include "serial/TSeryCommDevice.h"

#include <QCheckBox>

#include <algorithm>

namespace {
const QString MainSection = QStringLiteral("Main");
const QString PortNoKey = QStringLiteral("PortNo");
const QString BaudKey = QStringLiteral("Baud");
const QString OptionsSection = QStringLiteral("Options");
const QString FastReplyKey = QStringLiteral("FastReply");
const QString FrameGapKey = QStringLiteral("FrameGapMs");
constexpr int MaxFrameGapMs = 1000;
constexpr int DefaultPortNo = 1;
constexpr int FirstBaudOutOfTable = 15;
}  // namespace

void LoadPortSettings(TForm1& form)
{
    const TIniFile ini(SettingsFilePath());
    // The port number is handed on without a check: 0 or below keeps the
    // component's designed port name.
    form.SeryCommDevice1->SetPortNo(ini.ReadInteger(MainSection, PortNoKey, DefaultPortNo));
    int baud = ini.ReadInteger(MainSection, BaudKey, DefaultBaudIndex);
    if (baud >= FirstBaudOutOfTable)
        baud = DefaultBaudIndex;
    // A negative index goes on as it is; the component turns it into 115200.
    form.SeryCommDevice1->SetBaud(baud);
}

void SavePortSettings(TForm1& form)
{
    TIniFile ini(SettingsFilePath());
    ini.WriteInteger(MainSection, PortNoKey, form.SeryCommDevice1->PortNo());
    ini.WriteInteger(MainSection, BaudKey, form.SeryCommDevice1->Baud());
    const bool fastReply = form.CheckBoxFastReply->isChecked();
    if (fastReply || ini.ReadSection(OptionsSection).contains(FastReplyKey, Qt::CaseInsensitive))
        ini.WriteInteger(OptionsSection, FastReplyKey, fastReply ? 1 : 0);
}

bool LoadFastReply()
{
    return TIniFile(SettingsFilePath()).ReadInteger(OptionsSection, FastReplyKey, 0) == 1;
}

uint32_t LoadFrameGapMs()
{
    const int ms = TIniFile(SettingsFilePath()).ReadInteger(OptionsSection, FrameGapKey, int(DefaultToleratedGapMs));
    return uint32_t(std::clamp(ms, 0, MaxFrameGapMs));
}
