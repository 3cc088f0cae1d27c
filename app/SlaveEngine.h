#pragma once
// The engine both hosts build, in one place: the devices of a line
// (TSlaveBus), the serial component and the runner that serves them on it,
// the control channel (with --control), the monitor feed of the headless
// run (with --monitor) and the save of the devices at the end. Each host
// adds only what is its own: the window its widgets (the lists, the traffic
// monitor, the indicator), the headless run its command line, the ready line
// and the signals. Qt Core only: the window and the headless run link it
// alike.
//
// The monitor feed writes every frame and every reply as the window's
// traffic monitor words it, or as a JSON object (FrameSummary.h), one line
// each, through a thread of its own (framework/LineOutput): a reader that
// falls behind loses lines, told of by a line of its own, and never holds up
// the slave.

#include "app/CommandLine.h"
#include "framework/LineOutput.h"
#include "slave/ControlChannel.h"
#include "slave/DeviceSaves.h"
#include "slave/SerialSlaveRunner.h"
#include "slave/SlaveBus.h"
#include "slave/TcpTransport.h"

#include <QObject>
#include <QString>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class TSeryCommDevice;

class TSlaveEngine : public QObject {
    Q_OBJECT
public:
    // The bytes of monitor lines that wait for a slow reader at most.
    static constexpr size_t MonitorQueueBytes = 256 * 1024;

    // The port finds COMn through [Ports] of the settings file; the bus
    // takes the settings file's tolerated gap of bus mode.
    explicit TSlaveEngine(QObject* parent = nullptr);
    // The control channel goes first, then the port before the bus: the
    // serial component closes it.
    ~TSlaveEngine() override;

    TSlaveBus& Bus() { return Slaves; }
    const TSlaveBus& Bus() const { return Slaves; }
    TSeryCommDevice& Port() { return *SerialPort; }
    const TSeryCommDevice& Port() const { return *SerialPort; }
    TSerialSlaveRunner& Runner() { return *Serving; }
    // The window's saves of the devices and the one at the end of a run.
    TDeviceSaves& Saves() { return DeviceSaves; }

    // Where an exception raised while serving goes (the host's error report).
    void ReportErrorsTo(const std::function<void(std::exception_ptr)>& report);
    // Listens for control commands at path until Stop or the engine goes
    // (the socket removed then); the reason when it cannot.
    QString OpenControl(const QString& path);
    // One more TCP listener of the same devices, at address, with its limits
    // (an idle timeout of 0: none); the reason, naming the address, when it
    // cannot listen there.
    QString OpenListener(const ListenAddress& address, int maxConnections, uint32_t idleTimeoutMs);
    // The listeners open, in the order opened.
    const std::vector<std::unique_ptr<TTcpTransport>>& Listeners() const { return TcpListeners; }
    // Each listener open as its name and address ("tcp 127.0.0.1:1502").
    QStringList ListenerNames() const;
    // Every frame and reply to out from now on, as words or (json) JSON
    // lines; an output that fails is told once to failed, and serving goes
    // on without it.
    void FeedMonitor(std::FILE* out, bool json, const std::function<void(const QString& reason)>& failed);
    // Closes every listener with its connections and the port (a failure
    // goes to the error report), then writes the
    // devices to saveTo when one is given (on the saves' thread, waited for
    // at most TDeviceSaves::FinishWaitMs, with the saves still under way),
    // then closes the control channel
    // and lets the monitor lines still queued go out for at most a second.
    // The reason the save failed, or empty.
    QString Stop(const QString& saveTo);

private:
    void MonitorFrame(const HandledFrame& frame);
    void MonitorConnections(const TTcpTransport& listener);
    void MonitorReply(const SentReply& sent);

    TSlaveBus Slaves;
    TDeviceSaves DeviceSaves;
    std::unique_ptr<TSeryCommDevice> SerialPort;
    std::unique_ptr<TSerialSlaveRunner> Serving;
    std::vector<std::unique_ptr<TTcpTransport>> TcpListeners;
    std::unique_ptr<TControlChannel> Control;
    std::unique_ptr<TLineOutput> Monitor;
    bool MonitorJson = false;
    std::function<void(std::exception_ptr)> Report;
};
