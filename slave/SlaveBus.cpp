#include "slave/SlaveBus.h"

#include "slave/Behaviours.h"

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

// The transport goes before the devices it serves.
TSlaveBus::~TSlaveBus()
{
    Serial.reset();
}
