// The handler of "从站选项": the protocol additions of the selected device,
// chosen in a modal dialog, go to the device at once; the first device's go
// to the settings file too, which a window starts with.
#include "app/PortSettings.h"
#include "app/SlaveOptionsDialog.h"
#include "app/UnsavedDevices.h"
#include "app/Unit1.h"
#include "app/WindowCaptions.h"
#include "app/WindowLanguage.h"

void TForm1::ButtonSlaveOptionsClick(QObject*)
{
    TSlaveOptionsDialog dialog(Device().Protocol(), Device().MoreAddressesText(), this);
    // An added address another device answers is refused, naming that
    // device, and the dialog stays open with what was typed.
    dialog.Refusal = [this](const ProtocolOptions& chosen) {
        uint8_t claimed = 0;
        const TSlaveDevice* other = Bus.Claimant(chosen.MoreAddresses, &Device(), &claimed);
        return other ? QStringLiteral("地址 %1 已由%2 应答").arg(QString::number(claimed), DeviceCaption(*other))
                     : QString();
    };
    if (dialog.exec() != QDialog::Accepted)
        return;
    const ProtocolOptions& before = Device().Protocol();
    const bool changed = dialog.Chosen().MoreFunctions != before.MoreFunctions ||
                         dialog.Chosen().Broadcast != before.Broadcast ||
                         dialog.AddressText() != Device().MoreAddressesText();
    Device().SetProtocolOptions(dialog.Chosen(), dialog.AddressText());
    if (changed)
        Unsaved->Mark();
    ShowDeviceChoices();
    if (&Device() == &Bus.Device(0))
        SaveProtocolOptions(Device().Protocol(), Device().MoreAddressesText());
}
