// The TCP listeners on real sockets of this host: Modbus TCP and RTU over TCP
// serve the devices of a bus, each reply back on its own connection; a bad
// header closes its connection and no other; connections past the limit are
// refused; a peer that never reads is closed. The bus's clock moves by hand
// (replies without a delay leave at once); the sockets run on Qt's loop.
#include "modbus/FrameSummary.h"
#include "slave/SlaveBus.h"
#include "slave/TcpTransport.h"
#include "support/FrameHelpers.h"
#include "support/SmallWindowPeer.h"
#include "support/ManualClock.h"
#include "support/TwoDeviceBus.h"
#include "support/WaitUntil.h"

#include <QTcpSocket>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Pairs each listener with the bus it serves and records what the bus reports, so that a test can
// compare the bytes a client reads with the outcome the bus gave the request.
class TcpListeners : public ::testing::Test {
protected:
    TcpListeners()
    {
        LoadTwoDevices(Bus);
        // Seen takes the frames in the order the bus handled them, whichever way they came: those
        // a test hands straight to the bus land here too.
        QObject::connect(&Bus, &TSlaveBus::FrameHandled, &Bus,
                         [this](const HandledFrame& frame) { Seen.push_back(frame); });
        QObject::connect(&Bus, &TSlaveBus::ReplySent, &Bus, [this](const SentReply& sent) { Went.push_back(sent); });
    }

    // Port 0 has the system pick a free port, so no fixed one can be taken already; clients ask
    // Port() for it. The reference stays good when another listener is added, because the vector
    // holds pointers.
    TTcpTransport& Listen(TcpFraming framing)
    {
        Listeners.push_back(std::make_unique<TTcpTransport>(framing, Bus.Devices(), Bus.Events(), Clock));
        QString error;
        EXPECT_TRUE(Listeners.back()->Listen(QHostAddress::LocalHost, 0, error)) << error.toStdString();
        return *Listeners.back();
    }

    // A client connected and taken by the listener.
    std::unique_ptr<QTcpSocket> Connect(TTcpTransport& listener)
    {
        // The client can be connected while the listener has not accepted it yet, so the count is
        // awaited as well. It must reach exactly before + 1: no other connection may open or close
        // meanwhile.
        const int before = listener.Connections();
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, listener.Port());
        EXPECT_TRUE(WaitUntil([&] { return client->state() == QAbstractSocket::ConnectedState; }));
        EXPECT_TRUE(WaitUntil([&] { return listener.Connections() == before + 1; }));
        return client;
    }

    // The bytes of one reply of `length` bytes, or what came within the time.
    static QByteArray Answer(QTcpSocket& client, const QByteArray& request, int length)
    {
        // The wait's result is not checked: a missing or short reply shows as a difference in the
        // caller's comparison. Bytes beyond `length` stay in the socket and would be the start of
        // the next answer.
        client.write(request);
        client.flush();
        WaitUntil([&] { return client.bytesAvailable() >= length; }, 2000);
        return client.read(length);
    }

    // The order of the members matters: the bus is built on the clock, and the listeners, which
    // refer to both, are destroyed before either.
    ManualClock Clock;
    TSlaveBus Bus{Clock};
    std::vector<std::unique_ptr<TTcpTransport>> Listeners;
    std::vector<HandledFrame> Seen;
    std::vector<SentReply> Went;
};

