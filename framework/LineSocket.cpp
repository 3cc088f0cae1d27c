#include "framework/LineSocket.h"

#include "framework/QuotedText.h"
#include "framework/WritePlace.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The path as a socket address; false when it does not fit.
bool SocketAddress(const QByteArray& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The name must leave room for a closing zero byte, which the memset supplies: with the 108
    // bytes Linux gives sun_path, 107 fit and 108 are refused.
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

// Whether someone listens on the socket at address: a connect that is taken
// (true), or refused (false, with errno: ECONNREFUSED for a socket left by a
// process that has ended). Never waits: a listener whose backlog is full
// (EAGAIN) would hold a blocking connect for good, and is someone's.
bool SomeoneListens(const sockaddr_un& address)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    ::close(probe);
    errno = error;
    return connected || error == EAGAIN || error == EINPROGRESS;
}

// The folder the socket is bound in before it is linked to its name: a fresh
// one inside the path's folder, of a name of this length.
constexpr qsizetype BindFolderNameLength = 22;  // ".varnel-control-" and 6 letters or digits

QByteArray BindFolderName()
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = ".varnel-control-";
    while (name.size() < BindFolderNameLength)
        name += Letters[QRandomGenerator::system()->bounded(int(sizeof Letters - 1))];
    return name;
}

}  // namespace

struct TLineSocketServer::Client {
    int Fd = -1;
    QByteArray In;  // received; the lines not yet handed on start at Next
    qsizetype Next = 0;
    QByteArray Out;
    bool Ended = false;   // it sent its last byte: once its lines are handed on and answered, it goes
    bool Deaf = false;    // it takes no more answers (a send failed): its lines are still carried out
    bool InTurn = false;  // in Turns
    std::unique_ptr<QSocketNotifier> Readable;
    std::unique_ptr<QSocketNotifier> Writable;

    bool LineWaits() const { return In.indexOf('\n', Next) >= 0; }
};

TLineSocketServer::TLineSocketServer(QObject* parent) : QObject(parent) {}

TLineSocketServer::~TLineSocketServer()
{
    // Its owner may be going too: no call goes out from here.
    OnLine = nullptr;
    OnClosed = nullptr;
    Close();
}

