// The window's TCP listeners, offscreen: those of the settings file's [Tcp],
// or the command line's over them, served beside the port and named by the
// port line; what cannot listen is told, the command line's to stop the
// start, the file's for a message box.
#include "app/CommandLine.h"
#include "app/Unit1.h"
#include "app/UnsavedDevices.h"
#include "support/FrameHelpers.h"
#include "support/WaitUntil.h"
#include "support/WindowFixture.h"

#include <QGroupBox>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

namespace {

using WindowListeners = WindowFixture;

const QByteArray Offline = "[Ports]\r\nCOM1=/nonexistent/tty1\r\n";

TEST_F(WindowListeners, TheSettingsFilesListenersServeAndThePortLineNamesThem)
{
    WriteIni(Offline + "[Tcp]\r\nListen=127.0.0.1:0\r\nRtuOverTcp=0\r\n");
    Start();
    EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM1 波特率: 115200")) << "none before they open";
    QStringList problems;
    EXPECT_TRUE(Form->OpenListeners(CommandLine(), problems).isEmpty());
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
    const auto& listeners = Form->Engine->Listeners();
    ASSERT_EQ(listeners.size(), 2u);
    const QString serial = QStringLiteral("当前串口:COM1 波特率: 115200");
    const QString whole = serial + QStringLiteral(", tcp ") + listeners[0]->Address() +
                          QStringLiteral(", rtu-over-tcp ") + listeners[1]->Address();
    // All of it in the tooltip; the line as much as fits in its group.
    EXPECT_EQ(Form->LabelPort->toolTip(), whole);
    const QString shown = Form->LabelPort->text();
    EXPECT_TRUE(shown == serial || (shown.startsWith(serial + QStringLiteral(", ")) &&
                                    (shown == whole || shown.endsWith(QStringLiteral("…")))))
        << shown.toStdString();
    // Clear of the indicator beside it; the title names them all.
    if (shown != serial) {
        EXPECT_LT(Form->LabelPort->geometry().right(), Form->ShapeLed->geometry().left());
    }
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Varnel - tcp ") + listeners[0]->Address() +
                                       QStringLiteral(", rtu-over-tcp ") + listeners[1]->Address());
    // After the device file and its mark.
    Form->Unsaved->Mark();
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Varnel * - tcp ") + listeners[0]->Address() +
                                       QStringLiteral(", rtu-over-tcp ") + listeners[1]->Address());

    // Served beside the port: device 1's holding register 0 over Modbus TCP.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listeners[0]->Port());
    ASSERT_TRUE(WaitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    client.write(Hex("00 01 00 00 00 06 01 03 00 00 00 01"));
    ASSERT_TRUE(WaitUntil([&] { return client.bytesAvailable() >= 11; }));
    EXPECT_EQ(Spaced(client.readAll()), Spaced(Hex("00 01 00 00 00 05 01 03 02 00 00")));
}

TEST_F(WindowListeners, TheCommandLinesListenersGoOverTheFilesAndOneThatCannotListenStopsTheStart)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    WriteIni(Offline + "[Tcp]\r\nListen=127.0.0.1:0\r\nMaxConnections=3\r\n");
    Start();
    CommandLine options;
    options.Listeners = {{true, QStringLiteral("127.0.0.1"), 0}};
    options.GatewayException = true;
    QStringList problems;
    EXPECT_TRUE(Form->OpenListeners(options, problems).isEmpty());
    ASSERT_EQ(Form->Engine->Listeners().size(), 1u);
    EXPECT_EQ(Form->Engine->Listeners()[0]->Name().toStdString(), "rtu-over-tcp");
    EXPECT_TRUE(Form->Bus.Devices().GatewayException());
    Form.reset();

    Start();
    options.Listeners = {{false, QStringLiteral("127.0.0.1"), taken.serverPort()}};
    const QString problem = Form->OpenListeners(options, problems);
    EXPECT_TRUE(problem.startsWith(QStringLiteral("cannot listen on tcp 127.0.0.1:%1: ").arg(taken.serverPort())))
        << problem.toStdString();
    EXPECT_TRUE(problems.isEmpty());
}

TEST_F(WindowListeners, TheFilesListenersThatCannotListenAreToldAndTheOthersServe)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    WriteIni(Offline + "[Tcp]\r\nListen=localhost:1502, 127.0.0.1:" + QByteArray::number(taken.serverPort()) + ", 0\r\n");
    Start();
    QStringList problems;
    EXPECT_TRUE(Form->OpenListeners(CommandLine(), problems).isEmpty());
    ASSERT_EQ(problems.size(), 2) << problems.join(u'\n').toStdString();
    EXPECT_EQ(problems[0], QStringLiteral("[Tcp] Listen=localhost:1502: not ") + ListenAddressForm());
    EXPECT_TRUE(problems[1].startsWith(QStringLiteral("cannot listen on tcp 127.0.0.1:%1").arg(taken.serverPort())));
    EXPECT_EQ(Form->Engine->Listeners().size(), 1u);
}

}  // namespace