TEST_F(TcpListeners, ModbusTcpRoutesByUnitIdAndEchoesTransactionAndUnit)
{
    // In these frames the fifth and sixth bytes count what follows them. A read of one register is
    // answered with 00 05 (unit, function, byte count, two data bytes), so the whole reply is 6 +
    // 5 = 11 bytes, the length given to Answer.
    TTcpTransport& tcp = Listen(TcpFraming::ModbusTcp);
    auto client = Connect(tcp);
    // Device 17's holding register 10 holds 1234 (04 D2).
    EXPECT_EQ(Spaced(Answer(*client, Hex("12 34 00 00 00 06 11 03 00 0A 00 01"), 11)),
              Spaced(Hex("12 34 00 00 00 05 11 03 02 04 D2")));
    // Device 30 also answers at 31: the unit id sent comes back.
    EXPECT_EQ(Spaced(Answer(*client, Hex("00 07 00 00 00 06 1F 06 00 00 00 2A"), 12)),
              Spaced(Hex("00 07 00 00 00 06 1F 06 00 00 00 2A")));
    // The write was sent to unit 31 (1F) and is found in the device looked up at 30: both
    // addresses share one bank.
    EXPECT_EQ(Bus.DeviceAt(30)->Bank().HoldingRegs[0], 42);
    // No device at 99: ignored as on the line, and the connection goes on;
    // the first reply is the next request's.
    EXPECT_EQ(Spaced(Answer(*client, Hex("00 08 00 00 00 06 63 03 00 00 00 01 00 09 00 00 00 06 11 03 00 0A 00 01"), 11)),
              Spaced(Hex("00 09 00 00 00 05 11 03 02 04 D2")));

    // All four requests are reported, the one for unit 99 as Seen[2], but only three replies are,
    // as the size of Went shows below.
    ASSERT_EQ(Seen.size(), 4u);
    EXPECT_EQ(Seen[2].Outcome, FrameOutcome::OtherDevice);
    for (const HandledFrame& frame : Seen) {
        EXPECT_EQ(frame.Transport.toStdString(), "tcp");
        // The origin is the peer as the listener sees it, which is the client's own local address
        // and port.
        EXPECT_EQ(frame.Origin, TTcpTransport::OriginOf(client->localAddress(), client->localPort()));
    }
    EXPECT_EQ(Seen[0].Unit, 17);
    EXPECT_EQ(Seen[0].Function, 3);
    // The monitor's JSON names the transport and the peer after "dir".
    const std::string peer = Seen[0].Origin.toStdString();
    // Only this run of keys is compared, with its order and spacing; what stands before and after
    // it is left open.
    EXPECT_NE(RequestJson("T", Seen[0])
                  .toStdString()
                  .find("\"dir\": \"rx\", \"transport\": \"tcp\", \"peer\": \"" + peer +
                        "\", \"device\": 17, \"function\": 3"),
              std::string::npos);
    EXPECT_NE(ReplyJson("T", Went[0])
                  .toStdString()
                  .find("\"dir\": \"tx\", \"transport\": \"tcp\", \"peer\": \"" + peer +
                        "\", \"device\": 17, \"function\": 3"),
              std::string::npos);
    EXPECT_EQ(PeerPrefix(Seen[0].Transport, Seen[0].Origin).toStdString(), "tcp " + peer + ": ");
    ASSERT_EQ(Went.size(), 3u);
    EXPECT_EQ(Went[0].Unit, 17);
    EXPECT_EQ(Went[0].Function, 3);
}

TEST_F(TcpListeners, AGatewayAnswersAUnitIdOfNoDeviceWithException0B)
{
    TTcpTransport& tcp = Listen(TcpFraming::ModbusTcp);
    // With this on, the request that went unanswered in the test above gets a reply: function 03
    // with its top bit set is 83, followed by code 0B. Three bytes after the length make 9 in all.
    Bus.Devices().SetGatewayException(true);
    auto client = Connect(tcp);
    EXPECT_EQ(Spaced(Answer(*client, Hex("00 08 00 00 00 06 63 03 00 00 00 01"), 9)),
              Spaced(Hex("00 08 00 00 00 03 63 83 0B")));
    EXPECT_EQ(Spaced(Answer(*client, Hex("00 09 00 00 00 06 11 03 00 0A 00 01"), 11)),
              Spaced(Hex("00 09 00 00 00 05 11 03 02 04 D2")));
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].Outcome, FrameOutcome::Exception);
    EXPECT_EQ(Seen[0].ExceptionCode, 0x0B);
}

