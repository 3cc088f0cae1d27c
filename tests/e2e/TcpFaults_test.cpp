// The headless run's Modbus TCP listener under its faults, with libmodbus as
// the master (and a raw socket where the bytes or their timing are the
// point): no reply, a late reply, an exception, a split reply in two
// segments with its gap, the changed header, the connection closed before
// and after the reply with the master connecting again; garbage on one
// connection and a client that never reads leave another's traffic
// unharmed; an idle connection is closed after the settings file's time; a
// device file's gateway answers a unit id of no device with exception 0B.
#include "HeadlessProcess.h"
#include "TcpMaster.h"
#include "support/ControlClient.h"
#include "support/FrameHelpers.h"
#include "support/SmallWindowPeer.h"
#include "support/WaitUntil.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const QByteArray OneDevice = R"({"format": "varnel-device", "version": 3, "devices": [
  {"deviceAddress": 17, "holdingRegisters": [{"address": 5, "value": 1234}]}]})";

// A headless run of device 17 with a Modbus TCP listener and the control
// channel, its monitor on.
class TcpFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(
            Slave.ServeDevice(OneDevice, {QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--control"),
                                          Slave.PathOf("control"), QStringLiteral("--monitor")}))
            << Slave.Failure.toStdString();
        Port = ListenerPort(Slave.Stderr(), "tcp");
        ASSERT_GT(Port, 0) << Slave.Stderr().toStdString();
        ASSERT_TRUE(Control.Connect(Slave.PathOf("control")));
    }
    void TearDown() override { EXPECT_TRUE(Slave.EndWith(SIGTERM)); }

    void Faults(const QByteArray& faults)
    {
        const QJsonObject answer = Control.Ask(R"({"cmd": "faults", "device": 17, "faults": )" + faults + "}");
        ASSERT_TRUE(answer.value(QLatin1String("ok")).toBool()) << faults.toStdString();
    }

    HeadlessProcess Slave;
    ControlClient Control;
    int Port = -1;
};

TEST_F(TcpFaults, EveryFaultKindReachesALibmodbusMaster)
{
    struct Case {
        const char* name;
        QByteArray faults;
        std::function<void(TcpMaster&)> check;
    };
    const Case cases[] = {
        {"no reply: a timeout", R"({"noReply": {"on": true}})",
         [](TcpMaster& master) {
             EXPECT_TRUE(master.Read(5, 1).empty());
             EXPECT_EQ(master.Errno, ETIMEDOUT);
         }},
        {"a late reply", R"({"delay": {"on": true, "ms": 300}})",
         [](TcpMaster& master) {
             QElapsedTimer took;
             took.start();
             EXPECT_EQ(master.Read(5, 1), std::vector<uint16_t>{1234});
             EXPECT_GE(took.elapsed(), 300);
         }},
        {"an exception", R"({"exception": {"on": true, "code": 6}})",
         [](TcpMaster& master) {
             EXPECT_TRUE(master.Read(5, 1).empty());
             EXPECT_EQ(master.Errno, EMBXSBUSY);
         }},
        {"a split reply", R"({"split": {"on": true, "gapMs": 200, "at": 4}})",
         [](TcpMaster& master) {
             QElapsedTimer took;
             took.start();
             EXPECT_EQ(master.Read(5, 1), std::vector<uint16_t>{1234});
             EXPECT_GE(took.elapsed(), 200);
         }},
        {"a changed byte: a wrong transaction id", R"({"corrupt": {"on": true, "how": "changedByte"}})",
         [](TcpMaster& master) {
             EXPECT_TRUE(master.Read(5, 1).empty());
             EXPECT_EQ(master.Errno, EMBBADDATA);
         }},
        {"closed before the reply", R"({"close": {"on": true, "when": "beforeReply"}})",
         [](TcpMaster& master) {
             EXPECT_TRUE(master.Read(5, 1).empty());
             EXPECT_NE(master.Errno, ETIMEDOUT) << "the end of the stream, not a timeout";
         }},
        {"closed after the reply", R"({"close": {"on": true, "rate": "everyNth", "nth": 2}})",
         [](TcpMaster& master) {
             EXPECT_EQ(master.Read(5, 1), std::vector<uint16_t>{1234});
             EXPECT_EQ(master.Read(5, 1), std::vector<uint16_t>{1234}) << "the reply before the close";
             EXPECT_TRUE(master.Read(5, 1).empty()) << "the connection has gone";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Faults(c.faults);
        TcpMaster master(Port, 17, 1000);
        ASSERT_TRUE(master.Connected());
        c.check(master);
        // Faults off, the master served again, on a new connection where
        // its own has gone.
        Faults("{}");
        std::vector<uint16_t> again = master.Read(5, 1);
        if (again.empty() && master.Reconnect())
            again = master.Read(5, 1);
        EXPECT_EQ(again, std::vector<uint16_t>{1234});
    }
    const QByteArray monitor = Slave.Stdout();
    EXPECT_TRUE(monitor.contains("closed: injected, before the reply")) << monitor.toStdString();
    EXPECT_TRUE(monitor.contains("closed: injected, after the reply"));
    EXPECT_TRUE(monitor.contains("connection closed before the reply (injected)"));
    // The counters count each kind as it struck, the connection closed too.
    const QJsonObject counters = Control.Ask(R"({"cmd": "counters"})");
    EXPECT_EQ(counters.value("devices").toArray()[0].toObject().value("faults").toObject(),
              QJsonDocument::fromJson(R"({"noReply": 1, "delay": 1, "exception": 1, "corrupt": 1, "split": 1,
                                          "close": 2})")
                  .object())
        << QJsonDocument(counters).toJson().constData();
}

// The bytes as they come: a split reply in two segments its gap apart, and
// a bad CRC as a length field one more than the bytes after it.
TEST_F(TcpFaults, ASplitReplyComesInTwoSegmentsAndABadCrcAsAWrongLength)
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(Port));
    ASSERT_TRUE(client.waitForConnected(3000));
    Faults(R"({"split": {"on": true, "gapMs": 250, "at": 4}})");
    QElapsedTimer took;
    took.start();
    client.write(Hex("00 07 00 00 00 06 11 03 00 05 00 01"));
    ASSERT_TRUE(WaitUntil([&] { return client.bytesAvailable() >= 4; }));
    const qint64 first = took.elapsed();
    EXPECT_EQ(Spaced(client.readAll()), "00 07 00 00");
    ASSERT_TRUE(WaitUntil([&] { return client.bytesAvailable() >= 7; }));
    EXPECT_GE(took.elapsed() - first, 200) << "the gap between the segments";
    EXPECT_EQ(Spaced(client.readAll()), "00 05 11 03 02 04 D2");

    Faults(R"({"corrupt": {"on": true, "how": "badCrc"}})");
    client.write(Hex("00 08 00 00 00 06 11 03 00 05 00 01"));
    ASSERT_TRUE(WaitUntil([&] { return client.bytesAvailable() >= 11; }));
    EXPECT_EQ(Spaced(client.readAll()), Spaced(Hex("00 08 00 00 00 06 11 03 02 04 D2")));
}

