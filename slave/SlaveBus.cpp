#include "slave/SlaveBus.h"

#include "slave/Behaviours.h"

#include <QMetaMethod>
#include <QMetaObject>
#include <QThread>
#include <QtGlobal>

#include <type_traits>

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

template <typename Event>
bool TSlaveBus::Keep(const Event& event)
{
    if (QThread::currentThread() == thread())
        return false;
    // An event no one hears is not kept: a headless run without a monitor
    // or a control channel stores nothing a request.
    static const QMetaMethod signal = [] {
        if constexpr (std::is_same_v<Event, HandledFrame>)
            return QMetaMethod::fromSignal(&TSlaveBus::FrameHandled);
        else if constexpr (std::is_same_v<Event, SentReply>)
            return QMetaMethod::fromSignal(&TSlaveBus::ReplySent);
        else
            return QMetaMethod::fromSignal(&TSlaveBus::GoodFrameReceived);
    }();
    if (!isSignalConnected(signal))
        return true;
    constexpr bool accepted = std::is_same_v<Event, AcceptedMark>;
    bool post = false;
    qint64 sinceLastMs = 0;
    {
        const std::lock_guard<std::mutex> held(LaterLock);
        // Frames accepted in a row light the indicator once.
        if (!accepted || Later.empty() || !std::holds_alternative<AcceptedMark>(Later.back()))
            Later.emplace_back(std::in_place_type<Event>, event);
        post = !DeliveryDue;
        DeliveryDue = true;
        if (post)
            sinceLastMs = LastDelivery.isValid() ? LastDelivery.elapsed() : EventSliceMs;
    }
    if (!post)
        return true;
    // Events that come a slice or more after the last delivery go out at
    // once, with no slice after them: a request now and then wakes the
    // bus's thread once. Closer ones wait for the slice to end.
    if (sinceLastMs >= EventSliceMs)
        QMetaObject::invokeMethod(this, &TSlaveBus::DeliverAlone, Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(
            this, [this, sinceLastMs] { Slice.start(int(EventSliceMs - sinceLastMs)); }, Qt::QueuedConnection);
    return true;
}

void TSlaveBus::DeliverAlone()
{
    DeliverEvents();
    const std::lock_guard<std::mutex> held(LaterLock);
    // What came while they went out starts a slice.
    if (Later.empty())
        DeliveryDue = false;
    else
        Slice.start(EventSliceMs);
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
        LastDelivery.start();
    }
    const bool outer = !DeliveringNow;
    DeliveringNow = true;
    for (const LaterEvent& event : due) {
        if (const HandledFrame* frame = std::get_if<HandledFrame>(&event))
            emit FrameHandled(*frame);
        else if (const SentReply* sent = std::get_if<SentReply>(&event))
            emit ReplySent(*sent);
        else
            emit GoodFrameReceived();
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
    if (Keep(frame))
        return;
    DeliverEvents();
    emit FrameHandled(frame);
}

void TSlaveBus::Sent(const SentReply& sent)
{
    if (Keep(sent))
        return;
    DeliverEvents();
    emit ReplySent(sent);
}

void TSlaveBus::Accepted()
{
    if (Keep(AcceptedMark{}))
        return;
    DeliverEvents();
    emit GoodFrameReceived();
}

// The transport goes before the devices it serves.
TSlaveBus::~TSlaveBus()
{
    Serial.reset();
}