TEST_F(TcpListeners, UnitIdsZeroAnd255GoToAddressOneOnALineOfOneDevice)
{
    // The fixture's bus has two devices, so this test needs a bus of its own. Seen and Went record
    // nothing of it.
    TSlaveBus single{Clock};  // one device, at address 1
    TTcpTransport tcp(TcpFraming::ModbusTcp, single.Devices(), single.Events(), Clock);
    QString error;
    ASSERT_TRUE(tcp.Listen(QHostAddress::LocalHost, 0, error));
    auto client = Connect(tcp);
    // On a serial line address 0 is a broadcast and gets no reply; here the write is answered,
    // with the 0 echoed.
    EXPECT_EQ(Spaced(Answer(*client, Hex("00 01 00 00 00 06 00 06 00 05 00 09"), 12)),
              Spaced(Hex("00 01 00 00 00 06 00 06 00 05 00 09")));
    // Reads the 9 just written through unit 0 back through unit 255, which shows that both reach
    // the same device.
    EXPECT_EQ(Spaced(Answer(*client, Hex("00 02 00 00 00 06 FF 03 00 05 00 01"), 11)),
              Spaced(Hex("00 02 00 00 00 05 FF 03 02 00 09")));
}

TEST_F(TcpListeners, RtuOverTcpAnswersFramesWithTheirCrcAndDropsADamagedOne)
{
    TTcpTransport& rtu = Listen(TcpFraming::RtuOverTcp);
    auto client = Connect(rtu);
    // Six bytes and a CRC of two make eight, so index 7 is the CRC's last byte; one flipped bit is
    // enough to spoil it.
    QByteArray damaged = WithCrc("11 03 00 0A 00 01");
    damaged[7] = char(damaged[7] ^ 0x01);
    client->write(damaged);
    // The damaged frame must be handled by itself: sent right behind it, the good request could
    // arrive in the same read.
    ASSERT_TRUE(WaitUntil([&] { return !Seen.empty(); }));
    // Had the damaged frame been answered, its reply would be read here in place of this one.
    EXPECT_EQ(Spaced(Answer(*client, WithCrc("11 03 00 0A 00 01"), 7)), Spaced(WithCrc("11 03 02 04 D2")));
    // Two requests in one segment: two replies.
    EXPECT_EQ(Spaced(Answer(*client, WithCrc("11 03 00 0A 00 01") + WithCrc("1F 03 00 00 00 01"), 14)),
              Spaced(WithCrc("11 03 02 04 D2") + WithCrc("1F 03 02 00 00")));
    ASSERT_GE(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Outcome, FrameOutcome::BadCrc);
    EXPECT_EQ(Seen[0].Transport.toStdString(), "rtu-over-tcp");
    // Unlike a bad Modbus TCP header, a bad CRC leaves the connection open.
    EXPECT_EQ(client->state(), QAbstractSocket::ConnectedState);
}

TEST_F(TcpListeners, ABadHeaderClosesItsConnectionAndNoOther)
{
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The protocol id must be 0, and the length must cover at least unit and function (2) and at
    // most 254. In the text, the "T " of GET falls on the protocol id. The case of 255 sends only
    // two of the bytes it announces, so the header has to be refused without waiting for the rest.
    const Case cases[] = {
        {"protocol id 1", Hex("00 01 00 01 00 06 11 03 00 0A 00 01")},
        {"length 1", Hex("00 01 00 00 00 01 11")},
        {"length 255", Hex("00 01 00 00 00 FF 11 10")},
        {"text", QByteArray("GET / HTTP/1.0\r\n\r\n")},
    };
    TTcpTransport& tcp = Listen(TcpFraming::ModbusTcp);
    auto other = Connect(tcp);
    for (const Case& c : cases) {
        auto bad = Connect(tcp);
        bad->write(c.bytes);
        EXPECT_TRUE(WaitUntil([&] { return bad->state() == QAbstractSocket::UnconnectedState; })) << c.name;
        // Checked before the other client asks again, as its request would then be the last one in
        // Seen.
        EXPECT_EQ(Seen.back().Outcome, FrameOutcome::BadHeader) << c.name;
        EXPECT_EQ(Spaced(Answer(*other, Hex("00 05 00 00 00 06 11 03 00 0A 00 01"), 11)),
                  Spaced(Hex("00 05 00 00 00 05 11 03 02 04 D2")))
            << c.name;
    }
    // Only `other` is left; the four bad connections are no longer counted.
    EXPECT_EQ(tcp.Connections(), 1);
}

