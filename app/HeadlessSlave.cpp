#include "app/HeadlessSlave.h"

#include "app/SettingsFile.h"
#include "framework/Exception.h"
#include "framework/QuotedText.h"
#include "framework/EngineLock.h"
#include "framework/SaveTarget.h"
#include "framework/TerminationSignals.h"
#include "slave/DeviceLoad.h"
#include "serial/PortMap.h"
#include "serial/TSeryCommDevice.h"

#include <QCoreApplication>

#include <csignal>

namespace {

QString ParityLetter(QSerialPort::Parity parity)
{
    switch (parity) {
    case QSerialPort::EvenParity: return QStringLiteral("E");
    case QSerialPort::OddParity: return QStringLiteral("O");
    case QSerialPort::MarkParity: return QStringLiteral("M");
    case QSerialPort::SpaceParity: return QStringLiteral("S");
    default: return QStringLiteral("N");
    }
}

// One line, flushed at once: a bench reading the output sees each as it comes.
void PrintLine(std::FILE* out, const QString& line)
{
    // The newline joins the text before the write, so that line and ending reach stdio in one
    // call.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
    std::fflush(out);
}

}  // namespace

THeadlessSlave::THeadlessSlave(const CommandLine& options, std::FILE* monitorOut, std::FILE* errorOut, QObject* parent)
    : QObject(parent), Options(options), ErrorOut(errorOut)
{
    if (Options.Monitor)
        Engine.FeedMonitor(monitorOut, Options.MonitorJson, [errorOut](const QString& reason) {
            PrintLine(errorOut, QStringLiteral("monitor output failed: %1; serving goes on without it").arg(reason));
        });
    Engine.ReportErrorsTo([this](std::exception_ptr error) { Report(error); });
    connect(&Engine.Runner(), &TSerialSlaveRunner::PortLost, this, &THeadlessSlave::PortLost);
}

THeadlessSlave::~THeadlessSlave() = default;

bool THeadlessSlave::Start()
{
    // Everything that can be refused is checked before the port is opened.
    BusDescription devices;
    if (!Options.DeviceFile.isEmpty()) {
        try {
            devices = ReadDeviceFile(Options.DeviceFile);
        } catch (const EDeviceFile& refused) {
            Failure = refused.Message;
            return false;
        }
    }
    if (!Options.SaveOnExit.isEmpty()) {
        const QString problem = SaveTargetProblem(Options.SaveOnExit);
        if (!problem.isEmpty()) {
            Failure = QStringLiteral("Cannot save %1: %2").arg(Options.SaveOnExit, problem);
            return false;
        }
    }
    if (Options.DeviceAddress) {
        if (devices.Devices.size() > 1) {
            Failure = QStringLiteral("--address applies to a device file of one device; %1 holds %2")
                          .arg(Options.DeviceFile, QString::number(devices.Devices.size()));
            return false;
        }
        devices.Devices.front().DeviceAddress = *Options.DeviceAddress;
    }
    // Bus mode unless the command line or the file asks for the polled timing:
    // a bench's master expects a reply at once.
    devices.BusMode = Options.BusMode.value_or(devices.BusModeGiven ? devices.BusMode : true);
    TSlaveBus& slaves = Engine.Bus();
    LoadDevices(slaves, devices);
    // The option switches the gateway's exception on over a file without it.
    slaves.Devices().KeepGatewayException(Options.GatewayException);

    // The port as the window finds it: COMn through [Ports] of the settings
    // file, the bit rate of its Baud index unless one is given.
    TSeryCommDevice& device = Engine.Port();
    const SavedPort saved = LoadSavedPort();
    const QString port = Options.Port.trimmed();
    if (port.isEmpty())
        device.SetPortNo(saved.PortNo);
    else if (const int n = PortMap::ComNumber(port))
        device.SetPortNo(n);  // "com3" as "COM3"
    else
        device.SetPortName(port);
    device.SetBaud(saved.BaudIndex);
    if (Options.BaudRate)
        device.SetBaudRate(*Options.BaudRate);
    device.SetParity(Options.Parity);
    device.SetDataBits(Options.DataBits);
    device.SetStopBits(Options.StopBits);
    Engine.Runner().SetBusMode(devices.BusMode);
    if (!Options.Control.isEmpty()) {
        const QString problem = Engine.OpenControl(Options.Control);
        if (!problem.isEmpty()) {
            Failure = problem;
            return false;
        }
    }
    // The settings file's limits, the command line's count over its own.
    const SavedTcp limits = Options.Listeners.empty() ? SavedTcp() : LoadTcpSettings();
    for (const ListenAddress& listener : Options.Listeners) {
        const QString problem = Engine.OpenListener(
            listener,
            Options.MaxConnections.value_or(limits.MaxConnections.value_or(TTcpTransport::DefaultMaxConnections)),
            limits.IdleTimeoutMs);
        if (!problem.isEmpty()) {
            Failure = problem;
            return false;
        }
    }
    if (!ServesSerial())
        return true;
    try {
        Engine.Runner().Open();
    } catch (const ESerialError& error) {
        Failure = error.Message;
        return false;
    }
    return true;
}

