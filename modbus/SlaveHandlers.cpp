// Frame reception and the request dispatcher, as handlers of the main window.
#include "app/Unit1.h"
#include "registers/NumericText.h"
#include "serial/TSeryCommDevice.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <optional>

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

void TForm1::CheckBoxFastReplyClick(QObject*)
{
    ApplyReceptionMode();
}

// The box decides the reception: polled by Timer1 every 100 ms with the 11 ms
// gap, or bus mode, where the serial link reports every chunk as it arrives
// and Timer1 has nothing to do.
void TForm1::ApplyReceptionMode()
{
    const bool bus = CheckBoxFastReply->isChecked();
    Bus.Reset();
    UpdateBusSilence();
    BusSilence->stop();
    SeryCommDevice1->SetArrivalNotify(bus);
    Timer1->SetEnabled(!bus);
    if (bus)
        BusReceive();  // what came before the switch
}

// 3.5 characters at the line settings; set with the mode and after the
// settings dialog, the only place they change.
void TForm1::UpdateBusSilence()
{
    Bus.SetSilenceUs(BusSilenceUs(SeryCommDevice1->BaudRate(), SeryCommDevice1->BitsPerCharacter()));
}

void TForm1::BusReceive()
{
    if (!CheckBoxFastReply->isChecked())
        return;
    if (SeryCommDevice1->Active()) {
        uint8_t chunk[512];
        uint64_t stampUs = 0;
        while (const int count = SeryCommDevice1->ReadChunk(chunk, int(sizeof chunk), stampUs))
            Bus.Arrived(chunk, size_t(count), stampUs);
    }
    const uint64_t nowUs = TSeryCommDevice::MonotonicUs();
    Bus.Poll(nowUs);
    if (const std::optional<uint64_t> deadline = Bus.Deadline()) {
        // Whole milliseconds, rounded up: the frame is ended at the first
        // look after its silence.
        const uint64_t waitUs = *deadline > nowUs ? *deadline - nowUs : 0;
        BusSilence->start(int((waitUs + 999) / 1000));
    } else {
        BusSilence->stop();
    }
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
    if (!Monitor.isNull())
        DispatchWatched(frame, length);
    else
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