TEST_F(TcpListeners, ConnectionsPastTheLimitAreRefusedAndTheServedOnesGoOn)
{
    TTcpTransport& tcp = Listen(TcpFraming::ModbusTcp);
    tcp.SetMaxConnections(3);
    QStringList refused;
    // The context of the connection below. Declared after the list the lambda fills, it is
    // destroyed first and cuts the connection, while the listener lives on in the fixture.
    QObject listening;
    QObject::connect(&tcp, &TTcpTransport::ConnectionRefused, &listening,
                     [&](const QString& origin) { refused.append(origin); });
    std::vector<std::unique_ptr<QTcpSocket>> served;
    for (int n = 0; n < 3; ++n)
        served.push_back(Connect(tcp));
    std::vector<std::unique_ptr<QTcpSocket>> extra;
    for (int n = 0; n < 2; ++n) {
        // Not made with Connect(), which waits for the listener's count to rise; for a refused
        // client it never does.
        extra.push_back(std::make_unique<QTcpSocket>());
        extra.back()->connectToHost(QHostAddress::LocalHost, tcp.Port());
    }
    EXPECT_TRUE(WaitUntil([&] { return refused.size() == 2; }));
    for (auto& client : extra)
        EXPECT_TRUE(WaitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(tcp.Connections(), 3);
    EXPECT_EQ(tcp.ConnectionOrigins().size(), 3);
    for (auto& client : served)
        EXPECT_EQ(Spaced(Answer(*client, Hex("00 05 00 00 00 06 11 03 00 0A 00 01"), 11)),
                  Spaced(Hex("00 05 00 00 00 05 11 03 02 04 D2")));
}

TEST_F(TcpListeners, ASplitReplyLeavesInTwoPartsWithItsGap)
{
    TTcpTransport& tcp = Listen(TcpFraming::ModbusTcp);
    auto client = Connect(tcp);
    FaultSettings settings;
    settings.Split.On = true;
    settings.SplitGapMs = 40;
    // The first part is the reply's first 4 bytes, the second the 7 that remain of its 11.
    settings.SplitAt = 4;
    Bus.DeviceAt(17)->SetFaults(settings, 0);
    client->write(Hex("00 05 00 00 00 06 11 03 00 0A 00 01"));
    ASSERT_TRUE(WaitUntil([&] { return client->bytesAvailable() >= 4; }));
    // The bus's clock has not moved since the request, so exactly the first part may be there.
    EXPECT_EQ(Spaced(client->readAll()), "00 05 00 00");
    Clock.AdvanceMs(40);
    ASSERT_TRUE(WaitUntil([&] { return client->bytesAvailable() >= 7; }));
    EXPECT_EQ(Spaced(client->readAll()), "00 05 11 03 02 04 D2");
}

// The connection-closed fault: before the reply (the request carried out,
// nothing sent, after the delay), or behind the reply's last byte (a split
// one's second part); every Nth counts the requests of connections only.
TEST_F(TcpListeners, TheConnectionClosedFaultEndsTheConnectionBeforeOrAfterTheReply)
{
    struct Case {
        const char* name;
        CloseWhen when;
        bool split;
        int delayMs;
        const char* received;  // what the client reads before the stream ends
        const char* reason;
    };
    const Case cases[] = {
        {"before", CloseWhen::BeforeReply, false, 0, "", "injected, before the reply"},
        {"before, delayed", CloseWhen::BeforeReply, false, 30, "", "injected, before the reply"},
        {"after", CloseWhen::AfterReply, false, 0, "00 05 00 00 00 06 11 06 00 0A 00 07", "injected, after the reply"},
        {"after a split", CloseWhen::AfterReply, true, 0, "00 05 00 00 00 06 11 06 00 0A 00 07",
         "injected, after the reply"},
    };
    TTcpTransport& tcp = Listen(TcpFraming::ModbusTcp);
    QStringList closed;
    QObject listening;
    QObject::connect(&tcp, &TTcpTransport::ConnectionClosed, &listening,
                     [&](const QString&, const QString& reason) { closed.append(reason); });
    // Stays open through all the cases, to show that the fault ends only the connection whose
    // request met it.
    auto other = Connect(tcp);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultSettings settings;
        settings.Close.On = true;
        settings.CloseAt = c.when;
        settings.Split.On = c.split;
        settings.SplitGapMs = 20;
        // The delay is on only where a case gives one. The gap of 20 ms is set for all, but
        // matters only with a split.
        settings.Delay.On = c.delayMs > 0;
        settings.DelayMs = c.delayMs;
        Bus.DeviceAt(17)->SetFaults(settings, 0);
        // Back to 0, so that the 7 awaited below comes from this case's request and not from the
        // one before.
        Bus.DeviceAt(17)->Bank().HoldingRegs[10] = 0;
        closed.clear();
        auto client = Connect(tcp);
        client->write(Hex("00 05 00 00 00 06 11 06 00 0A 00 07"));
        // Waits on the register and not on the socket, because a close before the reply sends the
        // client no byte to wait for.
        ASSERT_TRUE(WaitUntil([&] { return !Seen.empty() && Bus.DeviceAt(17)->Bank().HoldingRegs[10] == 7; }));
        if (c.delayMs > 0 || c.split) {
            // A condition that is never true lets Qt's loop run for 50 ms of real time. The manual
            // clock stands still, so neither the delayed close nor the second part is due yet.
            WaitUntil([] { return false; }, 50);
            EXPECT_EQ(client->state(), QAbstractSocket::ConnectedState) << "closed before its time";
            // Moves to the moment that is due: max(30, 20) = 30 ms for the delayed case, max(0,
            // 20) = 20 ms for the split one.
            Clock.AdvanceMs(uint32_t(std::max(c.delayMs, 20)));
        }
        EXPECT_TRUE(WaitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
        // What arrived before the close can still be read from the socket afterwards, so this is
        // the whole stream.
        EXPECT_EQ(Spaced(client->readAll()), Spaced(Hex(c.received)));
        ASSERT_EQ(closed.size(), 1);
        EXPECT_EQ(closed[0].toStdString(), c.reason);
        EXPECT_TRUE(Seen.back().Injected.Close);
        // With the close before the reply the outcome is NotAnswered, although the register was
        // written.
        EXPECT_EQ(Seen.back().Outcome,
                  c.when == CloseWhen::BeforeReply ? FrameOutcome::NotAnswered : FrameOutcome::Answered);
        EXPECT_EQ(tcp.Connections(), 1);
        // The fault belongs to the device and not to a connection: left on, it would close `other`
        // at its next request.
        Bus.DeviceAt(17)->SetFaults(FaultSettings(), 0);
        // The 00 07 read back is this case's write, carried out even where the client got no
        // reply.
        EXPECT_EQ(Spaced(Answer(*other, Hex("00 06 00 00 00 06 11 03 00 0A 00 01"), 11)),
                  Spaced(Hex("00 06 00 00 00 05 11 03 02 00 07")));
    }
}

// Modbus TCP has no CRC: a corruption damages the header; RTU over TCP's
// reply is damaged as on the line.
TEST_F(TcpListeners, ACorruptReplyDamagesTheMbapHeaderOrTheRtuFrame)
{
    struct Case {
        Corruption how;
        TcpFraming framing;
        const char* reply;
    };
    // What each kind does to the Modbus TCP reply: BadCrc raises the length from 5 to 6,
    // announcing a byte that is not sent; ChangedByte turns transaction 12 34 into 12 35;
    // OtherDevice makes unit 11 a 12; CutShort drops the last byte while the length still says 5.
    const Case cases[] = {
        {Corruption::BadCrc, TcpFraming::ModbusTcp, "12 34 00 00 00 06 11 03 02 04 D2"},
        {Corruption::ChangedByte, TcpFraming::ModbusTcp, "12 35 00 00 00 05 11 03 02 04 D2"},
        {Corruption::OtherDevice, TcpFraming::ModbusTcp, "12 34 00 00 00 05 12 03 02 04 D2"},
        {Corruption::CutShort, TcpFraming::ModbusTcp, "12 34 00 00 00 05 11 03 02 04"},
        {Corruption::BadCrc, TcpFraming::RtuOverTcp, "11 03 02 04 D2 04 40"},  // its CRC FB 1A changed
    };
    TTcpTransport& tcp = Listen(TcpFraming::ModbusTcp);
    TTcpTransport& rtu = Listen(TcpFraming::RtuOverTcp);
    // Keeps the clients open until the test ends. One closing between two cases could lower the
    // listener's count while Connect() waits for it to rise.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (const Case& c : cases) {
        SCOPED_TRACE(Spaced(Hex(c.reply)));
        FaultSettings settings;
        settings.Corrupt.On = true;
        settings.CorruptHow = c.how;
        Bus.DeviceAt(17)->SetFaults(settings, 0);
        const bool mbap = c.framing == TcpFraming::ModbusTcp;
        clients.push_back(Connect(mbap ? tcp : rtu));
        QTcpSocket* client = clients.back().get();
        const QByteArray request = mbap ? Hex("12 34 00 00 00 06 11 03 00 0A 00 01") : WithCrc("11 03 00 0A 00 01");
        const QByteArray expected = Hex(c.reply);
        client->write(request);
        WaitUntil([&] { return client->bytesAvailable() >= expected.size(); });
        // A little longer than needed for the expected bytes, so that any surplus would arrive too
        // and fail the comparison.
        WaitUntil([] { return false; }, 20);
        EXPECT_EQ(Spaced(client->readAll()), Spaced(expected));
        // The bus reports the damaged bytes, as they went out, and not the reply they were made
        // from.
        EXPECT_EQ(Went.back().Bytes, expected);
    }
}

