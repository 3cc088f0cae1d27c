#pragma once
// The slaves without a window, for test benches and CI jobs: the same bus,
// runner and serial component as the window, configured from the command
// line, a device file and modbus_cfg.ini (the port, the bit rate, the
// tolerated gap of bus mode, and [Ports]; the file is only read). Reception
// is the window's: a 100 ms poll with the 11 ms gap, or bus mode on arrival.
//
// It never reads standard input. With --monitor every frame and every reply
// goes to stdout as the window's traffic monitor words it, one line each,
// flushed as it is written. Qt Core only: it starts where no display is.

#include "app/CommandLine.h"
#include "slave/SerialSlaveRunner.h"
#include "slave/SlaveBus.h"

#include <QObject>
#include <QString>

#include <cstdio>
#include <memory>

class TSeryCommDevice;

class THeadlessSlave : public QObject {
    Q_OBJECT
public:
    explicit THeadlessSlave(const CommandLine& options, std::FILE* monitorOut = stdout,
                            std::FILE* errorOut = stderr, QObject* parent = nullptr);
    ~THeadlessSlave() override;

    // Loads the device file, sets the bus and opens the port. False, with
    // the reason in Error(), when the file is refused, --address is given
    // for a file of several devices, or the port does not open; nothing is
    // listening then.
    bool Start();
    // "listening on /dev/ttyUSB0, 19200 8E1, device 17, bus mode" (no ", bus
    // mode" in polled reception; "devices 1, 17, 30" with several); COMn
    // shows its device: "COM1 (/dev/ttyS0)".
    QString ReadyText() const;
    // Closes the port, then writes the device to --save-on-exit when given.
    // False, with the reason in Error(), when the save failed.
    bool Stop();

    const QString& Error() const { return Failure; }
    TSlaveBus& Bus() { return Slaves; }

signals:
    // The port went away while serving (a USB adapter pulled): the run ends.
    void PortLost(const QString& message);

private:
    void PrintFrame(const uint8_t* frame, uint32_t length, FrameOutcome outcome, uint8_t exceptionCode,
                    const InjectedFaults& injected, uint8_t servedBy);
    void PrintReply(const uint8_t* frame, uint32_t length);
    // outcome: what became of a received frame; empty for a reply.
    void PrintTraffic(bool transmitted, const uint8_t* frame, uint32_t length, const QString& outcome);
    void Report(std::exception_ptr error);

    CommandLine Options;
    std::FILE* MonitorOut;
    std::FILE* ErrorOut;
    TSlaveBus Slaves;
    std::unique_ptr<TSeryCommDevice> Device;
    std::unique_ptr<TSerialSlaveRunner> Runner;
    QString Failure;
};

// The whole headless run, in a QCoreApplication that exists: start, the ready
// line on stderr, serve until SIGINT or SIGTERM (or the port is lost), stop.
// Returns the exit code (CommandLine.h).
int RunHeadless(const CommandLine& options);
