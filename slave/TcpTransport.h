#pragma once
// TTcpTransport: one TCP listener as a transport of a line's devices. It
// speaks Modbus TCP (each request behind its MBAP header, the transaction id
// and the unit id echoed in the reply) or RTU over TCP (the RTU frames of
// the serial line, address and CRC, through a stream), and serves the same
// devices from the same tables as every other transport. Each connection is
// an origin ("127.0.0.1:40112", "[::1]:40112"): a reply goes back on the
// connection its request came on, and one connection's waiting replies hold
// back none of another's.
//
// Modbus TCP, unit ids: a unit id picks the device as an RTU address does.
// With one device on the line, unit ids 0 and 255 (what a master sends when
// it names no device) go to address 1; with more, 0 is a broadcast and 255
// names no device, as on the line. Such a request for no device is ignored,
// or answered with exception 0B when the line's GatewayException is on.
//
// What ends a connection, and only that one: on Modbus TCP a header that is
// no Modbus (protocol id not 0, a length below 2 or over 254), as the stream
// has then lost its framing; on either kind a peer whose replies not yet
// taken pass MaxUnsentBytes (a client that never reads holds up no other).
// On RTU over TCP a frame that fails the CRC is dropped with the bytes
// buffered beside it, as the line drops it, and the connection goes on.
// At most MaxConnections at once (DefaultMaxConnections unless set): one
// more is closed at once and said with ConnectionRefused. With an idle
// timeout set, a connection on which nothing came or went for that long is
// closed, on the transport's clock.
//
// Faults: no reply, delay, exception and split act as on the line (a split
// reply leaves as two writes, its gap between them, with Nagle's delay off
// so each is its own segment); a corruption damages the RTU frame of RTU
// over TCP as on the line, and the MBAP header of a Modbus TCP reply
// (FaultInjector::CorruptMbap: a wrong length, a wrong transaction id,
// another unit id; a reply cut short loses its last bytes). The connection
// closed, a fault of connections only, ends the request's connection in its
// reply's place or behind it (FaultInjection.h), as a device closes it:
// what was written goes out first.
//
// Everything runs on the thread the transport lives in; Qt's event loop
// brings the connections' bytes. QTcpServer takes the connections; each is
// then read and written on plain calls with a notifier of its own, so that
// a request costs one read and its reply one write (Qt's socket class
// switches its notifiers on and off around each, which wakes the loop
// twice); a reply the system does not take at once waits in the
// connection's Unsent, written as the system takes more.

#include "framework/EngineClock.h"
#include "slave/LineDevices.h"
#include "slave/Transport.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTcpServer;

enum class TcpFraming {
    ModbusTcp,   // "tcp"
    RtuOverTcp,  // "rtu-over-tcp"
};

class TTcpTransport final : public TTransport {
    Q_OBJECT
public:
    static constexpr int DefaultMaxConnections = 32;
    // Of one device to one connection, as on the line (RtuTransport.h).
    static constexpr int MaxRepliesWaiting = 2;
    // Bytes of replies a peer has not taken yet: 64 KiB beyond what the
    // system's socket buffers hold, some 250 of the longest replies.
    static constexpr qint64 MaxUnsentBytes = 64 * 1024;
    // How long a connection the slave closes has to take what was written.
    static constexpr int FinishMs = 1000;

    // All three outlive the transport.
    TTcpTransport(TcpFraming framing, TLineDevices& devices, TransportEvents& events, EngineClock& clock,
                  QObject* parent = nullptr);
    ~TTcpTransport() override;

    // "tcp" or "rtu-over-tcp".
    static QString FramingName(TcpFraming framing);

    // Starts listening; false with the reason, naming the address, in error.
    bool Listen(const QHostAddress& host, quint16 port, QString& error);
    // "127.0.0.1:1502", "[::1]:1502": the address listened on (the port the
    // system chose when 0 was asked for).
    QString Address() const;
    quint16 Port() const;
    // Closes every connection and stops listening.
    void Close();

    void SetMaxConnections(int count) { MaxConnections = count < 1 ? 1 : count; }
    // Closes a connection idle for ms (nothing received, no reply sent); 0,
    // as at start, never.
    void SetIdleTimeoutMs(uint32_t ms);
    uint32_t IdleTimeoutMs() const { return uint32_t(IdleUs / 1000); }
    int Connections() const { return int(Peers.size()); }
    // The connections' origins, in the order they came.
    QStringList ConnectionOrigins() const;

    int RepliesWaiting() const override { return Replies.Count(); }

    // How an origin is written: the address, in brackets for IPv6, and the port.
    static QString OriginOf(const QHostAddress& address, quint16 port);
    static QString ClosedByPeer() { return QStringLiteral("closed by the peer"); }

signals:
    void ConnectionOpened(const QString& origin);
    // Closed by the peer (the reason ClosedByPeer()), or by the transport
    // with the reason.
    void ConnectionClosed(const QString& origin, const QString& reason);
    void ConnectionRefused(const QString& origin);

private:
    struct Peer {
        int Fd = -1;
        QSocketNotifier* Readable = nullptr;
        QSocketNotifier* Writable = nullptr;  // on while Unsent holds bytes
        QByteArray Inbound;                   // bytes received and not yet framed
        QByteArray Unsent;                    // replies the system has not taken yet
        uint64_t Order = 0;
        uint64_t LastUs = 0;  // when something last came or went
    };

    void Accept(int fd);
    void Received(const QString& origin);
    void Flush(const QString& origin);
    bool Write(Peer& peer, const char* bytes, qsizetype count);
    std::optional<Peer> Take(const QString& origin);
    void ReceiveModbusTcp(const QString& origin, Peer& peer);
    void ReceiveRtu(const QString& origin, Peer& peer);
    void Serve(const QString& origin, uint16_t transactionId, uint8_t unit, const QByteArray& frame, int pduAt,
               uint32_t pduLength);
    void Drop(const QString& origin, const QString& reason);
    void Finish(const QString& origin, const QString& reason);
    void QueueClose(const QString& origin, uint64_t sequence, const TSlaveDevice* device, const InjectedFaults& injected);
    void Transmit(const SentReply& sent);
    // Arms the idle alarm unless it is armed already: a connection's
    // deadline only moves later, so an earlier alarm looks again.
    void ArmIdle(uint64_t dueUs);
    void CloseIdle();
    // The event of what came in on a connection, numbered.
    HandledFrame Handled(const QString& origin, const QByteArray& bytes, int unitAt, FrameOutcome outcome);

    TcpFraming Framing;
    TLineDevices& Devices;
    TransportEvents& Events;
    EngineClock& Time;
    ReplyQueue Replies;
    QTcpServer* Server = nullptr;
    std::map<QString, Peer> Peers;
    uint64_t Arrivals = 0;
    int MaxConnections = DefaultMaxConnections;
    uint64_t IdleUs = 0;
    std::unique_ptr<ClockAlarm> IdleAlarm;
};
