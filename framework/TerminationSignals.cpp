#include "framework/TerminationSignals.h"

#include <QPointer>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace {
// The write end of the live object's pipe, -1 when there is none. Read from
// the signal handler, which is why it is a lock-free atomic.
std::atomic<int> WriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void WriteSignalNumber(int signal)
{
    const int savedErrno = errno;  // the interrupted code may be about to read it
    const int fd = WriteEnd.load();
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        const ssize_t written = ::write(fd, &number, 1);
        (void)written;  // a full pipe drops the number; there is nothing else to do here
    }
    errno = savedErrno;
}

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

TTerminationSignals::TTerminationSignals(SignalEvent onSignal) : OnSignal(std::move(onSignal))
{
    if (WriteEnd.load() >= 0)
        throw std::logic_error("termination signals are already handled by another object");
    // Non-blocking at both ends: the handler must never wait on a full pipe,
    // and ReadSignals reads until the pipe is empty.
    if (::pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        ThrowErrno("pipe2");
    Notifier = std::make_unique<QSocketNotifier>(Pipe[0], QSocketNotifier::Read);
    QObject::connect(Notifier.get(), &QSocketNotifier::activated, Notifier.get(), [this] { ReadSignals(); });
    WriteEnd.store(Pipe[1]);

    struct sigaction action = {};
    action.sa_handler = WriteSignalNumber;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a read or write interrupted by the signal carries on
    for (const int signal : Handled) {
        if (::sigaction(signal, &action, &Previous[Installed]) != 0) {
            const int error = errno;
            Restore();
            errno = error;
            ThrowErrno("sigaction");
        }
        ++Installed;
    }
}

TTerminationSignals::~TTerminationSignals()
{
    Restore();
}

void TTerminationSignals::Restore()
{
    while (Installed > 0) {
        --Installed;
        ::sigaction(Handled[Installed], &Previous[Installed], nullptr);
    }
    WriteEnd.store(-1);
    Notifier.reset();
    for (int& fd : Pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TTerminationSignals::ReadSignals()
{
    // One buffer at a time: the notifier fires again while numbers are left.
    unsigned char numbers[64];
    ssize_t count;
    while ((count = ::read(Pipe[0], numbers, sizeof numbers)) < 0 && errno == EINTR) {
    }
    // OnSignal may end this object (closing the window deletes what it owns);
    // then the numbers left over are for a program that is already closing.
    const SignalEvent onSignal = OnSignal;
    const QPointer<QSocketNotifier> alive = Notifier.get();
    for (ssize_t i = 0; i < count && alive; ++i)
        onSignal(numbers[i]);
}
