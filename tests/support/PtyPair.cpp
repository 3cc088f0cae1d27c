/*
 * Opens a pseudo-terminal pair and carries bytes through its non-blocking master end, with reads
 * that run Qt events between tries so a component in the same thread can answer.
 */
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    char name[256] = {};
    int slaveFd = -1;
    if (openpty(&Master, &slaveFd, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed: " << strerror(errno);
        return;
    }
    // Raw mode stops the terminal layer from echoing bytes or altering binary ones, such as
    // turning 0x0D into 0x0A.
    termios tio{};
    tcgetattr(slaveFd, &tio);
    cfmakeraw(&tio);
    tcsetattr(slaveFd, TCSANOW, &tio);
    // Keeping one slave descriptor open stops the master from seeing a hang-up
    // while the component has the port closed.
    SlaveKeepOpen = slaveFd;
    Slave = QString::fromLocal8Bit(name);
    // Lets ReadFarEnd get control back when nothing waits, so it can check its deadline.
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair()
{
    if (SlaveKeepOpen >= 0)
        close(SlaveKeepOpen);
    if (Master >= 0)
        close(Master);
}

void PtyPair::WriteFarEnd(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take only part: after 4 of 10 bytes, the next starts at offset 4 with 6
        // left.
        const ssize_t n = write(Master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "write to pty failed: " << strerror(errno);
            return;
        }
    }
}

QByteArray PtyPair::ReadFarEnd(int count, int timeoutMs)
{
    QByteArray got;
    QDeadlineTimer deadline(timeoutMs);
    while (got.size() < count && !deadline.hasExpired()) {
        char buffer[4096];
        const ssize_t n = read(Master, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, n);
            continue;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd p{Master, POLLIN, 0};
        poll(&p, 1, 5);
    }
    // Fewer than `count` bytes after a timeout, or more when one read took extra.
    return got;
}
