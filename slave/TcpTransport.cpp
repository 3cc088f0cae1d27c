#include "slave/TcpTransport.h"

#include "modbus/FrameCodec.h"
#include "modbus/MbapFrame.h"
#include "modbus/RequestLayout.h"

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const uint8_t* Bytes(const QByteArray& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

// The listening socket, handing each connection over as its descriptor: a
// connection is read and written on plain calls, so that a request costs
// its read and its reply's write and no notifier is switched on and off.
class TListeningSocket final : public QTcpServer {
public:
    TListeningSocket(std::function<void(int)> take, QObject* parent) : QTcpServer(parent), Take(std::move(take)) {}

protected:
    void incomingConnection(qintptr descriptor) override { Take(int(descriptor)); }

private:
    std::function<void(int)> Take;
};

// A connection the slave closes as a device does: the bytes not yet taken go
// out, then the end of the stream; what the peer still sends is read and
// thrown away until it closes too, so that its unread bytes never turn the
// close into a reset that could take the reply with it. After FinishMs the
// descriptor is closed whatever is left.
class TClosingConnection final : public QObject {
public:
    TClosingConnection(int fd, QByteArray unsent, int finishMs, QObject* parent)
        : QObject(parent), Fd(fd), Unsent(std::move(unsent)), Readable(fd, QSocketNotifier::Read, this),
          Writable(fd, QSocketNotifier::Write, this)
    {
        connect(&Readable, &QSocketNotifier::activated, this, [this] { Drain(); });
        connect(&Writable, &QSocketNotifier::activated, this, [this] { Send(); });
        QTimer::singleShot(finishMs, this, [this] { deleteLater(); });
        Send();
    }
    ~TClosingConnection() override { ::close(Fd); }

private:
    void Send()
    {
        while (!Unsent.isEmpty()) {
            const ssize_t sent = ::send(Fd, Unsent.constData(), size_t(Unsent.size()), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && errno == EAGAIN)
                return;  // Writable stays on
            if (sent <= 0) {
                End();
                return;
            }
            Unsent.remove(0, qsizetype(sent));
        }
        Writable.setEnabled(false);
        ::shutdown(Fd, SHUT_WR);
    }
    void Drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(Fd, buffer, sizeof buffer, 0);
            if (got > 0)
                continue;
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return;
            End();  // the peer has closed too, or the connection failed
            return;
        }
    }
    void End()
    {
        Readable.setEnabled(false);
        Writable.setEnabled(false);
        deleteLater();
    }

    int Fd;
    QByteArray Unsent;
    QSocketNotifier Readable;
    QSocketNotifier Writable;
};

QString OriginOfDescriptor(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return QString();
    quint16 port = 0;
    if (peer.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    else if (peer.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    return TTcpTransport::OriginOf(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)), port);
}

}  // namespace

TTcpTransport::TTcpTransport(TcpFraming framing, TLineDevices& devices, TransportEvents& events, EngineClock& clock,
                             QObject* parent)
    : TTransport(FramingName(framing), parent), Framing(framing), Devices(devices), Events(events), Time(clock),
      Replies(clock, [this](const SentReply& sent) { Transmit(sent); }),
      IdleAlarm(clock.NewAlarm([this] { CloseIdle(); }))
{
    connect(&Devices, &TLineDevices::DeviceGoing, this, [this](const TSlaveDevice* device) { Replies.DropOf(device); });
}

// Nobody hears of the connections that go with the transport.
TTcpTransport::~TTcpTransport()
{
    blockSignals(true);
    Close();
}

QString TTcpTransport::FramingName(TcpFraming framing)
{
    return framing == TcpFraming::ModbusTcp ? QStringLiteral("tcp") : QStringLiteral("rtu-over-tcp");
}

QString TTcpTransport::OriginOf(const QHostAddress& address, quint16 port)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QStringLiteral("%1:%2").arg(QHostAddress(v4).toString()).arg(port);
    QHostAddress plain = address;
    plain.setScopeId(QString());
    return QStringLiteral("[%1]:%2").arg(plain.toString()).arg(port);
}

bool TTcpTransport::Listen(const QHostAddress& host, quint16 port, QString& error)
{
    Close();
    Server = new TListeningSocket([this](int fd) { Accept(fd); }, this);
    if (!Server->listen(host, port)) {
        error = QStringLiteral("cannot listen on %1 %2: %3").arg(Name(), OriginOf(host, port), Server->errorString());
        delete Server;
        Server = nullptr;
        return false;
    }
    SetPortOpen(true);
    return true;
}

