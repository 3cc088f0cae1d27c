// The built program, run from a folder of its own on the X server, driven as
// an operator drives it (xdotool's pointer and keys through the window
// manager), then killed with SIGKILL: what was chosen before the kill is in
// its settings file, since nothing runs at a kill.
#include "serial/PortLocks.h"
#include "support/ProgramFolder.h"
#include "support/ProgramOnX.h"
#include "support/PtyPair.h"
#include "support/WaitUntil.h"
#include "support/XdotoolDriver.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QPoint>
#include <QProcess>
#include <QScreen>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>

#include <sys/types.h>

#ifndef VARNEL_BINARY
#error "VARNEL_BINARY must name the built simulator"
#endif

namespace {

QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void SaveScreen(const char* name)
{
    const QString path = QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name);
    QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("screenshot: %s\n", qPrintable(path));
}

// Designed places in the window's client area: "设置串口" in the port group,
// the bus-mode box in the options group.
const QPoint SettingsButton(8 + 10 + 45, 6 + 18 + 12);
const QPoint BusModeBox(336 + 16 + 8, 6 + 52 + 10);

TEST(SettingsSurviveKill, ThePortChosenWithOkAndTheBusModeClickedOutliveASigkill)
{
    PtyPair first;
    PtyPair chosen;
    ProgramFolder folder;
    ASSERT_EQ(folder.Make(), QString());
    const QString binary = folder.Binary();
    const QString settings = folder.PathOf("modbus_cfg.ini");
    const QByteArray ports =
        "[Ports]\r\nCOM1=" + first.SlavePath().toLocal8Bit() + "\r\nCOM4=" + chosen.SlavePath().toLocal8Bit() + "\r\n";
    ASSERT_TRUE(folder.WriteFile("modbus_cfg.ini", "[Main]\r\nPortNo=1\r\nBaud=12\r\n" + ports));

    ProgramOnX program(binary);
    ASSERT_TRUE(program.Started());
    const qint64 pid = program.Pid();

    const QString window = WindowOf(pid, QStringLiteral("Varnel"));
    ASSERT_FALSE(window.isEmpty()) << "the window did not show";
    ASSERT_TRUE(Activate(window));
    ASSERT_TRUE(ClickAt(window, SettingsButton));
    const QString dialog = WindowOf(pid, QStringLiteral("串口设置"));
    ASSERT_FALSE(dialog.isEmpty()) << "the settings dialog did not show";
    ASSERT_TRUE(Activate(dialog));
    // The port field has the focus: the device of COM4 typed over it (a
    // typed "COM4" would be completed to the listed entry, and the first
    // Enter taken by the completion), Enter for OK.
    ASSERT_TRUE(Xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+a")}));
    ASSERT_TRUE(Xdotool({QStringLiteral("type"), chosen.SlavePath()}));
    ASSERT_TRUE(Xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    const QByteArray afterOk = "[Main]\r\nPortNo=4\r\nBaud=12\r\n" + ports;
    EXPECT_TRUE(WaitUntil([&] { return Contents(settings) == afterOk; }, 10000)) << "after OK the file holds\n"
                                                                                 << Contents(settings).toStdString();

    ASSERT_TRUE(ClickAt(window, BusModeBox));
    const QByteArray afterClick = afterOk + "[Options]\r\nFastReply=1\r\n";
    EXPECT_TRUE(WaitUntil([&] { return Contents(settings) == afterClick; }, 10000)) << "after the click the file holds\n"
                                                                                    << Contents(settings).toStdString();

    if (::testing::Test::HasFailure())
        SaveScreen("settings_kill_failure.png");
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(program.Process.waitForFinished(10000));
    EXPECT_EQ(program.Process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(Contents(settings), afterClick);
    EXPECT_EQ(QDir(folder.Dir.path()).entryList({QStringLiteral("modbus_cfg.ini*")}, QDir::Files),
              QStringList{QStringLiteral("modbus_cfg.ini")})
        << "no half-written file left";
    // The killed program could not take its port locks away.
    for (const PtyPair* pty : {&first, &chosen}) {
        if (const auto stale = PortLocks::FindStaleLock(pty->SlavePath(), PortLocks::DefaultLockFolders()))
            QFile::remove(stale->File);
    }
}

}  // namespace
