// The control channel's connects and waits between processes are bounded: a
// run started on a path where a program listens with a full backlog (it
// never accepts) is refused at once instead of hanging; --send to a run that
// is stopped (SIGSTOP), or to such a listener, gives up after its answer
// timeout with exit status 3, distinct from 2 for nothing listening.
#include "HeadlessProcess.h"
#include "support/FullBacklog.h"
#include "support/WaitUntil.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>

namespace {

const QByteArray Device17 = R"({"format": "varnel-device", "version": 2, "busMode": true,
  "devices": [{"deviceAddress": 17}]})";

// --send with its answer timeout; the run bounded well past it.
struct SendResult {
    bool Ended = false;
    int Exit = -1;
    QByteArray Stderr;
};
SendResult Send(const QString& binary, const QString& socket, int answerTimeoutMs)
{
    QProcess send;
    send.start(binary,
               {QStringLiteral("--control"), socket, QStringLiteral("--send"), QStringLiteral(R"({"cmd": "status"})"),
                QStringLiteral("--answer-timeout"), QString::number(answerTimeoutMs)});
    SendResult result;
    result.Ended = send.waitForFinished(10000);
    if (!result.Ended) {
        send.kill();
        send.waitForFinished(5000);
        return result;
    }
    result.Exit = send.exitStatus() == QProcess::NormalExit ? send.exitCode() : -1;
    result.Stderr = send.readAllStandardError();
    return result;
}

TEST(ControlTimeouts, StartUpOnAListenerWithAFullBacklogIsRefusedAtOnce)
{
    HeadlessProcess slave;
    ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
    const QString socket = slave.PathOf("control.sock");
    FullBacklog backlog(socket);
    ASSERT_TRUE(backlog.Full);
    slave.Run({QStringLiteral("--headless"), QStringLiteral("--port"), slave.Pair.SlavePath(),
               QStringLiteral("--control"), socket});
    ASSERT_TRUE(slave.WaitForExit()) << "start-up hangs on the full backlog";
    EXPECT_EQ(slave.Program.exitCode(), 1);
    EXPECT_TRUE(slave.Stderr().contains(
        QStringLiteral("Cannot listen on %1: another program listens on it").arg(socket).toUtf8()))
        << slave.Stderr().toStdString();
    EXPECT_FALSE(slave.Stderr().contains("listening on "));

    // --send to it: listened on, no connection taken, so no answer in time.
    const SendResult sent = Send(slave.Binary(), socket, 300);
    ASSERT_TRUE(sent.Ended) << "--send hangs on the full backlog";
    EXPECT_EQ(sent.Exit, 3);
    EXPECT_TRUE(sent.Stderr.contains("no answer within 300 ms")) << sent.Stderr.toStdString();
}

TEST(ControlTimeouts, SendToAStoppedRunEndsAfterItsAnswerTimeout)
{
    HeadlessProcess slave;
    const QString socket = slave.PathOf("control.sock");
    ASSERT_TRUE(slave.ServeDevice(Device17, {QStringLiteral("--control"), socket})) << slave.Failure.toStdString();
    const pid_t pid = pid_t(slave.Program.processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const SendResult sent = Send(slave.Binary(), socket, 500);
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(sent.Ended) << "--send hangs on the stopped run";
    EXPECT_EQ(sent.Exit, 3);
    EXPECT_EQ(sent.Stderr, QStringLiteral("varnel: %1: no answer within 500 ms\n").arg(socket).toUtf8());

    // Going on, it answers again.
    const SendResult again = Send(slave.Binary(), socket, 10000);
    EXPECT_EQ(again.Exit, 0) << again.Stderr.toStdString();
    EXPECT_TRUE(slave.EndWith(SIGTERM)) << slave.Stderr().toStdString();
}

}  // namespace
