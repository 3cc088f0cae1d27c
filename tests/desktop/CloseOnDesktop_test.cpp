// The built program on the X server with its devices changed and the
// question about saving them open: a signal (nobody there to answer) closes
// it all the same, as the operator's close would, the settings written.
#include "support/ProgramFolder.h"
#include "support/ProgramOnX.h"
#include "support/PtyPair.h"
#include "support/XdotoolDriver.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>

#include <sys/types.h>

namespace {

// "添加设备" on the bottom line of the designed client area.
const QPoint AddDeviceButton(230 + 40, 447 - 23 + 10);

TEST(CloseOnDesktop, ASignalClosesTheWindowWhileTheSaveQuestionIsOpen)
{
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
        PtyPair line;
        ProgramFolder folder;
        ASSERT_EQ(folder.Make(), QString());
        const QString settings = folder.PathOf("modbus_cfg.ini");
        ASSERT_TRUE(folder.WriteFile("modbus_cfg.ini", "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" +
                                                           line.SlavePath().toLocal8Bit() + "\r\n"));
        ProgramOnX program(folder.Binary());
        ASSERT_TRUE(program.Started());
        const qint64 pid = program.Pid();

        const QString window = WindowOf(pid, QStringLiteral("Varnel"));
        ASSERT_FALSE(window.isEmpty()) << "the window did not show";
        ASSERT_TRUE(Activate(window));
        // Away first: a pointer already where the click goes makes --sync
        // wait for a move that never comes.
        ASSERT_TRUE(Xdotool({QStringLiteral("mousemove"), QStringLiteral("0"), QStringLiteral("0")}));
        ASSERT_TRUE(ClickAt(window, AddDeviceButton));
        ASSERT_FALSE(WindowOf(pid, QStringLiteral("Varnel *")).isEmpty()) << "the title marks the added device";
        ASSERT_TRUE(Keys(QStringLiteral("alt+F4")));
        // The question box is titled as the program.
        ASSERT_FALSE(WindowOf(pid, QStringLiteral("Varnel")).isEmpty()) << "no question on close";
        ASSERT_TRUE(QFile::remove(settings));

        ASSERT_EQ(::kill(pid_t(pid), signal), 0);
        ASSERT_TRUE(program.Process.waitForFinished(10000)) << "the question held the program";
        EXPECT_EQ(program.Process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.Process.exitCode(), 0);
        EXPECT_TRUE(QFile::exists(settings)) << "the settings are written as at a close";
    }
}

}  // namespace
