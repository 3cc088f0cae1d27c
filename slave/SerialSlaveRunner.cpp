#include "slave/SerialSlaveRunner.h"

#include "framework/EngineLock.h"
#include "serial/TSeryCommDevice.h"

#include <QMetaObject>

TSerialSlaveRunner::TSerialSlaveRunner(TSeryCommDevice& port, TSlaveBus& bus, QObject* parent)
    : QObject(parent), Port(port), Bus(bus), Line(port)
{
    connect(&Port, &TSeryCommDevice::BytesArrived, this, [this] { Run([this] { Bus.ReceiveArrived(); }); });
    connect(&Port, &TSeryCommDevice::ConnectionLost, this, [this](const QString& message) {
        Bus.ResetReception();
        Bus.SetPortOpen(false);
        emit PortOpenChanged(false);
        emit PortLost(message);
    });
    // Both receptions are served on the port's thread, one wake-up a
    // request, whenever the engine lock is free; else on this thread, as
    // they are without the lock.
    if (EngineLock::Instance().On()) {
        const EngineLock::MainHold hold;
        Bus.Rtu().SetPolledThread(Port.ReceivingThread(), [this](const std::function<void()>& run) { ServePolled(run); });
        Port.SetArrivalServer([this] { return ServeArrival(); });
    }
    Bus.SetLink(&Line);
    SetBusMode(Bus.BusMode());
    Bus.SetPortOpen(Port.Active());
}

template <typename Serve>
bool TSerialSlaveRunner::ServeHere(const Serve& serve)
{
    EngineLock& lock = EngineLock::Instance();
    if (!lock.TryServe())
        return false;
    try {
        serve();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        QMetaObject::invokeMethod(
            this, [this, error] { Report(error); }, Qt::QueuedConnection);
    }
    lock.EndServe();
    return true;
}

bool TSerialSlaveRunner::ServeArrival()
{
    return ServeHere([this] { Bus.ReceiveArrived(); });
}

void TSerialSlaveRunner::ServePolled(const std::function<void()>& run)
{
    // The main thread holds the engine: the run goes there, after what it does.
    if (!ServeHere(run))
        QMetaObject::invokeMethod(
            this, [this, run] { Run(run); }, Qt::QueuedConnection);
}

void TSerialSlaveRunner::Report(std::exception_ptr error)
{
    if (OnError)
        OnError(error);
    else
        qWarning("An exception left the slave's reception");
}

TSerialSlaveRunner::~TSerialSlaveRunner()
{
    Port.SetArrivalServer(nullptr);
    {
        // No run of the port's thread is under way once the alarms are back.
        const EngineLock::MainHold hold;
        Bus.Rtu().SetPolledThread(nullptr, nullptr);
    }
    Bus.SetLink(nullptr);
    Bus.SetPortOpen(false);
}

// Qt calls in here: what a dispatch raises stops at its frame.
void TSerialSlaveRunner::Run(const std::function<void()>& serve)
{
    try {
        serve();
    } catch (...) {
        Report(std::current_exception());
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
    Bus.SetBusMode(on);
}

void TSerialSlaveRunner::LineSettingsChanged()
{
    Bus.ResetReception();
    Bus.SetLineTiming(Port.BaudRate(), Port.BitsPerCharacter());
}
