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
    // The devices' behaviours run on the bus's clock.
    const auto giveClock = [this] {
        for (int i = 0; i < Line->DeviceCount(); ++i) {
            if (!Line->Device(i).Behaviours().RunsOn(Time))
                Line->Device(i).UseClock(Time);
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

// The transport goes before the devices it serves.
TSlaveBus::~TSlaveBus()
{
    Serial.reset();
}
