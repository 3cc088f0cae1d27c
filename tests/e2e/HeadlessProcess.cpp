#include "HeadlessProcess.h"

#include "support/WaitUntil.h"

#include <QFile>
#include <QProcessEnvironment>

#include <csignal>

#include <sys/types.h>

HeadlessProcess::~HeadlessProcess()
{
    // Runs before the members are destroyed, so the program is stopped while its folder and its
    // socat pair are still there.
    StopChild(Program);
}

bool HeadlessProcess::Prepare()
{
    if (!Dir.isValid() || !Pair.Start(Dir.path())) {
        Failure = QStringLiteral("no folder or no socat pair: ") + Pair.Error();
        return false;
    }
    Failure = Make();
    return Failure.isEmpty();
}

void HeadlessProcess::Run(const QStringList& arguments, bool window)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    if (window)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    Program.setProcessEnvironment(environment);
    Program.setWorkingDirectory(Dir.path());
    Program.start(Binary(), arguments);
    Program.waitForStarted(10000);
}

bool HeadlessProcess::ServeDevice(const QByteArray& file, const QStringList& more)
{
    if (!Prepare())
        return false;
    if (!WriteFile("device.json", file)) {
        Failure = QStringLiteral("cannot write ") + PathOf("device.json");
        return false;
    }
    Run(QStringList{QStringLiteral("--headless"), QStringLiteral("--device"), PathOf("device.json"),
                    QStringLiteral("--port"), Pair.SlavePath()} +
        more);
    if (!WaitForReady()) {
        Failure = QString::fromUtf8(Stderr());
        return false;
    }
    return true;
}

bool HeadlessProcess::WaitForReady()
{
    // An ended program stops the wait too, so a refused start does not cost the full 15 seconds;
    // the second look at Running tells the two outcomes apart.
    const bool ready = WaitUntil([this] { return Stderr().contains("listening on ") || !Running(); }, 15000);
    return ready && Running();
}

bool HeadlessProcess::EndWith(int signal)
{
    if (::kill(pid_t(Program.processId()), signal) != 0 || !WaitForExit())
        return false;
    return Program.exitStatus() == QProcess::NormalExit && Program.exitCode() == 0;
}

QByteArray HeadlessProcess::Stdout()
{
    Out += Program.readAllStandardOutput();
    return Out;
}

QByteArray HeadlessProcess::Stderr()
{
    Err += Program.readAllStandardError();
    return Err;
}
