#include "app/PortSettings.h"

#include "app/Unit1.h"
#include "serial/TSeryCommDevice.h"

#include <QCheckBox>

void LoadPortSettings(TForm1& form)
{
    const SavedPort saved = LoadSavedPort();
    // The port number is handed on without a check: 0 or below keeps the
    // component's designed port name.
    form.SeryCommDevice1->SetPortNo(saved.PortNo);
    // A negative index goes on as it is; the component turns it into 115200.
    form.SeryCommDevice1->SetBaud(saved.BaudIndex);
}

void SavePortSettings(TForm1& form)
{
    SaveWindowSettings(form.SeryCommDevice1->PortNo(), form.SeryCommDevice1->Baud(), form.CheckBoxFastReply->isChecked(),
                       form.Bus.Device(0).Protocol(), form.Bus.Device(0).MoreAddressesText());
}
