#pragma once
// TTerminationSignals: SIGTERM, SIGINT and SIGHUP (the terminal or the session
// that started the program went away) become a call on the thread that
// made the object, from its event loop, so that the program closes the way the
// operator closes it (the serial port closed, its lock file removed) instead of
// dying where it stands. What closing means is the caller's: the window closes
// itself, a headless host quits the application.
//
// The handlers only write the signal number to a pipe, the one thing a signal
// handler may safely do here; a socket notifier on the pipe's read end calls
// OnSignal once for every signal received. Signals that arrive while the pipe
// is full (64 KiB of unread numbers) are dropped.
//
// One object at a time (the handlers have one pipe to write to). Its
// destructor puts back the handlers it replaced.
//
// SIGQUIT keeps its default meaning, the way out that leaves a core dump to
// look at: the program ends where it stands, nothing is saved and the port's
// lock file stays, as after SIGKILL, which no program can catch. Such a lock
// file names a process that has ended; the next open of the port removes it
// (QLockFile's stale lock, serial/PortLocks).

#include <csignal>
#include <functional>
#include <iterator>
#include <memory>

class QSocketNotifier;

class TTerminationSignals {
public:
    using SignalEvent = std::function<void(int signal)>;

    // Throws std::logic_error when another object is alive, std::system_error
    // when the pipe or a handler cannot be set up.
    explicit TTerminationSignals(SignalEvent onSignal);
    ~TTerminationSignals();
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;

    static constexpr int Handled[] = {SIGTERM, SIGINT, SIGHUP};

private:
    void ReadSignals();
    void Restore();

    SignalEvent OnSignal;
    int Pipe[2] = {-1, -1};
    struct sigaction Previous[std::size(Handled)] = {};
    int Installed = 0;  // handlers set so far, in the order of Handled
    std::unique_ptr<QSocketNotifier> Notifier;
};
