#include "app/HeadlessSlave.h"

#include "app/SettingsFile.h"
#include "framework/AppPaths.h"
#include "framework/Exception.h"
#include "framework/TerminationSignals.h"
#include "modbus/FrameSummary.h"
#include "registers/DeviceFile.h"
#include "registers/SerialSlaveLink.h"
#include "serial/PortMap.h"
#include "serial/TSeryCommDevice.h"

#include <QCoreApplication>
#include <QTime>

namespace {

constexpr int PollIntervalMs = 100;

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

}  // namespace

THeadlessSlave::THeadlessSlave(const CommandLine& options, std::FILE* monitorOut, std::FILE* errorOut,
                               QObject* parent)
    : QObject(parent), Options(options), MonitorOut(monitorOut), ErrorOut(errorOut),
      Device(std::make_unique<TSeryCommDevice>())
{
    Line = std::make_unique<TSerialSlaveLink>(*Device);
    Slave.SetLink(Line.get());
    Slave.OnError = [this](std::exception_ptr error) { Report(error); };
    Poll.setInterval(PollIntervalMs);
    connect(&Poll, &QTimer::timeout, this, [this] {
        try {
            Slave.ReceivePolled();
        } catch (...) {
            Report(std::current_exception());
        }
    });
    connect(Device.get(), &TSeryCommDevice::BytesArrived, this, [this] {
        try {
            Slave.ReceiveArrived();
        } catch (...) {
            Report(std::current_exception());
        }
    });
    connect(Device.get(), &TSeryCommDevice::ConnectionLost, this, [this](const QString& message) {
        Slave.ResetReception();
        emit PortLost(message);
    });
    if (Options.Monitor) {
        connect(&Slave, &TSlaveEngine::FrameHandled, this, &THeadlessSlave::PrintFrame);
        connect(&Slave, &TSlaveEngine::ReplySent, this, &THeadlessSlave::PrintReply);
    }
}

// The port goes before the engine: the serial component closes it.
THeadlessSlave::~THeadlessSlave()
{
    Slave.SetLink(nullptr);
    Line.reset();
    Device.reset();
}

bool THeadlessSlave::Start()
{
    // Everything that can be refused is checked before the port is opened.
    DeviceDescription device;
    if (!Options.DeviceFile.isEmpty()) {
        try {
            device = ReadDeviceFile(Options.DeviceFile);
        } catch (const EDeviceFile& refused) {
            Failure = refused.Message;
            return false;
        }
    }
    if (Options.DeviceAddress)
        device.DeviceAddress = *Options.DeviceAddress;
    if (Options.BusMode)
        device.BusMode = *Options.BusMode;
    LoadDeviceRows(Slave, device);
    ApplyDeviceSettings(Slave, device);
    MoreAddressesText = device.MoreAddressesText;
    Slave.SetToleratedGapMs(LoadFrameGapMs());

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
    ApplyReceptionMode(device.BusMode);
    try {
        Device->SetActive(true);
    } catch (const ESerialError& error) {
        Failure = error.Message;
        Poll.stop();
        return false;
    }
    Slave.ResetReception();  // nothing from before the open is taken up
    return true;
}

// As the window's bus-mode box: polled by the timer with the 11 ms gap, or
// every chunk reported as it arrives and frames cut by 3.5 characters.
void THeadlessSlave::ApplyReceptionMode(bool bus)
{
    Slave.SetLineTiming(Device->BaudRate(), Device->BitsPerCharacter());
    Device->SetArrivalNotify(bus);
    if (bus)
        Poll.stop();
    else
        Poll.start();
    Slave.SetBusMode(bus);
}

QString THeadlessSlave::ReadyText() const
{
    const QString name = Device->PortName();
    const QString path = Device->DevicePath();
    const QString port = name == path ? path : QStringLiteral("%1 (%2)").arg(name, path);
    const int stopBits = Device->StopBits() == QSerialPort::TwoStop ? 2 : 1;
    QString text = QStringLiteral("listening on %1, %2 %3%4%5, device %6")
                       .arg(port)
                       .arg(Device->BaudRate())
                       .arg(int(Device->DataBits()))
                       .arg(ParityLetter(Device->Parity()))
                       .arg(stopBits)
                       .arg(Slave.DeviceAddressText());
    if (Slave.BusMode())
        text += QStringLiteral(", bus mode");
    return text;
}

bool THeadlessSlave::Stop()
{
    Poll.stop();
    try {
        Device->SetActive(false);
    } catch (const ESerialError& error) {
        PrintLine(ErrorOut, error.Message);  // the save still has its chance
    }
    Slave.ResetReception();
    if (Options.SaveOnExit.isEmpty())
        return true;
    try {
        SaveDeviceFile(Options.SaveOnExit, Slave, MoreAddressesText);
    } catch (const EDeviceFile& failed) {
        Failure = failed.Message;
        return false;
    }
    return true;
}

void THeadlessSlave::PrintFrame(const uint8_t* frame, uint32_t length, FrameOutcome outcome, uint8_t exceptionCode,
                                const InjectedFaults& injected)
{
    PrintTraffic(false, frame, length, ReportText(outcome, exceptionCode, injected));
}

void THeadlessSlave::PrintReply(const uint8_t* frame, uint32_t length)
{
    PrintTraffic(true, frame, length, QString());
}

void THeadlessSlave::PrintTraffic(bool transmitted, const uint8_t* frame, uint32_t length, const QString& outcome)
{
    PrintLine(MonitorOut, TrafficLine(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")), transmitted,
                                      frame, length, EntrySummary(transmitted, frame, length, outcome)));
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
