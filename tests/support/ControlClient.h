#pragma once
// A client of the control channel on plain POSIX calls, as a test suite in
// another language would talk to it: one line out, lines back. Reading keeps
// this thread's event loop running, so that a window or a channel in the
// test's own process answers meanwhile.
#include "support/WaitUntil.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A status answer without the fields a run draws or counts (each device's
// fault seed, the last frame's sequence number, the version), for comparing
// the rest whole.
inline QJsonObject WithoutRunFields(QJsonObject status)
{
    for (const char* key : {"faultSeeds", "seq", "version"})
        status.remove(QLatin1String(key));
    return status;
}

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient() { Close(); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Connects; false with errno in Errno.
    bool Connect(const QString& path)
    {
        Close();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), std::min(size_t(name.size()), sizeof address.sun_path - 1));
        Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            Errno = errno;
            Close();
            return false;
        }
        ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
        return true;
    }
    void Close()
    {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }

    // The whole line and its line end, as far as the socket takes it now and
    // within the events of a few seconds.
    bool Send(const QByteArray& line)
    {
        const QByteArray out = line + '\n';
        qsizetype done = 0;
        WaitUntil(
            [&] {
                const ssize_t sent = ::send(Fd, out.constData() + done, size_t(out.size() - done), MSG_NOSIGNAL);
                if (sent > 0)
                    done += sent;
                return done == out.size() || (sent < 0 && errno != EAGAIN);
            },
            5000);
        return done == out.size();
    }

    // The next line; none when none came in time or the connection ended
    // (Ended then).
    std::optional<QByteArray> ReadLine(int timeoutMs = 5000)
    {
        WaitUntil([this] { return In.contains('\n') || !Pull(); }, timeoutMs);
        const qsizetype end = In.indexOf('\n');
        if (end < 0)
            return std::nullopt;
        QByteArray line = In.left(end);
        In.remove(0, end + 1);
        return line;
    }

    // Sends a line and reads its answer as an object (empty when none came).
    QJsonObject Ask(const QByteArray& line, int timeoutMs = 5000)
    {
        if (!Send(line))
            return QJsonObject();
        const std::optional<QByteArray> answer = ReadLine(timeoutMs);
        return answer ? QJsonDocument::fromJson(*answer).object() : QJsonObject();
    }

    // Reads until the server has closed the connection; false when it does
    // not within the time. Bytes read are counted in BytesRead.
    bool ReadToEnd(int timeoutMs = 5000)
    {
        return WaitUntil([this] { return !Pull(); }, timeoutMs) && Ended;
    }
    // Whether the other side closes within the time, told without reading
    // (what waits to be read stays).
    bool ClosedByPeer(int timeoutMs)
    {
        return WaitUntil(
            [this] {
                pollfd p{Fd, POLLRDHUP, 0};
                return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
            },
            timeoutMs);
    }

    int Fd = -1;
    int Errno = 0;
    bool Ended = false;
    qint64 BytesRead = 0;
    QByteArray In;

private:
    // Takes what waits; false once the connection has ended.
    bool Pull()
    {
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::recv(Fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                In.append(buffer, qsizetype(got));
                BytesRead += got;
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                return true;
            Ended = true;
            return false;
        }
    }
};
