/*
 * Runs socat as a child process that links two pseudo-terminals into a folder, and ends it when
 * the links fail to come, on Stop or on destruction.
 */
#include "support/SocatPair.h"

#include "support/WaitUntil.h"

#include <QDir>
#include <QFileInfo>

#ifndef SOCAT_PROGRAM
#define SOCAT_PROGRAM "socat"
#endif

void StopChild(QProcess& process)
{
    // Makes a second stop, such as the destructor's after Stop, do nothing.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

SocatPair::~SocatPair()
{
    Stop();
}

bool SocatPair::Start(const QString& folder)
{
    Slave = QDir(folder).filePath(QStringLiteral("slave"));
    Master = QDir(folder).filePath(QStringLiteral("master"));
    // Raw and without echo, so bytes cross unchanged and none come back to their sender.
    const QString end = QStringLiteral("pty,raw,echo=0,link=%1");
    Process.start(QStringLiteral(SOCAT_PROGRAM),
                  {QStringLiteral("-d"), QStringLiteral("-d"), end.arg(Slave), end.arg(Master)});
    if (!Process.waitForStarted(5000)) {
        Failure = QStringLiteral("cannot start %1: %2").arg(QStringLiteral(SOCAT_PROGRAM), Process.errorString());
        return false;
    }
    const bool linked = WaitUntil(
        [this] {
            // An early exit of socat also ends the wait, hence the fresh check of process and
            // links below.
            return (QFileInfo::exists(Slave) && QFileInfo::exists(Master)) || Process.state() != QProcess::Running;
        },
        10000);
    if (!linked || Process.state() != QProcess::Running || !QFileInfo::exists(Slave) || !QFileInfo::exists(Master)) {
        // Stopped before its stderr is read, so the message includes its last output.
        Stop();
        Failure = QStringLiteral("socat did not make the links %1 and %2; it said:\n%3")
                      .arg(Slave, Master, QString::fromLocal8Bit(Process.readAllStandardError()));
        return false;
    }
    return true;
}

void SocatPair::Stop()
{
    StopChild(Process);
}