QString TLineSocketServer::Listen(const QString& path)
{
    Close();
    const QString shown = EscapedText(path);
    const auto refused = [&shown](const QString& reason) {
        return QStringLiteral("Cannot listen on %1: %2").arg(shown, reason);
    };
    const QByteArray target = QFile::encodeName(path);
    sockaddr_un address{};
    if (!SocketAddress(target, address))
        return refused(QStringLiteral("a socket path has 1 to %1 bytes").arg(sizeof address.sun_path - 1));

    // A link at the path is no socket; links on the way to its folder are
    // followed only when no other user could have placed them, and the
    // folder is held open from here on.
    struct stat existing {};
    const bool exists = ::lstat(target.constData(), &existing) == 0;
    if (!exists && errno != ENOENT)
        return refused(SystemReason(errno));
    if (exists && !S_ISSOCK(existing.st_mode))
        return refused(QStringLiteral("the path exists and is not a socket"));
    const TWritePlace place(path);
    if (!place.Ok())
        return refused(place.Problem());
    const int folder = place.FolderFd();
    const QByteArray& name = place.Name();
    if (place.Exists()) {
        if (!S_ISSOCK(place.Existing().st_mode))
            return refused(QStringLiteral("the path exists and is not a socket"));
        if (SomeoneListens(address))
            return refused(QStringLiteral("another program listens on it"));
        if (errno != ECONNREFUSED)
            return refused(SystemReason(errno));
        // A socket left by a process that has ended: replaced below.
        if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT)
            return refused(SystemReason(errno));
    }

    // Bound in a folder only the owner may enter, given mode 0600 there, then
    // linked to its name: at no moment can another user connect. bind takes
    // a path only, so the socket is looked for in the folder held open
    // afterwards: one bound elsewhere (a folder on the way replaced
    // meanwhile) is not taken.
    const QByteArray& folderPath = place.FolderPath();
    const qsizetype longestFolder = qsizetype(sizeof address.sun_path) - 1 - 1 - BindFolderNameLength - 2;
    if (folderPath.size() > longestFolder)
        return refused(QStringLiteral("its folder %1 has %2 bytes, and at most %3 can be: the socket is made in a "
                                      "fresh folder inside it first")
                           .arg(EscapedText(QFile::decodeName(folderPath)), QString::number(folderPath.size()),
                                QString::number(longestFolder)));
    QByteArray bindName;
    for (int attempt = 0; attempt < 100; ++attempt) {
        bindName = BindFolderName();
        if (::mkdirat(folder, bindName.constData(), S_IRWXU) == 0)
            break;
        if (errno != EEXIST)
            return refused(SystemReason(errno));
        bindName.clear();
    }
    if (bindName.isEmpty())
        return refused(SystemReason(EEXIST));
    const int bindFolder = ::openat(folder, bindName.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const auto removeBindFolder = [&] {
        if (bindFolder >= 0) {
            ::unlinkat(bindFolder, "s", 0);
            ::close(bindFolder);
        }
        ::unlinkat(folder, bindName.constData(), AT_REMOVEDIR);
    };
    if (bindFolder < 0) {
        const int error = errno;
        removeBindFolder();
        return refused(SystemReason(error));
    }
    sockaddr_un boundAddress{};
    SocketAddress((folderPath.endsWith('/') ? folderPath : folderPath + '/') + bindName + "/s", boundAddress);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto fail = [&](int error) {
        if (listener >= 0)
            ::close(listener);
        removeBindFolder();
        return refused(SystemReason(error));
    };
    if (listener < 0)
        return fail(errno);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&boundAddress), sizeof boundAddress) != 0)
        return fail(errno);
    struct stat bound {};
    if (::fstatat(bindFolder, "s", &bound, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno);
    if (!S_ISSOCK(bound.st_mode))
        return fail(ENOTSOCK);
    if (::fchmodat(bindFolder, "s", S_IRUSR | S_IWUSR, 0) != 0 || ::listen(listener, 16) != 0)
        return fail(errno);
    // link() never replaces: a file made at the path meanwhile is kept.
    if (::linkat(bindFolder, "s", folder, name.constData(), 0) != 0) {
        if (errno == EEXIST) {
            ::close(listener);
            removeBindFolder();
            return refused(QStringLiteral("another program made a file there meanwhile"));
        }
        return fail(errno);
    }
    removeBindFolder();
    struct stat made {};
    if (::fstatat(folder, name.constData(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        ::close(listener);
        return refused(SystemReason(error));
    }
    SocketPath = path;
    Listener = listener;
    SocketDevice = made.st_dev;
    SocketInode = made.st_ino;
    Accepting = std::make_unique<QSocketNotifier>(Listener, QSocketNotifier::Read);
    connect(Accepting.get(), &QSocketNotifier::activated, this, [this] { Accept(); });
    return QString();
}

void TLineSocketServer::Close()
{
    while (!Clients.empty())
        Drop(Clients.begin()->first);
    if (Listener < 0)
        return;
    Accepting.reset();
    ::close(Listener);
    Listener = -1;
    struct stat now {};
    const QByteArray target = QFile::encodeName(SocketPath);
    if (::lstat(target.constData(), &now) == 0 && now.st_dev == SocketDevice && now.st_ino == SocketInode)
        ::unlink(target.constData());
    SocketPath.clear();
}

void TLineSocketServer::Accept()
{
    for (;;) {
        const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the waiting client would wake this at once
            // again and again; it is taken once a client has gone.
            if (errno == EMFILE || errno == ENFILE)
                Accepting->setEnabled(false);
            return;  // else none waiting (EAGAIN), or one that went before it was taken
        }
        if (int(Clients.size()) >= MaxClients) {
            const QByteArray reason = QByteArrayLiteral("{\"ok\":false,\"error\":\"") + QByteArray::number(MaxClients) +
                                      " clients are connected; no more are taken\"}\n";
            ::send(fd, reason.constData(), size_t(reason.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        const uint64_t id = ++LastClient;
        auto client = std::make_unique<Client>();
        client->Fd = fd;
        client->Readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        client->Writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        client->Writable->setEnabled(false);
        connect(client->Readable.get(), &QSocketNotifier::activated, this, [this, id] { Receive(id); });
        connect(client->Writable.get(), &QSocketNotifier::activated, this, [this, id] {
            Flush(id);
            Advance(id);  // a client that ended goes once its answers are out
        });
        Clients.emplace(id, std::move(client));
    }
}

void TLineSocketServer::Receive(uint64_t id)
{
    auto found = Clients.find(id);
    if (found == Clients.end())
        return;
    Client& client = *found->second;
    // One read a turn, so that a client that sends without end leaves the
    // others their turns.
    char buffer[16 * 1024];
    const ssize_t got = ::recv(client.Fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got > 0) {
        client.In.append(buffer, qsizetype(got));
    } else {
        // Closed (or reset): no more comes. What came after the last line
        // end is its last line; it is carried out with the others.
        client.Ended = true;
        client.Readable->setEnabled(false);
        if (client.In.size() > client.Next && !client.In.endsWith('\n'))
            client.In.append('\n');
    }
    Advance(id);
}

void TLineSocketServer::Advance(uint64_t id)
{
    auto found = Clients.find(id);
    if (found == Clients.end())
        return;
    Client& client = *found->second;
    if (client.InTurn)
        return;
    if (client.LineWaits()) {
        // Not read meanwhile: the lines waiting are all that is held of it.
        client.Readable->setEnabled(false);
        client.InTurn = true;
        Turns.push_back(id);
        QueueSlice();
        return;
    }
    client.In.remove(0, client.Next);
    client.Next = 0;
    if (client.In.size() > MaxLineBytes) {
        EndTooLong(id);
        return;
    }
    if (client.Ended) {
        if (client.Out.isEmpty() || client.Deaf)
            Drop(id);
        return;  // else once its answers are out (Flush)
    }
    client.Readable->setEnabled(true);
}

void TLineSocketServer::EndTooLong(uint64_t id)
{
    const QByteArray reason = QByteArrayLiteral("{\"ok\":false,\"error\":\"a line is longer than ") +
                              QByteArray::number(MaxLineBytes) + " bytes; the connection is closed\"}\n";
    ::send(Clients.at(id)->Fd, reason.constData(), size_t(reason.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    Drop(id);
}

void TLineSocketServer::QueueSlice()
{
    if (SliceQueued || Held || Turns.empty())
        return;
    SliceQueued = true;
    // Queued behind what is waiting already: the port's events among them.
    QMetaObject::invokeMethod(
        this, [this] { HandSlice(); }, Qt::QueuedConnection);
}

void TLineSocketServer::HoldLines(bool hold)
{
    Held = hold;
    QueueSlice();
}

void TLineSocketServer::HandSlice()
{
    SliceQueued = false;
    const auto start = std::chrono::steady_clock::now();
    const auto budget = std::chrono::milliseconds(SliceMs);
    int handed = 0;
    while (!Turns.empty() && !Held && handed < SliceLines) {
        const uint64_t id = Turns.front();
        Turns.pop_front();
        auto found = Clients.find(id);
        if (found == Clients.end())
            continue;
        Client& client = *found->second;
        client.InTurn = false;
        const qsizetype end = client.In.indexOf('\n', client.Next);
        QByteArray line = client.In.mid(client.Next, end - client.Next);
        client.Next = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > MaxLineBytes) {
            EndTooLong(id);
            continue;
        }
        if (!line.trimmed().isEmpty()) {
            ++handed;
            if (OnLine)
                OnLine(id, line);
        }
        Advance(id);  // its next line waits behind the other clients' in turn
        if (std::chrono::steady_clock::now() - start >= budget)
            break;
    }
    QueueSlice();
}

bool TLineSocketServer::Send(uint64_t id, const QByteArray& line)
{
    auto found = Clients.find(id);
    if (found == Clients.end())
        return false;
    Client& client = *found->second;
    if (client.Deaf)
        return false;
    if (client.Out.size() + line.size() + 1 > MaxPendingBytes) {
        Drop(id);
        return false;
    }
    client.Out += line;
    client.Out += '\n';
    Flush(id);
    return !client.Deaf;
}

void TLineSocketServer::Flush(uint64_t id)
{
    auto found = Clients.find(id);
    if (found == Clients.end())
        return;
    Client& client = *found->second;
    while (!client.Out.isEmpty() && !client.Deaf) {
        const ssize_t sent =
            ::send(client.Fd, client.Out.constData(), size_t(client.Out.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // The client went away. What it sent before is still carried
            // out; it goes once its lines are (its reading side tells).
            client.Deaf = true;
            client.Out.clear();
            break;
        }
        client.Out.remove(0, qsizetype(sent));
    }
    client.Writable->setEnabled(!client.Out.isEmpty());
}

void TLineSocketServer::Drop(uint64_t id)
{
    auto found = Clients.find(id);
    if (found == Clients.end())
        return;
    // The entry leaves the map before OnClosed runs, so a Send or Drop for this number from there
    // finds nothing.
    std::unique_ptr<Client> client = std::move(found->second);
    Clients.erase(found);
    // The notifiers may be the ones calling in: they go once their call ends.
    client->Readable->setEnabled(false);
    client->Writable->setEnabled(false);
    client->Readable.release()->deleteLater();
    client->Writable.release()->deleteLater();
    ::close(client->Fd);
    // A descriptor has just been freed, so accepting resumes if Accept had switched it off for
    // want of one.
    if (Accepting)
        Accepting->setEnabled(true);
    if (OnClosed)
        OnClosed(id);
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the events on fd until the deadline; false when it passed first.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, int(std::min<long long>(left, 60000)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true;  // the read or write that follows tells what is wrong
    }
}

}  // namespace

LineExchange ExchangeLine(const QString& path, const QByteArray& line, int connectWaitMs, int answerWaitMs)
{
    LineExchange exchange;
    const QString shown = EscapedText(path);
    sockaddr_un address{};
    if (!SocketAddress(QFile::encodeName(path), address)) {
        exchange.Result = LineExchange::Outcome::NotListening;
        exchange.Reason = QStringLiteral("%1 is no socket path").arg(shown);
        return exchange;
    }
    const auto noAnswer = [&] {
        exchange.Result = LineExchange::Outcome::NoAnswer;
        exchange.Reason = QStringLiteral("%1: no answer within %2 ms").arg(shown, QString::number(answerWaitMs));
        return exchange;
    };
    const auto connectDeadline = Clock::now() + std::chrono::milliseconds(connectWaitMs);
    // The answer's time runs from the moment a program is found listening.
    std::optional<Clock::time_point> answerDeadline;
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            exchange.Reason = SystemReason(errno);
            return exchange;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        ::close(fd);
        const auto now = Clock::now();
        if (error == EAGAIN) {
            // Listened on, but its backlog is full: the program takes no
            // connection now (stopped, or busy); tried again until the
            // answer's time is up.
            if (!answerDeadline)
                answerDeadline = now + std::chrono::milliseconds(answerWaitMs);
            if (now >= *answerDeadline)
                return noAnswer();
        } else {
            const bool nobody = error == ENOENT || error == ECONNREFUSED;
            if (!nobody || now >= connectDeadline) {
                exchange.Result = nobody ? LineExchange::Outcome::NotListening : LineExchange::Outcome::Failed;
                exchange.Reason = QStringLiteral("%1: %2").arg(shown, SystemReason(error));
                return exchange;
            }
            // The program that makes the socket is still starting.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!answerDeadline)
        answerDeadline = Clock::now() + std::chrono::milliseconds(answerWaitMs);
    const auto failed = [&](const QString& reason) {
        exchange.Reason = reason;
        ::close(fd);
        return exchange;
    };
    const QByteArray out = line + '\n';
    for (qsizetype done = 0; done < out.size();) {
        const ssize_t sent = ::send(fd, out.constData() + done, size_t(out.size() - done), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, *answerDeadline)) {
                ::close(fd);
                return noAnswer();
            }
            continue;
        }
        if (sent < 0)
            return failed(SystemReason(errno));
        done += sent;
    }
    char buffer[16 * 1024];
    for (;;) {
        const qsizetype end = exchange.Answer.indexOf('\n');
        if (end >= 0) {
            exchange.Answer.truncate(end);
            exchange.Result = LineExchange::Outcome::Answered;
            break;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLIN, *answerDeadline)) {
                ::close(fd);
                return noAnswer();
            }
            continue;
        }
        if (got <= 0)
            return failed(got == 0 ? QStringLiteral("the connection was closed before an answer came")
                                   : SystemReason(errno));
        exchange.Answer.append(buffer, qsizetype(got));
    }
    ::close(fd);
    return exchange;
}
