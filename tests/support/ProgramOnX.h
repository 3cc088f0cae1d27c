#pragma once
// The built program started on the X server (the xcb platform whatever the
// test's own environment says), its output forwarded to the test's, and
// killed when the test leaves it running.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class ProgramOnX {
public:
    explicit ProgramOnX(const QString& binary, const QStringList& arguments = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        Process.setProcessEnvironment(environment);
        Process.setProcessChannelMode(QProcess::ForwardedChannels);
        Process.start(binary, arguments);
    }
    ProgramOnX(const ProgramOnX&) = delete;
    ProgramOnX& operator=(const ProgramOnX&) = delete;
    ~ProgramOnX()
    {
        if (Process.state() != QProcess::NotRunning) {
            Process.kill();
            Process.waitForFinished(10000);
        }
    }

    // Whether it started within 10 s.
    bool Started() { return Process.waitForStarted(10000); }
    qint64 Pid() const { return Process.processId(); }

    QProcess Process;
};
