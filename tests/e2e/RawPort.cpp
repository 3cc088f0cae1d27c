/*
 * Exchanges raw byte frames with a terminal device and bounds the wait for a reply. Open has to
 * succeed first, since the other calls work on the descriptor it stores. Exchange then runs
 * Discard, Write and Read in that order, so old input is gone before the request can draw a reply.
 */
#include "RawPort.h"

#include <QDeadlineTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

RawPort::~RawPort()
{
    if (Fd >= 0)
        close(Fd);
}

bool RawPort::Open(const QString& device, QString* error)
{
    // O_NONBLOCK lets the read loops in Discard and Read end once no input is waiting; a blocking
    // descriptor would hang them.
    Fd = open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (Fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(device, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    termios tio{};
    if (tcgetattr(Fd, &tio) != 0) {
        *error = QStringLiteral("%1 is not a terminal: %2").arg(device, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(Fd, TCSANOW, &tio);
    return true;
}

void RawPort::Discard()
{
    tcflush(Fd, TCIFLUSH);
    char buffer[4096];
    while (read(Fd, buffer, sizeof buffer) > 0) {
    }
}

bool RawPort::Write(const QByteArray& bytes)
{
    // A pty takes a few hundred bytes at once without blocking.
    const ssize_t n = write(Fd, bytes.constData(), size_t(bytes.size()));
    return n == bytes.size();
}

QByteArray RawPort::Read(int count, int timeoutMs)
{
    QByteArray got;
    QDeadlineTimer deadline(timeoutMs);
    char buffer[4096];
    while (got.size() < count) {
        const ssize_t n = read(Fd, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, n);
            continue;
        }
        // The deadline is looked at only after a read brings nothing, so a timeout of 0 still
        // returns bytes already waiting. A negative timeout never expires in QDeadlineTimer, but
        // remainingTime() is then -1 and ends the loop too.
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        pollfd p{Fd, POLLIN, 0};
        poll(&p, 1, int(left));
    }
    for (ssize_t n; (n = read(Fd, buffer, sizeof buffer)) > 0;)
        got.append(buffer, n);
    return got;
}

QByteArray RawPort::Exchange(const QByteArray& request, const QByteArray& expected, int timeoutMs)
{
    Discard();
    if (!Write(request))
        return QByteArrayLiteral("<write failed>");
    return Read(int(expected.size()), timeoutMs);
}
