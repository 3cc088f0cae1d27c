/*
 * Runs the slave without a window of its own: it owns the serial port with its runner, the TCP
 * listeners, the control channel and the monitor output, all working on one shared bus, Slaves.
 * Requests come in through the runner and the listeners; the bus signals each handled frame and
 * sent reply, which are turned into lines of text or JSON and posted to the monitor. FeedMonitor
 * has to come before OpenListener for a listener's refused and closed connections to be listed.
 * Stop closes the sources of traffic first and finishes the monitor last.
 */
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
    // The port map is looked up in the same file as the other settings.
    SerialPort->SetPortMapFile(SettingsFilePath());
    Slaves.SetToleratedGapMs(LoadToleratedGapMs());
    Serving = std::make_unique<TSerialSlaveRunner>(*SerialPort, Slaves);
}

// What uses a part goes before the part: the control channel was handed the listeners, and the
// runner works on the serial port.
TSlaveEngine::~TSlaveEngine()
{
    Control.reset();
    TcpListeners.clear();
    Serving.reset();
    SerialPort.reset();
}

// The handler is also kept in Report, because Stop catches a failing close itself and has to pass
// it on.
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
    // The channel replaces Control only once it listens; on a problem it is dropped on return and
    // Control stays as it was. Listeners opened earlier are added here, later ones by
    // OpenListener, so the two may be opened in either order.
    if (problem.isEmpty()) {
        Control = std::move(control);
        for (const std::unique_ptr<TTcpTransport>& listener : TcpListeners)
            Control->AddListener(*listener);
    }
    return problem;
}

QString TSlaveEngine::OpenListener(const ListenAddress& address, int maxConnections, uint32_t idleTimeoutMs)
{
    auto listener = std::make_unique<TTcpTransport>(address.RtuOverTcp ? TcpFraming::RtuOverTcp : TcpFraming::ModbusTcp,
                                                    Slaves.Devices(), Slaves.Events(), Slaves.Clock());
    // Both limits are set before Listen, so they already hold for the first connection.
    listener->SetMaxConnections(maxConnections);
    listener->SetIdleTimeoutMs(idleTimeoutMs);
    QString problem;
    if (!listener->Listen(QHostAddress(address.Host), address.Port, problem))
        return problem;
    // Control and the monitor's handlers keep to the listener object itself, which stays at its
    // address when the unique_ptr moves into the list below.
    if (Control)
        Control->AddListener(*listener);
    if (Monitor)
        MonitorConnections(*listener);
    TcpListeners.push_back(std::move(listener));
    return QString();
}

QStringList TSlaveEngine::ListenerNames() const
{
    QStringList names;
    for (const std::unique_ptr<TTcpTransport>& listener : TcpListeners)
        names << listener->Name() + u' ' + listener->Address();
    return names;
}

void TSlaveEngine::FeedMonitor(std::FILE* out, bool json, const std::function<void(const QString& reason)>& failed)
{
    std::fflush(out);  // nothing of stdio's may come after the writer's lines
    // Set before the signals are connected, since the handlers choose their form by it.
    MonitorJson = json;
    Monitor = std::make_unique<TLineOutput>(
        fileno(out), MonitorQueueBytes,
        [json](uint64_t dropped) {
            // The notice of lost lines takes the form of the lines around it, so a reader of JSON
            // never meets a plain text line.
            if (json)
                return DroppedJson(IsoTimeNow(), dropped);
            return QStringLiteral("%1\t--\t\t%2 lines dropped: the output was not read in time")
                .arg(TimeOfDay())
                .arg(dropped)
                .toUtf8();
        },
        failed);
    // Connected only after Monitor exists: both slots use it without a check.
    connect(&Slaves, &TSlaveBus::FrameHandled, this, &TSlaveEngine::MonitorFrame);
    connect(&Slaves, &TSlaveBus::ReplySent, this, &TSlaveEngine::MonitorReply);
}

// Returns the save's problem alone, empty when it went well or no file was asked for; a serial
// port that fails to close goes to Report instead.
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
            // A failed save can come back as text or as an exception; both end in the returned
            // string.
            failure = DeviceSaves.SaveAndWait(saveTo, Slaves, TDeviceSaves::FinishWaitMs);
        } catch (const EDeviceFile& failed) {
            failure = failed.Message;
        }
    }
    Control.reset();
    // Comes after the closes and the save, so lines posted during them can still be written out.
    if (Monitor)
        Monitor->Finish(1000);
    return failure;
}

// A connection refused, or closed by the slave (bad input, replies not
// taken), is a line of its own; a peer's own close is not.
void TSlaveEngine::MonitorConnections(const TTcpTransport& listener)
{
    // Uses Monitor unchecked, which holds because OpenListener calls this method only when there
    // is one.
    const auto post = [this, &listener](const QString& origin, const QString& what) {
        if (MonitorJson) {
            Monitor->Post("{\"time\": \"" + IsoTimeNow() + "\", \"transport\": \"" + listener.Name().toLatin1() +
                          "\", \"peer\": \"" + origin.toLatin1() + "\", \"connection\": \"" + what.toLatin1() + "\"}");
            return;
        }
        Monitor->Post(
            QStringLiteral("%1\t--\t\t%2%3").arg(TimeOfDay(), PeerPrefix(listener.Name(), origin), what).toUtf8());
    };
    connect(&listener, &TTcpTransport::ConnectionRefused, this, [post, &listener](const QString& origin) {
        post(origin, QStringLiteral("refused: %1 connections served already").arg(listener.Connections()));
    });
    connect(&listener, &TTcpTransport::ConnectionClosed, this, [post](const QString& origin, const QString& reason) {
        // The reason is compared with the listener's own text for a peer's close, so that text
        // must stay the one the signal carries.
        if (reason != TTcpTransport::ClosedByPeer())
            post(origin, QStringLiteral("closed: %1").arg(reason));
    });
}

void TSlaveEngine::MonitorFrame(const HandledFrame& frame)
{
    if (MonitorJson) {
        Monitor->Post(RequestJson(IsoTimeNow(), frame));
        return;
    }
    // The false marks a request; MonitorReply passes true for the other direction.
    Monitor->Post(TrafficLine(TimeOfDay(), false, frame.Bytes, RequestSummary(frame, ReportText(frame))).toUtf8());
}

void TSlaveEngine::MonitorReply(const SentReply& sent)
{
    if (MonitorJson) {
        Monitor->Post(ReplyJson(IsoTimeNow(), sent));
        return;
    }
    Monitor->Post(TrafficLine(TimeOfDay(), true, sent.Bytes, ReplySummary(sent)).toUtf8());
}
