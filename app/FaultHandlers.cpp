// The fault window's place beside the main window: its title names the
// device it edits and follows the selected device, and the warning on the
// bottom line names every device with a fault on.
#include "app/FaultWindow.h"
#include "app/UnsavedDevices.h"
#include "app/Unit1.h"
#include "app/WindowCaptions.h"

#include <QFontMetrics>
#include <QLabel>

void TForm1::ShowFaultsOn()
{
    const QString text = FaultsOnText(Bus);
    // The label keeps its place between "添加设备" and "保存设备": a list of
    // several devices is cut there, and its tooltip has it whole.
    LabelFaults->setText(text.isEmpty()
                             ? QStringLiteral("故障注入中")
                             : LabelFaults->fontMetrics().elidedText(text, Qt::ElideRight, LabelFaults->width()));
    LabelFaults->setToolTip(text);
    LabelFaults->setVisible(!text.isEmpty());
    // The fault window edits the selected device (ShowSelectedDevice); the
    // device it showed may be gone already while the devices change.
    if (FaultWindow)
        FaultWindow->setWindowTitle(FaultWindowTitle(Device()));
}

// Every device's faults, the devices as they come and go, and the selected
// device's address and name (ShowDeviceChoices) change what the warning says.
void TForm1::WatchFaultsOn()
{
    const auto watch = [this] {
        for (int i = 0; i < Bus.DeviceCount(); ++i)
            connect(&Bus.Device(i), &TSlaveDevice::FaultsChanged, this, &TForm1::ShowFaultsOn, Qt::UniqueConnection);
        ShowFaultsOn();
    };
    connect(&Bus, &TSlaveBus::DevicesChanged, this, watch);
    watch();
}
