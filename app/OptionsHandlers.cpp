// The handler of "从站选项": the protocol additions of the selected device,
// chosen in a modal dialog, go to the device at once; the first device's go
// to the settings file too, which a window starts with.
#include "app/PortSettings.h"
#include "app/SlaveOptionsDialog.h"
#include "app/Unit1.h"
#include "app/WindowLanguage.h"

void TForm1::ButtonSlaveOptionsClick(QObject*)
{
    TSlaveOptionsDialog dialog(Device().Protocol(), Device().MoreAddressesText(), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // An added address another device answers is refused, naming that device.
    uint8_t claimed = 0;
    if (const TSlaveDevice* other = Bus.Claimant(dialog.Chosen().MoreAddresses, &Device(), &claimed)) {
        ShowMessage(QStringLiteral("地址 %1 已由%2 应答").arg(QString::number(claimed), WindowDeviceTitle(*other)));
        return;
    }
    Device().SetProtocolOptions(dialog.Chosen(), dialog.AddressText());
    ShowDeviceChoices();
    if (&Device() == &Bus.Device(0))
        SaveProtocolOptions(Device().Protocol(), Device().MoreAddressesText());
}
