// What the traffic monitor costs: the real window offscreen in bus mode, its
// port on a pseudo-terminal, a master thread in this process sending read
// requests back to back. CPU per request of the process, less the master's
// own thread, with the monitor closed, open and paused, in one run; and how late
// a 10 ms timer on the window's thread fires meanwhile (the window must stay
// responsive while the monitor takes every frame at full rate).
//
// Usage: monitor_bench [seconds per phase, default 5]
#include "app/TrafficMonitor.h"
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "serial/TSeryCommDevice.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

double ProcessCpuSeconds()
{
    rusage usage{};
    // User and system time of all threads together, those already ended included, so the master's
    // share is in it and Measure has to subtract it.
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds()
{
    timespec now{};
    // Counts the calling thread alone, so Master::Run has to call it from its own thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// 01 03 00 00 00 0A with its CRC: ten holding registers of device 1.
const unsigned char Request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
// Address, function and byte count, then two bytes for each of ten registers, then the CRC: 25
// bytes.
constexpr int ReplyBytes = 3 + 20 + 2;

// The master's side of the line, run on its own thread. The atomics are shared with the window's
// thread while it runs. CpuSeconds is a plain double, written as Run ends, and may be read only
// after the join.
struct Master {
    int Fd;
    std::atomic<bool> Stop{false};
    std::atomic<long> Answered{0};
    std::atomic<long> Failed{0};
    double CpuSeconds = 0;

    void Run()
    {
        const double start = ThreadCpuSeconds();
        unsigned char reply[256];
        // Stop is looked at between exchanges, so the one under way is finished or times out
        // first.
        while (!Stop) {
            if (write(Fd, Request, sizeof Request) != sizeof Request) {
                ++Failed;
                continue;
            }
            int got = 0;
            // A reply may arrive in pieces, so reads are added up until 25 bytes are there. Each
            // piece may take up to a second.
            while (got < ReplyBytes) {
                pollfd p{Fd, POLLIN, 0};
                if (poll(&p, 1, 1000) <= 0)
                    break;
                const ssize_t n = read(Fd, reply + got, sizeof reply - size_t(got));
                if (n <= 0)
                    break;
                got += int(n);
            }
            // The length decides. A Modbus exception reply has 5 bytes, so it runs into the
            // timeout and counts as failed.
            if (got == ReplyBytes)
                ++Answered;
            else
                ++Failed;
        }
        CpuSeconds = ThreadCpuSeconds() - start;
    }
};

// The window's event loop for a while (QTest::qWait would sleep between its
// rounds of events and slow the slave down).
void RunEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Phase {
    long Requests = 0;
    long Failed = 0;
    double CpuPerRequestUs = 0;
    double MaxLateMs = 0;
};

// Runs one phase and must be called on the window's thread, since the probe timer measures how
// late that thread's event loop gets to it.
Phase Measure(int masterFd, int seconds)
{
    Master master{masterFd};
    double maxLateMs = 0;
    QElapsedTimer since;
    QTimer probe;
    // Qt's default coarse timer may drift by 5 % of its interval, which would show up as lateness
    // here.
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // Time since the last firing beyond the 10 ms interval: a gap of 34 ms is 24 ms late.
        // Early firings come out negative and leave the maximum alone.
        const double late = double(since.nsecsElapsed()) / 1e6 - 10;
        maxLateMs = std::max(maxLateMs, late);
        since.restart();
    });
    // Sampled before the thread exists, so all of the master's CPU time falls inside the
    // difference and can be subtracted whole.
    const double cpuBefore = ProcessCpuSeconds();
    std::thread thread([&] { master.Run(); });
    since.start();
    probe.start();
    RunEventLoop(seconds * 1000);
    probe.stop();
    master.Stop = true;
    // The join comes before CpuSeconds and the second process sample are read; otherwise the
    // master's time would be unfinished or unset.
    thread.join();
    const double cpu = ProcessCpuSeconds() - cpuBefore - master.CpuSeconds;
    Phase phase;
    phase.Requests = master.Answered;
    phase.Failed = master.Failed;
    // For example, 1.5 s of CPU left over 30 000 answered requests is 50 us each. With no answers
    // the result is 0 instead of a division by zero.
    phase.CpuPerRequestUs = phase.Requests ? cpu / double(phase.Requests) * 1e6 : 0;
    phase.MaxLateMs = maxLateMs;
    return phase;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    int master = -1;
    int slave = -1;
    char slaveName[256] = {};
    // The program opens the slave end by name through its settings. The descriptor held here keeps
    // that end open as well, so the master does not see a hangup when the port is closed.
    if (openpty(&master, &slave, slaveName, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    // Without raw mode the terminal would echo requests back as if they were replies and treat
    // bytes such as 0x03 and 0x0A as control characters.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);

    QTemporaryDir dir;
    {
        // The scope closes the file before the window is built. COM1 is mapped to the
        // pseudo-terminal's slave end.
        QFile ini(dir.filePath(QStringLiteral("modbus_cfg.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" + QByteArray(slaveName) +
                  "\r\n[Options]\r\nFastReply=1\r\n");
    }
    OverrideSettingsFolder(dir.path());
    ShowMessageOverride = [](const QString& text) { std::fprintf(stderr, "message: %s\n", qPrintable(text)); };
    TForm1 form;
    form.show();
    QTest::qWait(200);
    // Without an open port every request would time out, so the run stops here.
    if (!form.SeryCommDevice1->Active()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }

    // The baseline is taken before the monitor button is first clicked.
    const Phase closed = Measure(master, seconds);
    QTest::mouseClick(form.ButtonMonitor, Qt::LeftButton);
    QTest::qWait(100);
    const Phase open = Measure(master, seconds);
    const int entries = form.Monitor ? form.Monitor->Log()->rowCount() : 0;
    // Paused, the monitor keeps what comes without showing it.
    QTest::mouseClick(form.Monitor->ButtonPause, Qt::LeftButton);
    const Phase paused = Measure(master, seconds);
    // Read before the second click ends the pause, so it covers the paused phase.
    const unsigned long long cameWhilePaused = form.Monitor->CameWhilePaused();
    QTest::mouseClick(form.Monitor->ButtonPause, Qt::LeftButton);
    const int entriesAfterPause = form.Monitor->Log()->rowCount();

    std::printf("monitor_bench: bus mode, %d s per phase, a master thread reading 10 registers back to back\n\n",
                seconds);
    std::printf("%-16s %10s %8s %18s %18s\n", "monitor", "requests", "failed", "CPU per request", "timer late (max)");
    std::printf("%-16s %10ld %8ld %15.1f us %15.1f ms\n", "closed", closed.Requests, closed.Failed,
                closed.CpuPerRequestUs, closed.MaxLateMs);
    std::printf("%-16s %10ld %8ld %15.1f us %15.1f ms\n", "open", open.Requests, open.Failed, open.CpuPerRequestUs,
                open.MaxLateMs);
    std::printf("%-16s %10ld %8ld %15.1f us %15.1f ms\n", "paused", paused.Requests, paused.Failed,
                paused.CpuPerRequestUs, paused.MaxLateMs);
    // Ratios print as 0 when the closed phase had no answered request to divide by.
    std::printf("\nopen / closed CPU per request: %.2fx; entries kept in the monitor: %d (at most %zu)\n",
                closed.CpuPerRequestUs > 0 ? open.CpuPerRequestUs / closed.CpuPerRequestUs : 0.0, entries,
                TrafficLog::MaxEntries);
    std::printf("paused / closed CPU per request: %.2fx; %llu entries came while paused, %d kept after it\n",
                closed.CpuPerRequestUs > 0 ? paused.CpuPerRequestUs / closed.CpuPerRequestUs : 0.0, cameWhilePaused,
                entriesAfterPause);
    close(master);
    close(slave);
    return 0;
}
