#include "slave/SerialSlaveRunner.h"

#include "serial/TSeryCommDevice.h"

TSerialSlaveRunner::TSerialSlaveRunner(TSeryCommDevice& port, TSlaveBus& bus, QObject* parent)
    : QObject(parent), Port(port), Bus(bus), Line(port)
{
    Bus.SetLink(&Line);
    Poll.setInterval(PollIntervalMs);
    Poll.setTimerType(Qt::PreciseTimer);  // a coarse timer may drift by 5% of its interval
    connect(&Poll, &QTimer::timeout, this, [this] { Run(&TSlaveBus::ReceivePolled); });
    connect(&Port, &TSeryCommDevice::BytesArrived, this, [this] { Run(&TSlaveBus::ReceiveArrived); });
    connect(&Port, &TSeryCommDevice::ConnectionLost, this, [this](const QString& message) {
        Bus.ResetReception();
        Bus.SetPortOpen(false);
        emit PortOpenChanged(false);
        emit PortLost(message);
    });
    SetBusMode(Bus.BusMode());
    Bus.SetPortOpen(Port.Active());
}

TSerialSlaveRunner::~TSerialSlaveRunner()
{
    Bus.SetLink(nullptr);
    Bus.SetPortOpen(false);
}

// Qt calls in here: what a dispatch raises stops at its frame.
void TSerialSlaveRunner::Run(void (TSlaveBus::*receive)())
{
    try {
        (Bus.*receive)();
    } catch (...) {
        if (OnError)
            OnError(std::current_exception());
        else
            qWarning("An exception left the slave's reception");
    }
}

void TSerialSlaveRunner::Open()
{
    const bool wasOpen = Port.Active();
    Port.SetActive(true);
    if (!wasOpen) {
        Bus.ResetReception();
        Bus.SetPortOpen(true);
        emit PortOpenChanged(true);
    }
}

void TSerialSlaveRunner::Close()
{
    const bool wasOpen = Port.Active();
    Port.SetActive(false);
    Bus.ResetReception();
    Bus.SetPortOpen(false);
    if (wasOpen)
        emit PortOpenChanged(false);
}

bool TSerialSlaveRunner::PortOpen() const
{
    return Port.Active();
}

void TSerialSlaveRunner::SetBusMode(bool on)
{
    Bus.SetLineTiming(Port.BaudRate(), Port.BitsPerCharacter());
    Port.SetArrivalNotify(on);
    if (on)
        Poll.stop();
    else
        Poll.start();
    Bus.SetBusMode(on);
}

void TSerialSlaveRunner::LineSettingsChanged()
{
    Bus.ResetReception();
    Bus.SetLineTiming(Port.BaudRate(), Port.BitsPerCharacter());
}
