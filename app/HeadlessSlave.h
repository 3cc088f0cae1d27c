#pragma once
// The slaves without a window, for test benches and CI jobs: the engine of
// the window (SlaveEngine.h), configured from the command line, a device
// file and modbus_cfg.ini (the port, the bit rate, the tolerated gap of bus
// mode, and [Ports]; the file is only read). Reception
// is the window's: bus mode on arrival unless --polled or the device file's
// "busMode": false asks for the 100 ms poll with the 11 ms gap.
//
// It never reads standard input. With --monitor every frame and every reply
// goes to stdout as the window's traffic monitor words it, or with
// --monitor-format json as a JSON object (FrameSummary.h), one line each,
// written by a thread of its own (framework/LineOutput): a reader that falls
// behind loses lines, told of by a line such as "18:01:09.002\t--\t\t120
// lines dropped: the output was not read in time", and never holds up the
// slave; an output that fails (a pipe closed, a full disk) is reported once
// on stderr and the slave serves on without it. Qt Core only: it starts where
// no display is.

#include "app/CommandLine.h"
#include "app/SlaveEngine.h"

#include <QObject>
#include <QString>

#include <cstdio>
#include <memory>

class THeadlessSlave : public QObject {
    Q_OBJECT
public:
    explicit THeadlessSlave(const CommandLine& options, std::FILE* monitorOut = stdout, std::FILE* errorOut = stderr,
                            QObject* parent = nullptr);
    ~THeadlessSlave() override;

    // Loads the device file, sets the bus, opens the control channel (with
    // --control), the TCP listeners and the port (not with listeners and no
    // --port). False, with the reason in Error(), when the file is refused,
    // --address is given for a file of several devices, the --save-on-exit
    // target cannot be written (framework/SaveTarget), the control socket
    // cannot be made, a listener cannot listen, or the port does not open;
    // nothing is listening then.
    bool Start();
    // "listening on /dev/ttyUSB0, 19200 8E1, device 17, bus mode" (no ", bus
    // mode" in polled reception; "devices 1, 17, 30" with several); COMn
    // shows its device: "COM1 (/dev/ttyS0)". A device whose faults draw at
    // random adds its seed, to replay the run: ", fault seed 12345", with
    // several devices ", fault seed 12345 for device 17". The listeners follow
    // the port's settings: "listening on /dev/ttyUSB0, 19200 8E1, tcp
    // 127.0.0.1:1502, rtu-over-tcp 127.0.0.1:1503, device 17"; without the
    // serial port "listening on tcp 127.0.0.1:1502, device 17".
    QString ReadyText() const;
    // Closes the listeners and the port, then writes the device to --save-on-exit when given,
    // then closes the control channel (its socket removed) and lets the
    // monitor lines still queued go out for at most a second.
    // False, with the reason in Error(), when the save failed.
    bool Stop();

    const QString& Error() const { return Failure; }
    TSlaveBus& Bus() { return Engine.Bus(); }

signals:
    // The port went away while serving (a USB adapter pulled): the run ends.
    void PortLost(const QString& message);

private:
    void Report(std::exception_ptr error);
    bool ServesSerial() const;

    CommandLine Options;
    std::FILE* ErrorOut;
    TSlaveEngine Engine;
    QString Failure;
};

// The whole headless run, in a QCoreApplication that exists: start, the ready
// line on stderr, serve until SIGINT, SIGTERM or SIGHUP (or the port is
// lost), stop. SIGPIPE is ignored: a closed output is a failed write, not the
// end of the run. Returns the exit code (CommandLine.h).
int RunHeadless(const CommandLine& options);
