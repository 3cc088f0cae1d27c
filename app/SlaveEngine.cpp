#include "app/SlaveEngine.h"

#include "app/SettingsFile.h"
#include "framework/AppPaths.h"
#include "modbus/FrameSummary.h"
#include "serial/TSeryCommDevice.h"
#include "slave/DeviceLoad.h"

#include <QTime>

namespace {

QString TimeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
}

}  // namespace

TSlaveEngine::TSlaveEngine(QObject* parent) : QObject(parent), SerialPort(std::make_unique<TSeryCommDevice>())
{
    SerialPort->SetPortMapFile(SettingsFilePath());
    Slaves.SetToleratedGapMs(LoadToleratedGapMs());
    Serving = std::make_unique<TSerialSlaveRunner>(*SerialPort, Slaves);
}

TSlaveEngine::~TSlaveEngine()
{
    Control.reset();
    TcpListeners.clear();
    Serving.reset();
    SerialPort.reset();
}

void TSlaveEngine::ReportErrorsTo(const std::function<void(std::exception_ptr)>& report)
{
    Report = report;
    Serving->OnError = report;
    Slaves.OnError = report;
}

QString TSlaveEngine::OpenControl(const QString& path)
{
    auto control = std::make_unique<TControlChannel>(Slaves);
    const QString problem = control->Listen(path);
    if (problem.isEmpty()) {
        Control = std::move(control);
        for (const std::unique_ptr<TTcpTransport>& listener : TcpListeners)
            Control->AddListener(*listener);
    }
    return problem;
}

QString TSlaveEngine::OpenListener(TcpFraming framing, const QString& host, quint16 port, int maxConnections,
                                   bool gatewayException)
{
    auto listener = std::make_unique<TTcpTransport>(framing, Slaves.Devices(), Slaves.Events(), Slaves.Clock());
    listener->SetMaxConnections(maxConnections);
    listener->SetGatewayException(gatewayException);
    QString problem;
    if (!listener->Listen(QHostAddress(host), port, problem))
        return problem;
    if (Control)
        Control->AddListener(*listener);
    TcpListeners.push_back(std::move(listener));
    return QString();
}

void TSlaveEngine::FeedMonitor(std::FILE* out, bool json, const std::function<void(const QString& reason)>& failed)
{
    std::fflush(out);  // nothing of stdio's may come after the writer's lines
    MonitorJson = json;
    Monitor = std::make_unique<TLineOutput>(
        fileno(out), MonitorQueueBytes,
        [json](uint64_t dropped) {
            if (json)
                return DroppedJson(IsoTimeNow(), dropped);
            return QStringLiteral("%1\t--\t\t%2 lines dropped: the output was not read in time")
                .arg(TimeOfDay())
                .arg(dropped)
                .toUtf8();
        },
        failed);
    connect(&Slaves, &TSlaveBus::FrameHandled, this, &TSlaveEngine::MonitorFrame);
    connect(&Slaves, &TSlaveBus::ReplySent, this, &TSlaveEngine::MonitorReply);
}

QString TSlaveEngine::Stop(const QString& saveTo)
{
    for (const std::unique_ptr<TTcpTransport>& listener : TcpListeners)
        listener->Close();
    try {
        Serving->Close();
    } catch (const ESerialError&) {
        // Reported; the save still has its chance.
        if (Report)
            Report(std::current_exception());
    }
    QString failure;
    if (!saveTo.isEmpty()) {
        try {
            SaveDeviceFile(saveTo, Slaves);
        } catch (const EDeviceFile& failed) {
            failure = failed.Message;
        }
    }
    Control.reset();
    if (Monitor)
        Monitor->Finish(1000);
    return failure;
}

void TSlaveEngine::MonitorFrame(const HandledFrame& frame)
{
    if (MonitorJson) {
        Monitor->Post(RequestJson(IsoTimeNow(), frame));
        return;
    }
    Monitor->Post(TrafficLine(TimeOfDay(), false, frame.Bytes,
                              PeerPrefix(frame.Transport, frame.Origin) + RequestSummary(frame, ReportText(frame)))
                      .toUtf8());
}

void TSlaveEngine::MonitorReply(const SentReply& sent)
{
    if (MonitorJson) {
        Monitor->Post(ReplyJson(IsoTimeNow(), sent));
        return;
    }
    Monitor->Post(
        TrafficLine(TimeOfDay(), true, sent.Bytes, PeerPrefix(sent.Transport, sent.Origin) + ReplySummary(sent)).toUtf8());
}
