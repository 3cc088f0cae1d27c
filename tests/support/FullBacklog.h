#pragma once
// A Unix domain socket at a path that a program listens on but never
// accepts on, its backlog full: listen(fd, 0), then connections until the
// kernel takes no more (a non-blocking connect says EAGAIN). Anyone who may
// write a folder can leave one there; a blocking connect to it waits for
// good.
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class FullBacklog {
public:
    explicit FullBacklog(const QString& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        Listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(Listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(Listener, 0) != 0)
            return;
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                Full = errno == EAGAIN;
                ::close(fd);
                return;
            }
            Waiting.push_back(fd);
        }
    }
    ~FullBacklog()
    {
        for (const int fd : Waiting)
            ::close(fd);
        ::close(Listener);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    // The backlog is full: the next connect would wait.
    bool Full = false;

private:
    int Listener = -1;
    std::vector<int> Waiting;
};
