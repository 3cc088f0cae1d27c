// Frame reception and the request dispatcher, as handlers of the main window:
// thin calls into the engine.
#include "app/PortSettings.h"
#include "app/Unit1.h"
#include "registers/SerialSlaveLink.h"
#include "serial/TSeryCommDevice.h"

#include <QCheckBox>

namespace {
const QColor LedLit(255, 0, 0);
const QColor LedIdle(128, 128, 128);
}  // namespace

void TForm1::Timer1Timer(QObject*)
{
    Engine.ReceivePolled();
}

void TForm1::Timer2Timer(QObject*)
{
    ShapeLed->SetBrushColor(LedIdle);
    Timer2->SetEnabled(false);
}

uint32_t TForm1::TickNow()
{
    return SteadyTickMs();
}

uint32_t TForm1::TicksSince(uint32_t stamp)
{
    return ::TicksSince(TickNow(), stamp);
}

void TForm1::ProcessRequest(const uint8_t* frame, uint32_t length)
{
    Engine.ProcessRequest(frame, length);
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

// The box decides the reception: polled by Timer1 every 100 ms with the 11 ms
// gap, or bus mode, where the serial link reports every chunk as it arrives
// and Timer1 has nothing to do.
void TForm1::ApplyReceptionMode()
{
    const bool bus = CheckBoxFastReply->isChecked();
    UpdateBusSilence();
    SeryCommDevice1->SetArrivalNotify(bus);
    Timer1->SetEnabled(!bus);
    Engine.SetBusMode(bus);
}

// 3.5 characters at the line settings; set with the mode and after the
// settings dialog, the only place they change.
void TForm1::UpdateBusSilence()
{
    Engine.SetLineTiming(SeryCommDevice1->BaudRate(), SeryCommDevice1->BitsPerCharacter());
}
