// The handler of "从站选项": the protocol additions, chosen in a modal
// dialog, go to the engine and to the settings file at once.
#include "app/PortSettings.h"
#include "app/SlaveOptionsDialog.h"
#include "app/Unit1.h"

void TForm1::ButtonSlaveOptionsClick(QObject*)
{
    TSlaveOptionsDialog dialog(Engine.Protocol(), MoreAddressesText, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    Engine.SetProtocolOptions(dialog.Chosen());
    MoreAddressesText = dialog.AddressText();
    SaveProtocolOptions(Engine.Protocol(), MoreAddressesText);
}
