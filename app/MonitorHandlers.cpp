// The traffic monitor's handlers as members of the main window: the button
// that opens it, and what it is told of each frame while it is open.
#include "app/TrafficMonitor.h"
#include "app/Unit1.h"
#include "modbus/FrameSummary.h"

#include <QCheckBox>
#include <QScreen>

void TForm1::ButtonMonitorClick(QObject*)
{
    if (!Monitor) {
        Monitor = new TTrafficMonitor(this);
        // On the screen whole, centred, the first time it opens.
        if (const QScreen* screen = this->screen()) {
            const QRect room = screen->availableGeometry();
            Monitor->resize(Monitor->size().boundedTo(room.size() - QSize(40, 80)));
            QRect frame = Monitor->frameGeometry();
            frame.moveCenter(room.center());
            Monitor->move(frame.topLeft());
        }
    }
    Monitor->show();
    Monitor->raise();
    Monitor->activateWindow();
}

// The monitor lists each frame with its outcome, then the reply.
void TForm1::MonitorFrame(const uint8_t* frame, uint32_t length, FrameOutcome outcome, uint8_t exceptionCode,
                          const InjectedFaults& injected)
{
    if (Monitor)
        Monitor->Record(false, frame, length, ReportText(outcome, exceptionCode, injected), Engine.BusMode());
}

void TForm1::MonitorReply(const uint8_t* frame, uint32_t length)
{
    if (Monitor)
        Monitor->Record(true, frame, length, QString(), Engine.BusMode());
}
