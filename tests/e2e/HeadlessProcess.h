#pragma once
// The built program run headless, as a test bench or a CI job runs it: a
// folder with a copy of the program (support/ProgramFolder.h), the slave end
// of a socat pair in it, and no display (DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM are taken out of its environment).
#include "support/ProgramFolder.h"
#include "support/SocatPair.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

class HeadlessProcess : public ProgramFolder {
public:
    HeadlessProcess() = default;
    ~HeadlessProcess();
    HeadlessProcess(const HeadlessProcess&) = delete;
    HeadlessProcess& operator=(const HeadlessProcess&) = delete;

    // The folder, the copy of the program and the socat pair; on failure the
    // reason is in Failure.
    bool Prepare();

    // Starts the program with the arguments; `window` runs it offscreen for
    // a run with the window.
    void Run(const QStringList& arguments, bool window = false);
    // Waits (bounded) for the ready line; false when the program ended first.
    bool WaitForReady();
    // Prepare, the device file as device.json, a headless run serving it on
    // the slave end with the more arguments, and its ready line; on failure
    // the reason (the program's stderr when it ran) is in Failure.
    bool ServeDevice(const QByteArray& file, const QStringList& more = {});
    bool Running() { return Program.state() == QProcess::Running; }
    // Waits (bounded) for the program to end.
    bool WaitForExit() { return Program.waitForFinished(10000); }
    // Sends the signal and waits (bounded) for the end; true for a normal
    // exit with status 0.
    bool EndWith(int signal);

    // What the program wrote so far.
    QByteArray Stdout();
    QByteArray Stderr();
    QStringList StdoutLines() { return QString::fromUtf8(Stdout()).split(u'\n', Qt::SkipEmptyParts); }

    SocatPair Pair;
    QProcess Program;
    QString Failure;

private:
    QByteArray Out;
    QByteArray Err;
};
