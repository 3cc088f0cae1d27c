#include "slave/SlaveBus.h"

#include "slave/Behaviours.h"

#include <QMetaMethod>
#include <QMetaObject>
#include <QThread>
#include <QtGlobal>

TSlaveBus::TSlaveBus(QObject* parent) : TSlaveBus(SteadyClock::Instance(), parent) {}

TSlaveBus::TSlaveBus(EngineClock& clock, QObject* parent)
    : QObject(parent), Time(clock), Line(std::make_unique<TLineDevices>()),
      Serial(std::make_unique<TRtuTransport>(*Line, Events(), clock))
{
    RegisterBusEvents();
    connect(Line.get(), &TLineDevices::FaultsChanged, this, &TSlaveBus::FaultsChanged);
    // The devices' behaviours run on the bus's clock, paused while the line's
    // are.
    const auto giveClock = [this] {
        for (int i = 0; i < Line->DeviceCount(); ++i) {
            if (!Line->Device(i).Behaviours().RunsOn(Time))
                Line->Device(i).UseClock(Time);
            if (MovingPaused)
                Line->Device(i).Behaviours().Pause();
        }
    };
    giveClock();
    connect(Line.get(), &TLineDevices::DevicesChanged, this, giveClock);
    connect(Line.get(), &TLineDevices::DevicesChanged, this, &TSlaveBus::DevicesChanged);
    Slice.setSingleShot(true);
    connect(&Slice, &QTimer::timeout, this, [this] { SliceEnded(); });
    Serial->OnError = [this](std::exception_ptr error) {
        if (OnError)
            OnError(error);
        else
            qWarning("An exception left the bus reception's timer");
    };
}

void TSlaveBus::SetBehavioursPaused(bool paused)
{
    const bool changed = paused != MovingPaused;
    MovingPaused = paused;
    for (int i = 0; i < Line->DeviceCount(); ++i) {
        if (paused)
            Line->Device(i).Behaviours().Pause();
        else
            Line->Device(i).Behaviours().Resume();
    }
    if (changed)
        emit BehavioursPausedChanged(paused);
}

bool TSlaveBus::Keep(LaterEvent&& event)
{
    if (QThread::currentThread() == thread())
        return false;
    // An event no one hears is not kept: a headless run without a monitor
    // or a control channel stores nothing a request.
    static const QMetaMethod frames = QMetaMethod::fromSignal(&TSlaveBus::FrameHandled);
    static const QMetaMethod replies = QMetaMethod::fromSignal(&TSlaveBus::ReplySent);
    static const QMetaMethod accepted = QMetaMethod::fromSignal(&TSlaveBus::GoodFrameReceived);
    const QMetaMethod& signal = event.What == LaterEvent::Kind::Frame   ? frames
                                : event.What == LaterEvent::Kind::Reply ? replies
                                                                        : accepted;
    if (!isSignalConnected(signal))
        return true;
    bool post = false;
    {
        const std::lock_guard<std::mutex> held(LaterLock);
        Later.push_back(std::move(event));
        post = !DeliveryDue;
        DeliveryDue = true;
    }
    if (post)
        QMetaObject::invokeMethod(
            this,
            [this] {
                DeliverEvents();
                Slice.start(EventSliceMs);
            },
            Qt::QueuedConnection);
    return true;
}

void TSlaveBus::DeliverEvents()
{
    // The two vectors take turns, keeping their room: no allocation a slice
    // (a delivery within one, from a receiver's own loop, takes its own).
    std::vector<LaterEvent> own;
    std::vector<LaterEvent>& due = DeliveringNow ? own : Delivering;
    {
        const std::lock_guard<std::mutex> held(LaterLock);
        if (Later.empty())
            return;
        due.swap(Later);
    }
    const bool outer = !DeliveringNow;
    DeliveringNow = true;
    for (const LaterEvent& event : due) {
        switch (event.What) {
        case LaterEvent::Kind::Frame: emit FrameHandled(event.Frame); break;
        case LaterEvent::Kind::Reply: emit ReplySent(event.Reply); break;
        case LaterEvent::Kind::Accepted: emit GoodFrameReceived(); break;
        }
    }
    due.clear();
    if (outer)
        DeliveringNow = false;
}

// The slice after a delivery: what came meanwhile goes out, and another
// slice follows; a slice without events ends the deliveries until the next.
void TSlaveBus::SliceEnded()
{
    bool more = false;
    {
        const std::lock_guard<std::mutex> held(LaterLock);
        more = !Later.empty();
        DeliveryDue = more;
    }
    if (!more)
        return;
    DeliverEvents();
    Slice.start(EventSliceMs);
}

void TSlaveBus::Handled(const HandledFrame& frame)
{
    if (Keep({LaterEvent::Kind::Frame, frame, {}}))
        return;
    DeliverEvents();
    emit FrameHandled(frame);
}

void TSlaveBus::Sent(const SentReply& sent)
{
    if (Keep({LaterEvent::Kind::Reply, {}, sent}))
        return;
    DeliverEvents();
    emit ReplySent(sent);
}

void TSlaveBus::Accepted()
{
    if (Keep({LaterEvent::Kind::Accepted, {}, {}}))
        return;
    DeliverEvents();
    emit GoodFrameReceived();
}

// The transport goes before the devices it serves.
TSlaveBus::~TSlaveBus()
{
    Serial.reset();
}
