// Frame reception and the request dispatcher, as handlers of the main window.
#include "app/Unit1.h"

#include <chrono>
#include "registers/NumericText.h"
#include "serial/TSeryCommDevice.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QThread>

namespace {
const QColor LedLit(255, 0, 0);
const QColor LedIdle(128, 128, 128);
}  // namespace

void TForm1::Timer1Timer(QObject*)
{
    ReceiveFrames(*this);
}

void TForm1::Timer2Timer(QObject*)
{
    ShapeLed->SetBrushColor(LedIdle);
    Timer2->SetEnabled(false);
}

// The system's 32-bit millisecond counter: a steady clock, wrapping as the
// reception loop expects.
uint32_t TForm1::TickNow()
{
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t TForm1::TicksSince(uint32_t stamp)
{
    return ::TicksSince(TickNow(), stamp);
}

void TForm1::ProcessRequest(const uint8_t* frame, uint32_t length)
{
    SlaveContext slave{Bank, *this, *this, ReplyData};
    ::ProcessRequest(slave, frame, length);
}

bool TForm1::ReadByte(uint8_t& byte)
{
    return CommReadByte(byte);
}

void TForm1::WaitForByte(uint32_t timeoutMs)
{
    // Sleeping on the receive queue gives the same frames as polling it
    // without pause, without burning a core through every gap.
    if (SeryCommDevice1->Active())
        SeryCommDevice1->WaitForReceived(int(timeoutMs));
    else
        QThread::msleep(timeoutMs);
}

void TForm1::Dispatch(const uint8_t* frame, uint16_t length)
{
    ProcessRequest(frame, length);
}

void TForm1::FrameAccepted()
{
    ShapeLed->SetBrushColor(LedLit);
    Timer2->SetEnabled(true);  // a running indicator timer is not restarted
}

int32_t TForm1::DeviceAddress()
{
    return StrToInt(EditAddr->text());
}

bool TForm1::AddressCheckOn()
{
    return CheckBoxRegAddr->isChecked();
}
