// The handlers of the windows beside the main one, as members of the main
// window: the buttons that open the traffic monitor and the fault window, and
// what the monitor is told of each frame while it is open.
#include "app/FaultWindow.h"
#include "app/TrafficMonitor.h"
#include "app/UnsavedDevices.h"
#include "app/Unit1.h"
#include "modbus/FrameSummary.h"

#include <QCheckBox>
#include <QScreen>

namespace {
// A window beside the main one comes up on the screen whole, centred, the
// first time it opens; later it is brought to the front where it was left.
void ShowBeside(const QWidget& owner, QWidget& window, bool firstOpen)
{
    if (firstOpen) {
        if (const QScreen* screen = owner.screen()) {
            const QRect room = screen->availableGeometry();
            window.resize(window.size().boundedTo(room.size() - QSize(40, 80)));
            QRect frame = window.frameGeometry();
            frame.moveCenter(room.center());
            window.move(frame.topLeft());
        }
    }
    window.show();
    window.raise();
    window.activateWindow();
}
}  // namespace

void TForm1::ButtonMonitorClick(QObject*)
{
    const bool firstOpen = !Monitor;
    if (firstOpen) {
        Monitor = new TTrafficMonitor(this);
        // The bus's frames are heard only while the monitor is there to show
        // them: without a receiver, a request served on the serial port's
        // thread keeps no copy of its events for this thread.
        connect(&Bus, &TSlaveBus::FrameHandled, Monitor, [this](const HandledFrame& frame) { MonitorFrame(frame); });
        connect(&Bus, &TSlaveBus::ReplySent, Monitor, [this](const SentReply& sent) { MonitorReply(sent); });
    }
    ShowBeside(*this, *Monitor, firstOpen);
}

void TForm1::ButtonFaultClick(QObject*)
{
    const bool firstOpen = !FaultWindow;
    if (firstOpen) {
        FaultWindow = new TFaultWindow(Device(), this);
        connect(FaultWindow, &TFaultWindow::FaultsEdited, Unsaved, &TUnsavedDevices::Mark);
    }
    ShowBeside(*this, *FaultWindow, firstOpen);
}

// The monitor lists each frame with its outcome, then the reply.
void TForm1::MonitorFrame(const HandledFrame& frame)
{
    if (Monitor)
        Monitor->Record(frame, ReportText(frame), Bus.BusMode());
}

void TForm1::MonitorReply(const SentReply& sent)
{
    if (Monitor)
        Monitor->RecordReply(sent, Bus.BusMode());
}