TEST_F(TcpListeners, TheConnectionClosedFaultCountsOnlyRequestsOfConnections)
{
    FaultSettings settings;
    // On, for every 2nd request. CloseAt keeps its default, which the text checked at the end
    // shows to be after the reply.
    settings.Close = {true, FaultRule::Rate::EveryNth, 2, 50, {}};
    Bus.DeviceAt(17)->SetFaults(settings, 0);
    // The serial line answers on, and its requests do not count.
    for (int n = 0; n < 3; ++n) {
        const QByteArray frame = WithCrc("11 03 00 0A 00 01");
        // Handed straight to the bus, with no connection involved. If these three counted, the
        // second would be marked as injected, and the first request over TCP would be the fourth
        // and lose its connection.
        Bus.ProcessRequest(reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()));
        EXPECT_EQ(Seen.back().Outcome, FrameOutcome::Answered);
        EXPECT_FALSE(Seen.back().Injected.Any());
    }
    TTcpTransport& rtu = Listen(TcpFraming::RtuOverTcp);
    auto client = Connect(rtu);
    EXPECT_EQ(Spaced(Answer(*client, WithCrc("11 03 00 0A 00 01"), 7)), Spaced(WithCrc("11 03 02 04 D2")));
    EXPECT_EQ(client->state(), QAbstractSocket::ConnectedState);
    // The second request of the connection: it is still answered in full, and the close follows.
    EXPECT_EQ(Spaced(Answer(*client, WithCrc("11 03 00 0A 00 01"), 7)), Spaced(WithCrc("11 03 02 04 D2")));
    EXPECT_TRUE(WaitUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(InjectedText(Seen.back().Injected).toStdString(), "connection closed after the reply (injected)");
}

