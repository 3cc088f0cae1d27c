// The traffic monitor's handlers as members of the main window: the button
// that opens it, and what it is told of each frame while it is open.
#include "app/TrafficMonitor.h"
#include "app/Unit1.h"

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

// The monitor lists the request with its outcome, then the reply: the reply
// is held back while the dispatcher runs.
void TForm1::DispatchWatched(const uint8_t* frame, uint16_t length)
{
    static const QString Answered = QStringLiteral("answered");
    static const QString TooShort = QStringLiteral("too short");
    static const QString OtherDevice = QStringLiteral("for another device");
    static const QString NotAnswered = QStringLiteral("not answered");
    static const QString Exceptions[] = {QStringLiteral("exception 01"), QStringLiteral("exception 02"),
                                         QStringLiteral("exception 03")};
    const bool bus = CheckBoxFastReply->isChecked();
    QByteArray reply;
    WatchedReply = &reply;
    try {
        ProcessRequest(frame, length);
    } catch (const std::exception&) {
        WatchedReply = nullptr;
        Monitor->Record(false, frame, length, NotAnswered, bus);
        throw;
    }
    WatchedReply = nullptr;
    const auto* replyBytes = reinterpret_cast<const uint8_t*>(reply.constData());
    QString outcome = NotAnswered;
    if (length < MinDispatchedFrame)
        outcome = TooShort;
    else if (reply.size() >= 3 && (replyBytes[1] & ExceptionFlag))
        outcome = replyBytes[2] >= 1 && replyBytes[2] <= 3
                      ? Exceptions[replyBytes[2] - 1]
                      : QStringLiteral("exception %1").arg(replyBytes[2], 2, 16, QLatin1Char('0'));
    else if (!reply.isEmpty())
        outcome = Answered;
    else if (DeviceAddress() != frame[0])
        outcome = OtherDevice;
    Monitor->Record(false, frame, length, outcome, bus);
    if (!reply.isEmpty())
        Monitor->Record(true, replyBytes, uint32_t(reply.size()), QString(), bus);
}

void TForm1::FrameDropped(const uint8_t* frame, uint16_t length)
{
    static const QString BadCrc = QStringLiteral("bad CRC");
    if (Monitor)
        Monitor->Record(false, frame, length, BadCrc, CheckBoxFastReply->isChecked());
}
