// The headless run with TCP listeners beside its serial port: libmodbus over
// Modbus TCP and over the pty, mbpoll -m tcp and RTU frames through a raw
// socket see one set of tables; two devices answer by unit id; 40
// connections at once find 32 served and the rest refused; a port in use
// ends the run with status 1, naming the address.
#include "HeadlessProcess.h"
#include "ModbusMaster.h"
#include "TcpMaster.h"
#include "support/ControlClient.h"
#include "support/FrameHelpers.h"
#include "support/WaitUntil.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <modbus.h>

#include <csignal>
#include <memory>
#include <vector>

#ifndef MBPOLL_PROGRAM
#define MBPOLL_PROGRAM "mbpoll"
#endif

namespace {

const QByteArray TwoDevices = R"({"format": "varnel-device", "version": 3, "busMode": true, "devices": [
  {"deviceAddress": 17, "holdingRegisters": [{"address": 5, "value": 1}, {"address": 6, "value": 2}]},
  {"deviceAddress": 30, "holdingRegisters": [{"address": 5, "value": 3005}]}]})";

TEST(TcpListeners, TcpRtuOverTcpAndTheSerialPortServeOneSetOfTables)
{
    HeadlessProcess slave;
    ASSERT_TRUE(slave.ServeDevice(TwoDevices, {QStringLiteral("--tcp"), QStringLiteral("0"),
                                               QStringLiteral("--rtu-over-tcp"), QStringLiteral("0"),
                                               QStringLiteral("--monitor"), QStringLiteral("--monitor-format=json")}))
        << slave.Failure.toStdString();
    const QByteArray ready = slave.Stderr();
    const int tcpPort = ListenerPort(ready, "tcp");
    const int rtuPort = ListenerPort(ready, "rtu-over-tcp");
    ASSERT_GT(tcpPort, 0) << ready.toStdString();
    ASSERT_GT(rtuPort, 0) << ready.toStdString();
    EXPECT_TRUE(ready.startsWith("listening on " + slave.Pair.SlavePath().toUtf8() + ", 115200 8N1, tcp 127.0.0.1:"))
        << ready.toStdString();
    EXPECT_TRUE(ready.contains(", devices 17, 30, bus mode")) << ready.toStdString();

    TcpMaster tcp(tcpPort, 17);
    ASSERT_TRUE(tcp.Connected());
    ModbusMaster serial(slave.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(serial.Connected()) << serial.Error().toStdString();

    // A write over TCP is read over the line, and one over the line over TCP.
    ASSERT_TRUE(tcp.Write(5, 111));
    EXPECT_EQ(serial.ReadHolding(5, 1).Values, std::vector<uint16_t>{111});
    ASSERT_TRUE(serial.WriteRegister(6, 222).Ok());
    EXPECT_EQ(tcp.Read(5, 2), (std::vector<uint16_t>{111, 222}));
    // The unit id picks the device.
    tcp.SetUnit(30);
    EXPECT_EQ(tcp.Read(5, 1), std::vector<uint16_t>{3005});

    // RTU frames through a raw socket.
    QTcpSocket rtu;
    rtu.connectToHost(QHostAddress::LocalHost, quint16(rtuPort));
    ASSERT_TRUE(rtu.waitForConnected(3000));
    rtu.write(WithCrc("11 03 00 05 00 02"));
    ASSERT_TRUE(WaitUntil([&] { return rtu.bytesAvailable() >= 9; }));
    EXPECT_EQ(Spaced(rtu.readAll()), Spaced(WithCrc("11 03 04 00 6F 00 DE")));

    // mbpoll as a Modbus TCP master: register 7 is address 6.
    QProcess mbpoll;
    mbpoll.start(QStringLiteral(MBPOLL_PROGRAM),
                 {QStringLiteral("-m"), QStringLiteral("tcp"), QStringLiteral("-p"), QString::number(tcpPort),
                  QStringLiteral("-a"), QStringLiteral("17"), QStringLiteral("-r"), QStringLiteral("7"),
                  QStringLiteral("-1"), QStringLiteral("-t"), QStringLiteral("4"), QStringLiteral("127.0.0.1")});
    ASSERT_TRUE(mbpoll.waitForFinished(10000));
    EXPECT_EQ(mbpoll.exitCode(), 0) << mbpoll.readAllStandardError().toStdString();
    EXPECT_TRUE(mbpoll.readAllStandardOutput().contains("[7]: \t222"));

    ASSERT_TRUE(WaitUntil([&] { return slave.Stdout().contains("\"transport\": \"rtu-over-tcp\""); }));
    const QByteArray monitor = slave.Stdout();
    EXPECT_TRUE(monitor.contains("\"dir\": \"rx\", \"transport\": \"tcp\", \"peer\": \"127.0.0.1:"));
    EXPECT_TRUE(slave.EndWith(SIGTERM));
}

TEST(TcpListeners, FortyConnectionsFindThirtyTwoServedAndTheRestRefused)
{
    HeadlessProcess slave;
    ASSERT_TRUE(slave.ServeDevice(TwoDevices, {QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--monitor")}))
        << slave.Failure.toStdString();
    const int port = ListenerPort(slave.Stderr(), "tcp");
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int n = 0; n < 40; ++n) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, quint16(port));
        ASSERT_TRUE(clients.back()->waitForConnected(3000));
        // One at a time, so that the first 32 are the ones served.
        ASSERT_TRUE(WaitUntil([&] { return n < 32 || clients.back()->state() == QAbstractSocket::UnconnectedState; }));
    }
    int served = 0;
    for (auto& client : clients) {
        if (client->state() != QAbstractSocket::ConnectedState)
            continue;
        client->write(Hex("00 2A 00 00 00 06 11 03 00 05 00 01"));
        ASSERT_TRUE(WaitUntil([&] { return client->bytesAvailable() >= 11; }));
        EXPECT_EQ(Spaced(client->readAll()), Spaced(Hex("00 2A 00 00 00 05 11 03 02 00 01")));
        ++served;
    }
    EXPECT_EQ(served, 32);
    // Each refused connection is a monitor line.
    ASSERT_TRUE(WaitUntil([&] { return slave.Stdout().count("refused: 32 connections served already") == 8; }))
        << slave.Stdout().toStdString();
    EXPECT_TRUE(slave.EndWith(SIGTERM));
}

// The window serves its command line's listeners beside its port, and one
// that cannot listen ends its start with status 1, naming the address.
TEST(TcpListeners, TheWindowServesItsCommandLinesListenersBesideItsPort)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    HeadlessProcess window;
    ASSERT_TRUE(window.Prepare()) << window.Failure.toStdString();
    ASSERT_TRUE(window.WriteFile("modbus_cfg.ini",
                                 "[Main]\r\nPortNo=1\r\n[Ports]\r\nCOM1=" + window.Pair.SlavePath().toUtf8() + "\r\n"));
    window.Run({QStringLiteral("--tcp"), QString::number(taken.serverPort())}, true);
    ASSERT_TRUE(window.WaitForExit());
    EXPECT_EQ(window.Program.exitCode(), 1);
    EXPECT_TRUE(
        window.Stderr().contains(QStringLiteral("cannot listen on tcp 127.0.0.1:%1: ").arg(taken.serverPort()).toUtf8()))
        << window.Stderr().toStdString();

    const QString control = window.PathOf("control");
    window.Run({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--control"), control}, true);
    ControlClient client;
    ASSERT_TRUE(WaitUntil([&] { return client.Connect(control); }, 10000)) << window.Stderr().toStdString();
    ASSERT_TRUE(
        client.Ask(R"({"cmd": "wait", "for": "port", "timeoutMs": 10000})", 12000).value(QLatin1String("ok")).toBool());
    const QJsonArray listeners = client.Ask(R"({"cmd": "status"})").value(QLatin1String("listeners")).toArray();
    ASSERT_EQ(listeners.size(), 1);
    const QString address = listeners[0].toObject().value(QLatin1String("address")).toString();
    ASSERT_TRUE(address.startsWith(QStringLiteral("127.0.0.1:"))) << address.toStdString();
    TcpMaster tcp(address.mid(10).toInt(), 1);
    ASSERT_TRUE(tcp.Connected());
    ASSERT_TRUE(tcp.Write(3, 77));
    // The serial port serves the same table beside it.
    ModbusMaster serial(window.Pair.MasterPath(), 1, 2000);
    ASSERT_TRUE(serial.Connected()) << serial.Error().toStdString();
    EXPECT_EQ(serial.ReadHolding(3, 1).Values, std::vector<uint16_t>{77});
    EXPECT_TRUE(window.EndWith(SIGTERM));
}

TEST(TcpListeners, APortInUseEndsTheRunWithStatusOneNamingTheAddress)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    HeadlessProcess slave;
    ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
    slave.Run({QStringLiteral("--headless"), QStringLiteral("--port"), slave.Pair.SlavePath(), QStringLiteral("--tcp"),
               QString::number(taken.serverPort())});
    ASSERT_TRUE(slave.WaitForExit());
    EXPECT_EQ(slave.Program.exitCode(), 1);
    EXPECT_TRUE(slave.Stderr().startsWith(
        QStringLiteral("cannot listen on tcp 127.0.0.1:%1: ").arg(taken.serverPort()).toUtf8()))
        << slave.Stderr().toStdString();
}

}  // namespace