QString THeadlessSlave::ReadyText() const
{
    const TSeryCommDevice& serial = Engine.Port();
    const TSlaveBus& slaves = Engine.Bus();
    const QString name = serial.PortName();
    const QString path = serial.DevicePath();
    // Names from the command line or the settings file, shown on one line.
    const QString port =
        name == path ? EscapedText(path) : QStringLiteral("%1 (%2)").arg(EscapedText(name), EscapedText(path));
    const int stopBits = serial.StopBits() == QSerialPort::TwoStop ? 2 : 1;
    QStringList addresses;
    for (int i = 0; i < slaves.DeviceCount(); ++i)
        addresses << slaves.Device(i).DeviceAddressText();
    QStringList where;
    if (ServesSerial())
        where << QStringLiteral("%1, %2 %3%4%5")
                     .arg(port, QString::number(serial.BaudRate()), QString::number(int(serial.DataBits())),
                          ParityLetter(serial.Parity()), QString::number(stopBits));
    where << Engine.ListenerNames();
    QString text = QStringLiteral("listening on %1, %2 %3")
                       .arg(where.join(QStringLiteral(", ")),
                            addresses.size() == 1 ? QStringLiteral("device") : QStringLiteral("devices"),
                            addresses.join(QStringLiteral(", ")));
    if (slaves.BusMode())
        text += QStringLiteral(", bus mode");
    // The seed of every device whose faults draw at random, to replay the run.
    for (int i = 0; i < slaves.DeviceCount(); ++i) {
        const TSlaveDevice& device = slaves.Device(i);
        if (!device.Faults().DrawsAtRandom())
            continue;
        text += QStringLiteral(", fault seed %1").arg(device.FaultSeed());
        if (slaves.DeviceCount() > 1)
            text += QStringLiteral(" for device %1").arg(device.DeviceAddressText());
    }
    return text;
}

// With listeners and no --port the run serves the network alone.
bool THeadlessSlave::ServesSerial() const
{
    return Options.Listeners.empty() || !Options.Port.trimmed().isEmpty();
}

bool THeadlessSlave::Stop()
{
    Failure = Engine.Stop(Options.SaveOnExit);
    return Failure.isEmpty();
}

void THeadlessSlave::Report(std::exception_ptr error)
{
    // An exception without a text still gets a line, so that no error passes silently.
    const QString text = ExceptionText(error);
    PrintLine(ErrorOut, text.isEmpty() ? QStringLiteral("an unknown error") : text);
}

int RunHeadless(const CommandLine& options)
{
    const auto say = [](const QString& text) { PrintLine(stderr, text); };
    int exitCode = ExitOk;
    // Installed first, so that a signal during start-up ends the run too.
    TTerminationSignals quit([](int) { QCoreApplication::exit(ExitOk); });
    // A write to a closed pipe fails with EPIPE instead of ending the run
    // where it stands, without the save: the monitor reports it and goes
    // quiet (framework/LineOutput).
    std::signal(SIGPIPE, SIG_IGN);
    THeadlessSlave slave(options);
    if (!slave.Start()) {
        say(slave.Error());
        return ExitFailure;
    }
    QObject::connect(&slave, &THeadlessSlave::PortLost, [&](const QString& message) {
        say(message);
        exitCode = ExitFailure;
        QCoreApplication::exit(ExitFailure);
    });
    say(slave.ReadyText());
    // The loop holds the engine lock event by event (framework/EngineLock.h).
    EngineLock::Instance().Suspend();
    QCoreApplication::exec();
    EngineLock::Instance().Resume();
    if (!slave.Stop()) {
        say(slave.Error());
        exitCode = ExitFailure;
    }
    return exitCode;
}