TEST_F(TcpFaults, GarbageOnOneConnectionLeavesAnothersTrafficUnharmed)
{
    TcpMaster master(Port, 17);
    ASSERT_TRUE(master.Connected());
    QTcpSocket garbage;
    garbage.connectToHost(QHostAddress::LocalHost, quint16(Port));
    ASSERT_TRUE(garbage.waitForConnected(3000));
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(master.Read(5, 1), std::vector<uint16_t>{1234});
    garbage.write("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(WaitUntil([&] { return garbage.state() == QAbstractSocket::UnconnectedState; }));
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(master.Read(5, 1), std::vector<uint16_t>{1234});
    EXPECT_TRUE(Slave.Stdout().contains("closed: protocol id not 0")) << Slave.Stdout().toStdString();
}

TEST_F(TcpFaults, AClientThatNeverReadsIsClosedWhileOthersAreServed)
{
    TcpMaster master(Port, 17);
    ASSERT_TRUE(master.Connected());
    // A small receive window, requests for 125 registers, nothing read.
    const int raw = ConnectWithSmallWindow(uint16_t(Port));
    ASSERT_GE(raw, 0);
    const QByteArray request = Hex("00 01 00 00 00 06 11 03 00 00 00 7D");
    int reads = 0;
    const bool closed = WaitUntil(
        [&] {
            for (int n = 0; n < 20; ++n)
                ::send(raw, request.constData(), size_t(request.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            EXPECT_EQ(master.Read(5, 1), std::vector<uint16_t>{1234});
            ++reads;
            return Slave.Stdout().contains("closed: its replies not taken");
        },
        30000);
    ::close(raw);
    EXPECT_TRUE(closed) << reads << " reads";
    EXPECT_EQ(master.Read(5, 1), std::vector<uint16_t>{1234});
}

// The settings file's idle timeout: a connection that asks nothing is
// closed after it, one that asks stays.
TEST(TcpIdle, AnIdleConnectionIsClosedAfterTheSettingsFilesTime)
{
    HeadlessProcess slave;
    ASSERT_TRUE(slave.WriteFile("modbus_cfg.ini", "[Tcp]\r\nIdleTimeoutMs=400\r\n"));
    ASSERT_TRUE(slave.ServeDevice(OneDevice, {QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--monitor")}))
        << slave.Failure.toStdString();
    const int port = ListenerPort(slave.Stderr(), "tcp");
    TcpMaster busy(port, 17);
    ASSERT_TRUE(busy.Connected());
    QTcpSocket quiet;
    quiet.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(quiet.waitForConnected(3000));
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 1200) {
        EXPECT_EQ(busy.Read(5, 1), std::vector<uint16_t>{1234});
        WaitUntil([] { return false; }, 100);
    }
    EXPECT_EQ(quiet.state(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(slave.Stdout().contains("closed: idle for 400 ms")) << slave.Stdout().toStdString();
    EXPECT_EQ(slave.Stdout().count("closed: idle"), 1) << "the busy one stays";
    EXPECT_TRUE(slave.EndWith(SIGTERM));
}

TEST(TcpGateway, ADeviceFilesGatewayAnswersAUnitIdOfNoDeviceWith0BAndASaveKeepsIt)
{
    HeadlessProcess slave;
    QByteArray file = OneDevice;
    file.replace("\"version\": 3,", "\"version\": 3, \"gatewayException\": true,");
    ASSERT_TRUE(slave.ServeDevice(file, {QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--save-on-exit"),
                                         slave.PathOf("saved.json")}))
        << slave.Failure.toStdString();
    TcpMaster master(ListenerPort(slave.Stderr(), "tcp"), 99);
    ASSERT_TRUE(master.Connected());
    EXPECT_TRUE(master.Read(5, 1).empty());
    EXPECT_EQ(master.Errno, EMBXGTAR);
    master.SetUnit(17);
    EXPECT_EQ(master.Read(5, 1), std::vector<uint16_t>{1234});
    ASSERT_TRUE(slave.EndWith(SIGTERM));
    QFile saved(slave.PathOf("saved.json"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains("\"gatewayException\": true,"));
}

}  // namespace