// Off at start; once set, a connection on which nothing came or went for
// that long is closed, on the bus's clock, and one in use stays.
TEST_F(TcpListeners, AnIdleConnectionIsClosedOnceItsTimeHasPassed)
{
    TTcpTransport& tcp = Listen(TcpFraming::ModbusTcp);
    QStringList closed;
    QObject listening;
    QObject::connect(&tcp, &TTcpTransport::ConnectionClosed, &listening,
                     [&](const QString& origin, const QString& reason) { closed.append(origin + " " + reason); });
    auto quiet = Connect(tcp);
    Clock.AdvanceMs(3600 * 1000);
    WaitUntil([] { return false; }, 20);
    EXPECT_EQ(tcp.Connections(), 1) << "no idle timeout at start";

    // Applies to connections already open, and their idle time runs from their last traffic and
    // not from this call.
    tcp.SetIdleTimeoutMs(1000);
    auto busy = Connect(tcp);
    const QString quietOrigin = TTcpTransport::OriginOf(quiet->localAddress(), quiet->localPort());
    // The quiet one has been idle for an hour already: closed at the
    // clock's first look.
    Clock.Advance(0);
    EXPECT_TRUE(WaitUntil([&] { return quiet->state() == QAbstractSocket::UnconnectedState; }));
    ASSERT_EQ(closed.size(), 1);
    // The reason names the limit that was set, 1000 ms, and not the hour the connection was in
    // fact idle.
    EXPECT_EQ(closed[0], quietOrigin + QStringLiteral(" idle for 1000 ms"));
    // The exchange after these 600 ms starts the idle time again. At 999 ms more the connection is
    // 1599 ms old and still open; one further millisecond makes it 1000 idle, and reaching the
    // limit is enough to close it.
    Clock.AdvanceMs(600);
    EXPECT_EQ(Spaced(Answer(*busy, Hex("00 05 00 00 00 06 11 03 00 0A 00 01"), 11)),
              Spaced(Hex("00 05 00 00 00 05 11 03 02 04 D2")));
    Clock.AdvanceMs(999);
    WaitUntil([] { return false; }, 20);
    EXPECT_EQ(busy->state(), QAbstractSocket::ConnectedState) << "closed before its time";
    Clock.AdvanceMs(1);
    EXPECT_TRUE(WaitUntil([&] { return busy->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(tcp.Connections(), 0);
}

TEST_F(TcpListeners, APeerThatNeverReadsIsClosedWhileAnotherIsServed)
{
    TTcpTransport& tcp = Listen(TcpFraming::ModbusTcp);
    auto reader = Connect(tcp);
    // A peer with a small receive window that asks and never reads.
    const int raw = ConnectWithSmallWindow(uint16_t(tcp.Port()));
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(WaitUntil([&] { return tcp.Connections() == 2; }));
    // 125 registers a request: 257-byte replies.
    const QByteArray request = Hex("00 01 00 00 00 06 11 03 00 00 00 7D");
    QStringList closed;
    QObject listening;
    QObject::connect(&tcp, &TTcpTransport::ConnectionClosed, &listening,
                     [&](const QString& origin, const QString& reason) { closed.append(origin + " " + reason); });
    int asked = 0;
    const bool gone = WaitUntil(
        [&] {
            // The listener runs on this same thread, so events are processed after each send;
            // without that no request would be read and no reply queued.
            for (int n = 0; n < 50 && closed.isEmpty(); ++n) {
                // MSG_DONTWAIT: once the buffers are full, a blocking send would stop the thread
                // the listener needs to empty them. MSG_NOSIGNAL: a send after the listener has
                // closed gives an error and not a SIGPIPE that ends the test program.
                if (::send(raw, request.constData(), size_t(request.size()), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                    ++asked;
                QCoreApplication::processEvents();
            }
            return !closed.isEmpty();
        },
        20000);
    ::close(raw);
    // The raw socket is closed by now, so leaving the test here does not leak it.
    ASSERT_TRUE(gone) << asked << " requests sent";
    EXPECT_TRUE(closed[0].endsWith("its replies not taken")) << closed[0].toStdString();
    EXPECT_EQ(tcp.Connections(), 1);
    EXPECT_EQ(Spaced(Answer(*reader, Hex("00 05 00 00 00 06 11 03 00 0A 00 01"), 11)),
              Spaced(Hex("00 05 00 00 00 05 11 03 02 04 D2")));
}

TEST_F(TcpListeners, APortInUseIsRefusedNamingTheAddress)
{
    TTcpTransport& first = Listen(TcpFraming::ModbusTcp);
    // Made by hand, as the fixture's Listen() expects success. The other framing makes no
    // difference: the port itself is taken.
    TTcpTransport second(TcpFraming::RtuOverTcp, Bus.Devices(), Bus.Events(), Clock);
    QString error;
    EXPECT_FALSE(second.Listen(QHostAddress::LocalHost, first.Port(), error));
    // Only the start is compared; the system's own reason follows it and may differ between hosts.
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot listen on rtu-over-tcp 127.0.0.1:%1: ").arg(first.Port())))
        << error.toStdString();
    // A failed Listen leaves the second listener closed and the first one open.
    EXPECT_FALSE(second.PortOpen());
    EXPECT_TRUE(first.PortOpen());
}

}  // namespace
