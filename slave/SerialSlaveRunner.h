#pragma once
// A slave bus served on a serial port, as the window and the headless slave
// both run it: the port as the bus's line, the 100 ms poll of the polled
// reception or the port's arrival reports in bus mode, open and close (a
// fresh open takes up nothing from before it; the bus's serial transport is
// told whether the port is open), and a port that goes away while open (a
// USB adapter pulled). With the engine lock on, bus mode's arrivals are
// served on the port's thread (reception, routing, dispatch, faults and the
// reply's write), the bus's events reaching the main thread queued.

#include "slave/SerialSlaveLink.h"
#include "slave/SlaveBus.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <exception>
#include <functional>

class TSeryCommDevice;

class TSerialSlaveRunner : public QObject {
    Q_OBJECT
public:
    static constexpr int PollIntervalMs = 100;

    // Both must outlive the runner.
    TSerialSlaveRunner(TSeryCommDevice& port, TSlaveBus& bus, QObject* parent = nullptr);
    ~TSerialSlaveRunner() override;

    // Opens the port; raises ESerialError when it does not open.
    void Open();
    // Closes the port; raises ESerialError when it does not close.
    void Close();
    // Polled by the 100 ms timer with the 11 ms gap, or every chunk reported
    // as it arrives and frames cut by 3.5 characters.
    void SetBusMode(bool on);
    // After the line settings changed: the silence of bus mode follows them,
    // and nothing half-received from before is kept.
    void LineSettingsChanged();
    bool Polling() const { return Poll.isActive(); }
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
    void Run(void (TSlaveBus::*receive)());
    // On the port's thread: serves what arrived when the engine lock is
    // free (framework/EngineLock.h); whether it did.
    bool ServeArrival();
    void Report(std::exception_ptr error);

    TSeryCommDevice& Port;
    TSlaveBus& Bus;
    TSerialSlaveLink Line;
    QTimer Poll;
};
