// The device file buttons of the main window: "保存设备" writes the four
// lists with their values and the slave's settings to a file, "载入设备" puts
// a file's in their place.
#include "app/FaultWindow.h"
#include "app/PortSettings.h"
#include "app/Unit1.h"
#include "registers/DeviceFile.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>

void TForm1::ButtonSaveDeviceClick(QObject*)
{
    // A cell still being typed is part of what the operator sees.
    for (const TableWiring& table : Tables) {
        if (!table.List->CommitAndValidate())
            return;
    }
    if (!DeviceSaveDialog->Execute())
        return;
    SaveDevice(DeviceSaveDialog->FileName);
}

bool TForm1::SaveDevice(const QString& fileName)
{
    try {
        SaveDeviceFile(fileName, Engine, MoreAddressesText);
    } catch (const EDeviceFile& failed) {
        ShowMessage(failed.Message);
        return false;
    }
    return true;
}

void TForm1::ButtonLoadDeviceClick(QObject*)
{
    if (!DeviceOpenDialog->Execute())
        return;
    LoadDevice(DeviceOpenDialog->FileName);
}

bool TForm1::LoadDevice(const QString& fileName)
{
    DeviceDescription device;
    try {
        device = ReadDeviceFile(fileName);
    } catch (const EDeviceFile& refused) {
        ShowMessage(refused.Message);
        return false;
    }
    // Only a file that was read whole puts the question: a refused one has
    // changed nothing, so there is nothing to confirm.
    bool holdsRows = false;
    for (const TableWiring& table : Tables)
        holdsRows = holdsRows || table.List->RowCount() > 0;
    if (holdsRows && !AskYesNo(QStringLiteral("载入设备文件 %1 将替换四个列表中的全部行和从站设置。是否继续？")
                                   .arg(QDir::toNativeSeparators(fileName))))
        return false;

    LoadDeviceRows(Engine, device);
    // The controls that drive the engine are set as the operator would set
    // them, so they show what the engine does.
    EditAddr->setText(QString::number(device.DeviceAddress));
    CheckBoxRegAddr->setChecked(device.AddressCheck);
    const bool busModeChanges = CheckBoxFastReply->isChecked() != device.BusMode;
    if (busModeChanges) {
        CheckBoxFastReply->setChecked(device.BusMode);
        ApplyReceptionMode();
    }
    // As "从站选项" applies them: at once, and into the settings file.
    Engine.SetProtocolOptions(device.Protocol);
    MoreAddressesText = device.MoreAddressesText;
    Engine.SetFaults(device.Faults);
    if (FaultWindow)
        FaultWindow->ShowEngineFaults();
    // One write: with bus mode too when it changed, as a click on its box saves.
    if (busModeChanges)
        SavePortSettings(*this);
    else
        SaveProtocolOptions(Engine.Protocol(), MoreAddressesText);
    return true;
}