QString TTcpTransport::Address() const
{
    return Server ? OriginOf(Server->serverAddress(), Server->serverPort()) : QString();
}

quint16 TTcpTransport::Port() const
{
    return Server ? Server->serverPort() : 0;
}

void TTcpTransport::Close()
{
    std::vector<QString> origins;
    for (const auto& [origin, peer] : Peers)
        origins.push_back(origin);
    for (const QString& origin : origins)
        Drop(origin, QStringLiteral("the listener closed"));
    Replies.Clear();
    IdleAlarm->Cancel();
    if (Server) {
        Server->close();
        delete Server;
        Server = nullptr;
    }
    SetPortOpen(false);
}

QStringList TTcpTransport::ConnectionOrigins() const
{
    std::vector<std::pair<uint64_t, QString>> ordered;
    for (const auto& [origin, peer] : Peers)
        ordered.emplace_back(peer.Order, origin);
    std::sort(ordered.begin(), ordered.end());
    QStringList origins;
    for (const auto& entry : ordered)
        origins.append(entry.second);
    return origins;
}

void TTcpTransport::Accept(int fd)
{
    const QString origin = OriginOfDescriptor(fd);
    if (origin.isEmpty()) {
        ::close(fd);
        return;
    }
    if (int(Peers.size()) >= MaxConnections || Peers.count(origin) > 0) {
        ::close(fd);
        emit ConnectionRefused(origin);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Peer& peer = Peers[origin];
    peer.Fd = fd;
    peer.Order = ++Arrivals;
    peer.LastUs = Time.NowUs();
    peer.Readable = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    peer.Writable = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    peer.Writable->setEnabled(false);
    connect(peer.Readable, &QSocketNotifier::activated, this, [this, origin] { Received(origin); });
    connect(peer.Writable, &QSocketNotifier::activated, this, [this, origin] { Flush(origin); });
    if (IdleUs > 0)
        ArmIdle(Time.NowUs() + IdleUs);
    emit ConnectionOpened(origin);
}

// What has come, in one read unless it fills the buffer; the notifier calls
// again for more. The end of the stream closes the connection once what came
// before it is served.
void TTcpTransport::Received(const QString& origin)
{
    const auto found = Peers.find(origin);
    if (found == Peers.end())
        return;
    Peer& peer = found->second;
    bool ended = false;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::recv(peer.Fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            peer.Inbound.append(buffer, qsizetype(got));
            if (size_t(got) < sizeof buffer || peer.Inbound.size() > 4 * qsizetype(sizeof buffer))
                break;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        ended = got == 0 || errno != EAGAIN;
        break;
    }
    peer.LastUs = Time.NowUs();
    if (Framing == TcpFraming::ModbusTcp)
        ReceiveModbusTcp(origin, peer);
    else
        ReceiveRtu(origin, peer);
    if (ended)
        Drop(origin, ClosedByPeer());
}

// Each frame served may close the connection (its reply not taken), so the
// peer is looked up again after each.
void TTcpTransport::ReceiveModbusTcp(const QString& origin, Peer& first)
{
    Peer* peer = &first;
    for (;;) {
        const MbapRead read = ReadMbap(Bytes(peer->Inbound), size_t(peer->Inbound.size()));
        if (read.Status == MbapStatus::NeedMore)
            return;
        if (read.Status != MbapStatus::Frame) {
            Events.Handled(Handled(origin, peer->Inbound.left(MaxMbapFrame), -1, FrameOutcome::BadHeader));
            Drop(origin, QString::fromLatin1(MbapFaultText(read.Status)));
            return;
        }
        const QByteArray frame = peer->Inbound.left(read.FrameLength);
        peer->Inbound.remove(0, read.FrameLength);
        Events.Accepted();
        Serve(origin, read.TransactionId, read.UnitId, frame, MbapHeaderLength, read.PduLength);
        const auto found = Peers.find(origin);
        if (found == Peers.end())
            return;
        peer = &found->second;
    }
}

// RTU frames carry no length: a served request's layout gives it; a frame of
// a function not served is taken as what has come. A frame that fails the
// CRC goes with everything buffered beside it, as the line's silence would
// end it.
void TTcpTransport::ReceiveRtu(const QString& origin, Peer& first)
{
    Peer* peer = &first;
    const bool more = Devices.MoreFunctions();
    while (peer->Inbound.size() >= 2) {
        const uint8_t* bytes = Bytes(peer->Inbound);
        const uint32_t available = uint32_t(peer->Inbound.size());
        uint32_t whole = RequestLength(bytes, available, more);
        if (whole == 0 && !IsServedFunction(bytes[1], more))
            whole = std::min<uint32_t>(available, MaxRequestFrame);
        bool bad = whole == 0 ? available > uint32_t(MaxRequestFrame) : whole > uint32_t(MaxRequestFrame);
        if (!bad && (whole == 0 || available < whole))
            return;  // the byte count, or the rest, has not come yet
        bad = bad || Crc16(bytes, uint16_t(whole)) != 0;
        if (bad) {
            Events.Handled(Handled(origin, peer->Inbound.left(MaxRequestFrame), 0, FrameOutcome::BadCrc));
            peer->Inbound.clear();
            return;
        }
        const QByteArray frame = peer->Inbound.left(int(whole));
        peer->Inbound.remove(0, int(whole));
        Events.Accepted();
        if (whole < MinDispatchedFrame) {
            Events.Handled(Handled(origin, frame, 0, FrameOutcome::TooShort));
        } else {
            Serve(origin, 0, uint8_t(frame[0]), frame, 1, whole - RtuFrameOverhead);
        }
        const auto found = Peers.find(origin);
        if (found == Peers.end())
            return;
        peer = &found->second;
    }
}

HandledFrame TTcpTransport::Handled(const QString& origin, const QByteArray& bytes, int unitAt, FrameOutcome outcome)
{
    HandledFrame handled;
    handled.Transport = Name();
    handled.Origin = origin;
    handled.ArrivedUs = Time.NowUs();
    handled.Sequence = Events.NextSequence();
    handled.Bytes = bytes;
    if (unitAt >= 0 && bytes.size() > unitAt) {
        handled.Unit = uint8_t(bytes[unitAt]);
        handled.BodyAt = unitAt + 1;
        if (bytes.size() > unitAt + 1)
            handled.Function = uint8_t(bytes[unitAt + 1]);
    }
    handled.Outcome = outcome;
    return handled;
}

void TTcpTransport::Serve(const QString& origin, uint16_t transactionId, uint8_t unit, const QByteArray& frame,
                          int pduAt, uint32_t pduLength)
{
    const bool tcp = Framing == TcpFraming::ModbusTcp;
    uint8_t address = unit;
    if (tcp && (unit == 0 || unit == 0xFF) && Devices.DeviceCount() == 1)
        address = 1;
    const uint16_t room = tcp ? uint16_t(MaxPdu) : uint16_t(MaxRtuReplyPdu);
    LineResult result;
    const TSlaveDevice* device = address == 0xFF ? nullptr : Devices.DeviceAt(address);
    if (address == 0xFF) {
        result.Dispatch.Outcome = FrameOutcome::OtherDevice;
    } else if (device && Replies.WaitingOf(origin, device) >= MaxRepliesWaiting) {
        result.Dispatch.Outcome = FrameOutcome::DeviceBusy;  // not taken: see the bound in RtuTransport.h
    } else {
        LineRequest request;
        request.Transport = Name();
        request.Origin = origin;
        request.Unit = address;
        request.Pdu = Bytes(frame) + pduAt;
        request.Length = pduLength;
        request.ReplyRoom = room;
        request.OnConnection = true;
        Devices.Serve(request, result);
    }
    if (tcp && Devices.GatewayException() && result.Dispatch.Outcome == FrameOutcome::OtherDevice && pduLength > 0) {
        const uint8_t function = uint8_t(frame[pduAt]);
        SendExceptionReply(result.Dispatch, function & 0x7F, ExGatewayTargetFailed);
        result.Dispatch.Outcome = FrameOutcome::Exception;
        result.Dispatch.ExceptionCode = ExGatewayTargetFailed;
    }
    HandledFrame handled = Handled(origin, frame, pduAt - 1, result.Dispatch.Outcome);
    handled.ExceptionCode = result.Dispatch.ExceptionCode;
    handled.Injected = result.Injected;
    handled.ServedBy = result.ServedBy;
    const uint64_t sequence = handled.Sequence;
    const InjectedFaults injected = result.Injected;
    const bool closesFirst = injected.Close && injected.CloseAt == CloseWhen::BeforeReply;
    if (!result.Replies() || closesFirst) {
        Events.Handled(handled);
        if (injected.Close)
            QueueClose(origin, sequence, result.Device, injected);
        Devices.Taken(result);
        return;
    }
    const uint16_t pduOut = std::min<uint16_t>(result.Dispatch.ReplyLength, room);
    uint8_t made[MaxMbapFrame];
    const uint32_t madeLength = tcp ? PutMbapFrame(made, transactionId, unit, result.Dispatch.Reply, pduOut)
                                    : PutRtuFrame(made, unit, result.Dispatch.Reply, pduOut);
    QByteArray bytes(reinterpret_cast<const char*>(made), int(madeLength));
    // Only a device's reply carries faults; a gateway's exception has none.
    if (injected.Corrupt) {
        const FaultInjector& faults = result.Device->Injector();
        auto* reply = reinterpret_cast<uint8_t*>(bytes.data());
        bytes.truncate(int(tcp ? faults.CorruptMbap(reply, uint32_t(bytes.size()))
                               : faults.Corrupt(reply, uint32_t(bytes.size()))));
    }
    const std::optional<uint64_t> waiting = Replies.LastDue(origin, result.Device);
    // A reply nothing holds back goes out before its events are made, as
    // on the line; one that cannot be written ends its connection after them.
    const bool atOnce = !injected.Any() && !waiting;
    const auto peer = Peers.find(origin);
    const bool failed = atOnce && peer != Peers.end() && !Write(peer->second, bytes.constData(), bytes.size());
    Events.Handled(handled);
    uint64_t dueUs = Time.NowUs() + uint64_t(injected.DelayMs) * 1000;
    if (waiting)
        dueUs = std::max(dueUs, *waiting);
    const auto part = [&](QByteArray partBytes, int number, int parts) {
        SentReply sent;
        if (tcp) {
            sent.Bytes = std::move(partBytes);
            sent.Whole = bytes;
            sent.Unit = bytes.size() > MbapHeaderLength - 1 ? uint8_t(bytes[MbapHeaderLength - 1]) : unit;
            sent.Function = pduOut > 0 ? result.Dispatch.Reply[0] : -1;
            sent.BodyAt = MbapHeaderLength;
        } else {
            sent = RtuReplySent(std::move(partBytes), bytes);
        }
        sent.Transport = Name();
        sent.Origin = origin;
        sent.MadeLength = madeLength;
        sent.Sequence = sequence;
        sent.Part = number;
        sent.Parts = parts;
        sent.Injected = injected;
        return sent;
    };
    if (atOnce) {
        Devices.Taken(result);
        if (failed) {
            Drop(origin, ClosedByPeer());
            return;
        }
        if (peer != Peers.end())
            Events.Sent(part(bytes, 1, 1));
        if (peer != Peers.end() && peer->second.Unsent.size() > MaxUnsentBytes)
            Drop(origin, QStringLiteral("its replies not taken"));
        return;
    }
    Replies.QueueReply(dueUs, result.Device, bytes, injected.Split, part);
    Devices.Taken(result);  // after the reply is made: its faults are done with
    Replies.SendDue();
}

void TTcpTransport::SetIdleTimeoutMs(uint32_t ms)
{
    IdleUs = uint64_t(ms) * 1000;
    IdleAlarm->Cancel();
    if (IdleUs > 0 && !Peers.empty())
        ArmIdle(Time.NowUs());  // looks at every connection at once
}

void TTcpTransport::ArmIdle(uint64_t dueUs)
{
    if (!IdleAlarm->Armed())
        IdleAlarm->CallAt(dueUs);
}

void TTcpTransport::CloseIdle()
{
    if (IdleUs == 0)
        return;
    const uint64_t nowUs = Time.NowUs();
    std::vector<QString> idle;
    std::optional<uint64_t> next;
    for (const auto& [origin, peer] : Peers) {
        const uint64_t dueUs = peer.LastUs + IdleUs;
        if (dueUs <= nowUs)
            idle.push_back(origin);
        else
            next = std::min(next.value_or(dueUs), dueUs);
    }
    for (const QString& origin : idle)
        Finish(origin, QStringLiteral("idle for %1 ms").arg(IdleUs / 1000));
    if (next)
        IdleAlarm->CallAt(*next);
}

// The connection-closed fault in the reply's place: when the reply would
// have gone, after its delay and the device's replies before it.
void TTcpTransport::QueueClose(const QString& origin, uint64_t sequence, const TSlaveDevice* device,
                               const InjectedFaults& injected)
{
    uint64_t dueUs = Time.NowUs() + uint64_t(injected.DelayMs) * 1000;
    if (const std::optional<uint64_t> waiting = Replies.LastDue(origin, device))
        dueUs = std::max(dueUs, *waiting);
    SentReply closing;
    closing.Transport = Name();
    closing.Origin = origin;
    closing.Sequence = sequence;
    closing.Injected = injected;
    Replies.Queue({dueUs, device, true, closing});
    Replies.SendDue();
}

// A reply to a connection that has gone goes nowhere and is not told. The
// last part of a reply that the connection-closed fault struck closes the
// connection behind it; without bytes, it stands for the reply not sent.
void TTcpTransport::Transmit(const SentReply& sent)
{
    const auto found = Peers.find(sent.Origin);
    if (found == Peers.end())
        return;
    Peer& peer = found->second;
    bool failed = false;
    if (!sent.Bytes.isEmpty()) {
        failed = !Write(peer, sent.Bytes.constData(), sent.Bytes.size());
        Events.Sent(sent);
    }
    if (failed) {
        Drop(sent.Origin, ClosedByPeer());
        return;
    }
    if (sent.Injected.Close && sent.Part == sent.Parts) {
        Finish(sent.Origin, sent.Injected.CloseAt == CloseWhen::BeforeReply
                                ? QStringLiteral("injected, before the reply")
                                : QStringLiteral("injected, after the reply"));
        return;
    }
    if (peer.Unsent.size() > MaxUnsentBytes)
        Drop(sent.Origin, QStringLiteral("its replies not taken"));
}

// Straight to the system unless bytes wait before these; what it does not
// take waits in Unsent. False when the connection has failed.
bool TTcpTransport::Write(Peer& peer, const char* bytes, qsizetype count)
{
    peer.LastUs = Time.NowUs();
    while (peer.Unsent.isEmpty() && count > 0) {
        const ssize_t done = ::send(peer.Fd, bytes, size_t(count), MSG_NOSIGNAL);
        if (done > 0) {
            bytes += done;
            count -= done;
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else if (done < 0 && errno == EAGAIN) {
            break;
        } else {
            return false;
        }
    }
    if (count > 0) {
        peer.Unsent.append(bytes, count);
        peer.Writable->setEnabled(true);
    }
    return true;
}

// The bytes the system did not take at once, as it takes more.
void TTcpTransport::Flush(const QString& origin)
{
    const auto found = Peers.find(origin);
    if (found == Peers.end())
        return;
    Peer& peer = found->second;
    while (!peer.Unsent.isEmpty()) {
        const ssize_t done = ::send(peer.Fd, peer.Unsent.constData(), size_t(peer.Unsent.size()), MSG_NOSIGNAL);
        if (done > 0) {
            peer.Unsent.remove(0, qsizetype(done));
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else if (done < 0 && errno == EAGAIN) {
            return;
        } else {
            Drop(origin, ClosedByPeer());
            return;
        }
    }
    peer.Writable->setEnabled(false);
}

// Closed as a device closes it: what was written goes out first, the peer
// sees the stream end; a peer that takes none of it is cut off after
// FinishMs.
void TTcpTransport::Finish(const QString& origin, const QString& reason)
{
    std::optional<Peer> peer = Take(origin);
    if (!peer)
        return;
    new TClosingConnection(peer->Fd, peer->Unsent, FinishMs, this);
    emit ConnectionClosed(origin, reason);
}

void TTcpTransport::Drop(const QString& origin, const QString& reason)
{
    std::optional<Peer> peer = Take(origin);
    if (!peer)
        return;
    ::close(peer->Fd);
    emit ConnectionClosed(origin, reason);
}

// The connection leaves the list, its descriptor still open; its notifiers go
// once the call that may come from one of them is done.
std::optional<TTcpTransport::Peer> TTcpTransport::Take(const QString& origin)
{
    const auto found = Peers.find(origin);
    if (found == Peers.end())
        return std::nullopt;
    Peer peer = std::move(found->second);
    Peers.erase(found);
    for (QSocketNotifier* notifier : {peer.Readable, peer.Writable}) {
        notifier->setEnabled(false);
        notifier->disconnect(this);
        notifier->deleteLater();
    }
    return peer;
}
