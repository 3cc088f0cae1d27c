// The activity indicator and the reception mode, as handlers of the main
// window: frame reception and the request dispatcher are the engine's
// (TSerialSlaveRunner, TSlaveBus::ProcessRequest); these are thin calls into
// its runner.
#include "app/PortSettings.h"
#include "app/Unit1.h"
#include "serial/TSeryCommDevice.h"

#include <QCheckBox>

namespace {
const QColor LedLit(255, 0, 0);
const QColor LedIdle(128, 128, 128);
}  // namespace

void TForm1::Timer2Timer(QObject*)
{
    ShapeLed->SetBrushColor(LedIdle);
    Timer2->SetEnabled(false);
}

void TForm1::FrameAccepted()
{
    ShapeLed->SetBrushColor(LedLit);
    Timer2->SetEnabled(true);  // a running indicator timer is not restarted
}

void TForm1::CheckBoxFastReplyClick(QObject*)
{
    ApplyReceptionMode();
    SavePortSettings(*this);
}

// The box decides the reception: polled every 100 ms with the 11 ms gap, or
// bus mode, where the serial link reports every chunk as it arrives.
void TForm1::ApplyReceptionMode()
{
    Runner->SetBusMode(CheckBoxFastReply->isChecked());
}

// 3.5 characters at the line settings; set with the mode and after the
// settings dialog, the only place they change.
void TForm1::UpdateBusSilence()
{
    Runner->LineSettingsChanged();
}
