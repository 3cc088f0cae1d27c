// SIGTERM, SIGINT and SIGHUP end the simulator the way closing its window does: the
// settings are saved, the port is closed and QSerialPort's lock file goes
// with it, so the next program (or the next run) finds the port free.
#include "SlaveProcess.h"
#include "serial/PortLocks.h"
#include "support/ProgramFolder.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>

#include <sys/types.h>

namespace {

// The lock file QSerialPort leaves for a device: LCK.. and the path below
// /dev with '/' made '_' (/dev/pts/3: LCK..pts_3), in the system lock folder.
// QSerialPort's lock file: the UUCP name of the path the device resolves to.
QString LockFileOf(const QString& devicePath)
{
    return QStringLiteral("/var/lock/") + PortLocks::LockFileNames(devicePath).first();
}

TEST(Termination, SigtermSigintAndSighupSaveTheSettingsCloseThePortAndExitZero)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP");
        SlaveProcess slave;
        ASSERT_TRUE(slave.Start()) << slave.Error().toStdString();
        const QString lock = LockFileOf(slave.SlavePath());
        const bool locked = QFile::exists(lock);
        ASSERT_TRUE(QFile::remove(slave.SettingsFile()));  // written anew at the close

        ASSERT_EQ(::kill(pid_t(slave.Pid()), signal), 0);
        ASSERT_TRUE(slave.WaitForExit(10000)) << "still running:\n" << slave.Output().toStdString();
        EXPECT_EQ(slave.Process().exitStatus(), QProcess::NormalExit) << slave.Output().toStdString();
        EXPECT_EQ(slave.Process().exitCode(), 0);
        QFile settings(slave.SettingsFile());
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly)) << "the close saved no settings";
        EXPECT_TRUE(settings.readAll().startsWith("[Main]\r\nPortNo=1\r\nBaud=12\r\n"));
        if (locked)
            EXPECT_FALSE(QFile::exists(lock)) << lock.toStdString() << " was left behind";
        else
            std::printf("no lock file %s while the port was open: QSerialPort keeps it elsewhere here\n",
                        qPrintable(lock));
    }
}

// With the configured port missing, start-up shows a message box before the
// window is up; nobody may be there to press OK (a test bench, a CI job). A
// signal then still ends the program at once.
TEST(Termination, ASignalEndsTheProgramWhileStartUpShowsItsMessageBox)
{
    ProgramFolder folder;
    ASSERT_EQ(folder.Make(), QString());
    ASSERT_TRUE(folder.WriteFile("modbus_cfg.ini", "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" +
                                                       folder.PathOf("missing").toLocal8Bit() + "\r\n"));
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(folder.Binary(), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    // The box comes up during start-up; give it that long. Whether the signal
    // comes before or after it, the program must end by itself.
    ASSERT_FALSE(program.waitForFinished(1000)) << "ended on its own:\n" << program.readAll().toStdString();
    ASSERT_EQ(::kill(pid_t(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(10000)) << "still running with its box open";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
