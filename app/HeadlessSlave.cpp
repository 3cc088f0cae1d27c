#include "app/HeadlessSlave.h"

#include "app/SettingsFile.h"
#include "framework/AppPaths.h"
#include "framework/Exception.h"
#include "framework/QuotedText.h"
#include "framework/SaveTarget.h"
#include "framework/TerminationSignals.h"
#include "modbus/FrameSummary.h"
#include "slave/DeviceLoad.h"
#include "serial/PortMap.h"
#include "serial/TSeryCommDevice.h"

#include <QCoreApplication>
#include <QTime>

#include <csignal>

namespace {

QString ParityLetter(QSerialPort::Parity parity)
{
    switch (parity) {
    case QSerialPort::EvenParity:
        return QStringLiteral("E");
    case QSerialPort::OddParity:
        return QStringLiteral("O");
    case QSerialPort::MarkParity:
        return QStringLiteral("M");
    case QSerialPort::SpaceParity:
        return QStringLiteral("S");
    default:
        return QStringLiteral("N");
    }
}

// One line, flushed at once: a bench reading the output sees each as it comes.
void PrintLine(std::FILE* out, const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
    std::fflush(out);
}

QString TimeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
}

}  // namespace

THeadlessSlave::THeadlessSlave(const CommandLine& options, std::FILE* monitorOut, std::FILE* errorOut,
                               QObject* parent)
    : QObject(parent), Options(options), ErrorOut(errorOut), Device(std::make_unique<TSeryCommDevice>())
{
    if (Options.Monitor) {
        std::fflush(monitorOut);  // nothing of stdio's may come after the writer's lines
        const bool json = Options.MonitorJson;
        Monitor = std::make_unique<TLineOutput>(
            fileno(monitorOut), MonitorQueueBytes,
            [json](uint64_t dropped) {
                if (json)
                    return DroppedJson(IsoTimeNow(), dropped);
                return QStringLiteral("%1\t--\t\t%2 lines dropped: the output was not read in time")
                    .arg(TimeOfDay())
                    .arg(dropped)
                    .toUtf8();
            },
            [errorOut](const QString& reason) {
                PrintLine(errorOut,
                          QStringLiteral("monitor output failed: %1; serving goes on without it").arg(reason));
            });
    }
    Runner = std::make_unique<TSerialSlaveRunner>(*Device, Slaves);
    const auto report = [this](std::exception_ptr error) { Report(error); };
    Runner->OnError = report;
    Slaves.OnError = report;
    connect(Runner.get(), &TSerialSlaveRunner::PortLost, this, &THeadlessSlave::PortLost);
    if (Options.Monitor) {
        connect(&Slaves, &TSlaveBus::FrameHandled, this, &THeadlessSlave::PrintFrame);
        connect(&Slaves, &TSlaveBus::ReplySent, this, &THeadlessSlave::PrintReply);
    }
}

// The port goes before the bus: the serial component closes it.
THeadlessSlave::~THeadlessSlave()
{
    Control.reset();
    Runner.reset();
    Device.reset();
}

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
    LoadDevices(Slaves, devices);
    Slaves.SetToleratedGapMs(LoadToleratedGapMs());

    // The port as the window finds it: COMn through [Ports] of the settings
    // file, the bit rate of its Baud index unless one is given.
    Device->SetPortMapFile(SettingsFilePath());
    const SavedPort saved = LoadSavedPort();
    const QString port = Options.Port.trimmed();
    if (port.isEmpty())
        Device->SetPortNo(saved.PortNo);
    else if (const int n = PortMap::ComNumber(port))
        Device->SetPortNo(n);  // "com3" as "COM3"
    else
        Device->SetPortName(port);
    Device->SetBaud(saved.BaudIndex);
    if (Options.BaudRate)
        Device->SetBaudRate(*Options.BaudRate);
    Device->SetParity(Options.Parity);
    Device->SetDataBits(Options.DataBits);
    Device->SetStopBits(Options.StopBits);
    Runner->SetBusMode(devices.BusMode);
    if (!Options.Control.isEmpty()) {
        Control = std::make_unique<TControlChannel>(Slaves);
        const QString problem = Control->Listen(Options.Control);
        if (!problem.isEmpty()) {
            Control.reset();
            Failure = problem;
            return false;
        }
    }
    try {
        Runner->Open();
    } catch (const ESerialError& error) {
        Failure = error.Message;
        return false;
    }
    return true;
}

QString THeadlessSlave::ReadyText() const
{
    const QString name = Device->PortName();
    const QString path = Device->DevicePath();
    // Names from the command line or the settings file, shown on one line.
    const QString port = name == path ? EscapedText(path) : QStringLiteral("%1 (%2)").arg(EscapedText(name), EscapedText(path));
    const int stopBits = Device->StopBits() == QSerialPort::TwoStop ? 2 : 1;
    QStringList addresses;
    for (int i = 0; i < Slaves.DeviceCount(); ++i)
        addresses << Slaves.Device(i).DeviceAddressText();
    QString text = QStringLiteral("listening on %1, %2 %3%4%5, %6 %7")
                       .arg(port, QString::number(Device->BaudRate()), QString::number(int(Device->DataBits())),
                            ParityLetter(Device->Parity()), QString::number(stopBits),
                            addresses.size() == 1 ? QStringLiteral("device") : QStringLiteral("devices"),
                            addresses.join(QStringLiteral(", ")));
    if (Slaves.BusMode())
        text += QStringLiteral(", bus mode");
    // The seed of every device whose faults draw at random, to replay the run.
    for (int i = 0; i < Slaves.DeviceCount(); ++i) {
        const TSlaveDevice& device = Slaves.Device(i);
        if (!device.Faults().DrawsAtRandom())
            continue;
        text += QStringLiteral(", fault seed %1").arg(device.FaultSeed());
        if (Slaves.DeviceCount() > 1)
            text += QStringLiteral(" for device %1").arg(device.DeviceAddressText());
    }
    return text;
}

bool THeadlessSlave::Stop()
{
    try {
        Runner->Close();
    } catch (const ESerialError& error) {
        PrintLine(ErrorOut, error.Message);  // the save still has its chance
    }
    bool saved = true;
    if (!Options.SaveOnExit.isEmpty()) {
        try {
            SaveDeviceFile(Options.SaveOnExit, Slaves);
        } catch (const EDeviceFile& failed) {
            Failure = failed.Message;
            saved = false;
        }
    }
    Control.reset();
    if (Monitor)
        Monitor->Finish(1000);
    return saved;
}

void THeadlessSlave::PrintFrame(const HandledFrame& frame)
{
    if (Options.MonitorJson) {
        Monitor->Post(RequestJson(IsoTimeNow(), frame));
        return;
    }
    Monitor->Post(TrafficLine(TimeOfDay(), false, frame.Bytes, RequestSummary(frame, ReportText(frame))).toUtf8());
}

void THeadlessSlave::PrintReply(const SentReply& sent)
{
    if (Options.MonitorJson) {
        Monitor->Post(ReplyJson(IsoTimeNow(), sent));
        return;
    }
    Monitor->Post(TrafficLine(TimeOfDay(), true, sent.Bytes, ReplySummary(sent)).toUtf8());
}

void THeadlessSlave::Report(std::exception_ptr error)
{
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
    QCoreApplication::exec();
    if (!slave.Stop()) {
        say(slave.Error());
        exitCode = ExitFailure;
    }
    return exitCode;
}
