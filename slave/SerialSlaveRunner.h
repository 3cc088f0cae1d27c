#pragma once
// A slave bus served on a serial port, as the window and the headless slave
// both run it: the port as the bus's line, the polled reception (the serial
// transport's 100 ms poll and silence alarms, going while the port is open)
// or the port's arrival reports in bus mode, open and close (a fresh open
// takes up nothing from before it; the bus's serial transport is told
// whether the port is open), and a port that goes away while open (a USB
// adapter pulled). With the engine lock on, both receptions are served on
// the port's thread (reception, routing, dispatch, faults and the reply's
// write) whenever the lock is free, else handed to the main thread; the
// bus's events reach the main thread queued.

#include "slave/SerialSlaveLink.h"
#include "slave/SlaveBus.h"

#include <QObject>
#include <QString>

#include <exception>
#include <functional>

class TSeryCommDevice;

class TSerialSlaveRunner : public QObject {
    Q_OBJECT
public:
    // Both must outlive the runner.
    TSerialSlaveRunner(TSeryCommDevice& port, TSlaveBus& bus, QObject* parent = nullptr);
    ~TSerialSlaveRunner() override;

    // Opens the port; raises ESerialError when it does not open.
    void Open();
    // Closes the port; raises ESerialError when it does not close.
    void Close();
    // Polled every 100 ms with the 11 ms gap, or every chunk reported as it
    // arrives and frames cut by 3.5 characters.
    void SetBusMode(bool on);
    // After the line settings changed: the silence of bus mode follows them,
    // and nothing half-received from before is kept.
    void LineSettingsChanged();
    // The polled reception is in use: its poll runs while the port is open.
    bool Polling() const { return Bus.Rtu().Polling(); }
    bool PortOpen() const;

    // Where an exception raised in a poll or an arrival goes (the host's
    // error report); without one it is written to the log.
    std::function<void(std::exception_ptr)> OnError;

signals:
    // The port went away while serving; it is closed now.
    void PortLost(const QString& message);
    // The port was opened, or closed (by Close, or lost).
    void PortOpenChanged(bool open);

private:
    // On this thread: what a serve raises goes to Report.
    void Run(const std::function<void()>& serve);
    // On the port's thread: serves when the engine lock is free
    // (framework/EngineLock.h); whether it did. What it raises is reported
    // on this thread.
    template <typename Serve>
    bool ServeHere(const Serve& serve);
    // On the port's thread: serves what arrived when the engine lock is
    // free; whether it did.
    bool ServeArrival();
    // On the port's thread: a run of the polled reception, there when the
    // engine lock is free, else handed to this thread.
    void ServePolled(const std::function<void()>& run);
    void Report(std::exception_ptr error);

    TSeryCommDevice& Port;
    TSlaveBus& Bus;
    TSerialSlaveLink Line;
};
