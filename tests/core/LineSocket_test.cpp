// The line socket server on real Unix domain sockets in a temporary folder:
// what it makes of what is at its path before it, the mode of the socket,
// lines from several clients, a line over the bound, and the removal at the
// end; the links on the way to it and the length of its folder; and the
// client's side of one exchange, bounded in time.
#include "framework/LineSocket.h"
#include "support/ControlClient.h"
#include "support/FullBacklog.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A socket bound at path: listening (someone accepts) or closed at once,
// which leaves the file as a process that ended leaves it.
int BoundSocket(const QString& path, bool listening)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 1), 0);
        return fd;
    }
    ::close(fd);
    return -1;
}

struct PathCase {
    const char* Name;
    const char* Before;   // what is at the path: "nothing", "stale", "listening", "backlog", "file", "folder", "link"
    const char* Refusal;  // empty: it listens
};

const PathCase PathCases[] = {
    {"nothing_there", "nothing", ""},
    {"a_stale_socket_is_replaced", "stale", ""},
    {"a_socket_listened_on", "listening", "another program listens on it"},
    // Its listener never accepts: a blocking look would wait for good.
    {"a_listener_with_a_full_backlog", "backlog", "another program listens on it"},
    {"a_link_to_a_stale_socket", "link", "the path exists and is not a socket"},
    {"a_regular_file", "file", "the path exists and is not a socket"},
    {"a_folder", "folder", "the path exists and is not a socket"},
};

class WhatIsThere : public ::testing::TestWithParam<PathCase> {};

TEST_P(WhatIsThere, ListensOrSaysWhy)
{
    const PathCase& row = GetParam();
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("control.sock"));
    const std::string before = row.Before;
    int other = -1;
    if (before == "stale" || before == "listening")
        other = BoundSocket(path, before == "listening");
    std::unique_ptr<FullBacklog> backlog;
    if (before == "backlog") {
        backlog = std::make_unique<FullBacklog>(path);
        ASSERT_TRUE(backlog->Full);
    }
    if (before == "link") {
        const QString stale = folder.filePath(QStringLiteral("stale.sock"));
        BoundSocket(stale, false);
        ASSERT_EQ(::symlink("stale.sock", QFile::encodeName(path).constData()), 0);
    }
    if (before == "file") {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    if (before == "folder") {
        ASSERT_TRUE(QDir().mkdir(path));
    }

    {
        TLineSocketServer server;
        ::alarm(10);  // a look that waits for good ends the test
        const QString problem = server.Listen(path);
        ::alarm(0);
        if (*row.Refusal) {
            EXPECT_EQ(problem, QStringLiteral("Cannot listen on %1: %2").arg(path, QLatin1String(row.Refusal)));
        } else {
            EXPECT_EQ(problem, QString());
            struct stat made {};
            ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &made), 0);
            EXPECT_TRUE(S_ISSOCK(made.st_mode));
            EXPECT_EQ(made.st_mode & 07777, 0600u);
            ControlClient client;
            EXPECT_TRUE(client.Connect(path));
        }
        // Nothing is left of the folder it binds in.
        EXPECT_EQ(QDir(folder.path())
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                      .filter(QStringLiteral(".varnel")),
                  QStringList());
    }
    // Its own socket goes with it; what was there before and refused stays.
    EXPECT_EQ(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), *row.Refusal != '\0');
    if (before == "file") {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("keep me"));
    }
    if (other >= 0)
        ::close(other);
}

INSTANTIATE_TEST_SUITE_P(Table, WhatIsThere, ::testing::ValuesIn(PathCases),
                         [](const ::testing::TestParamInfo<PathCase>& row) { return std::string(row.param.Name); });

// The socket is bound in a fresh folder inside the path's folder before it
// is linked to its name, so that folder's path, not the path, is what a
// socket address must hold: at most 107 - 25 = 82 bytes
// ("/.varnel-control-XXXXXX/s" is 25).
TEST(ControlSocketPath, TheLongestFolderAndPath)
{
    struct Case {
        const char* Name;
        int FolderBytes;
        int NameBytes;
        const char* Refusal;  // "%1" the folder, "%2" its bytes; empty: it listens
    };
    const Case cases[] = {
        {"the longest folder, a path of 107 bytes", 82, 24, ""},
        {"a folder of 83 bytes", 83, 1,
         "its folder %1 has %2 bytes, and at most 82 can be: the socket is made in a fresh folder inside it first"},
        {"a path of 108 bytes", 82, 25, "a socket path has 1 to 107 bytes"},
    };
    QTemporaryDir base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString folder = base.path() + u'/' + QString(c.FolderBytes - int(base.path().size()) - 1, u'f');
        ASSERT_EQ(folder.size(), c.FolderBytes);
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + u'/' + QString(c.NameBytes, u's');
        TLineSocketServer server;
        const QString problem = server.Listen(path);
        if (*c.Refusal) {
            EXPECT_EQ(problem, QStringLiteral("Cannot listen on %1: %2")
                                   .arg(path, QString::fromUtf8(c.Refusal).arg(folder, QString::number(c.FolderBytes))));
        } else {
            EXPECT_EQ(problem, QString());
            ControlClient client;
            EXPECT_TRUE(client.Connect(path));
        }
    }
}

// The links on the way to the socket's folder are looked at as those to a
// file the program writes: another user's link to a folder, in a folder all
// may write (sticky, as /tmp), is refused and nothing is made where it
// points; the user's own link to a folder in a folder only they may change
// is followed.
TEST(ControlSocketPath, LinksOnTheWay)
{
    QTemporaryDir dir;
    const QString shared = dir.filePath(QStringLiteral("shared"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QByteArray target = QFile::encodeName(elsewhere);

    const QString own = dir.filePath(QStringLiteral("mine"));
    ASSERT_EQ(::symlink(target.constData(), QFile::encodeName(own).constData()), 0);
    {
        TLineSocketServer server;
        ASSERT_EQ(server.Listen(own + QStringLiteral("/control.sock")), QString());
        EXPECT_TRUE(QFileInfo(elsewhere + QStringLiteral("/control.sock")).exists());
    }

    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a link to another user";
    const QString planted = shared + QStringLiteral("/folder");
    ASSERT_EQ(::symlink(target.constData(), QFile::encodeName(planted).constData()), 0);
    ASSERT_EQ(::lchown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
    TLineSocketServer server;
    const QString path = planted + QStringLiteral("/control.sock");
    EXPECT_EQ(server.Listen(path),
              QStringLiteral("Cannot listen on %1: %2 is a symbolic link of another user (uid 65534); nothing is "
                             "written through it")
                  .arg(path, planted));
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList());
}

class Served : public ::testing::Test {
protected:
    void SetUp() override
    {
        Path = Folder.filePath(QStringLiteral("s"));
        ASSERT_EQ(Server.Listen(Path), QString());
        // An echo: each line back, with the client's number.
        Server.OnLine = [this](uint64_t client, const QByteArray& line) {
            Server.Send(client, QByteArray::number(client) + ':' + line);
        };
        Server.OnClosed = [this](uint64_t client) { Closed.push_back(client); };
    }

    QTemporaryDir Folder;
    QString Path;
    TLineSocketServer Server;
    std::vector<uint64_t> Closed;
};

// Lines of several clients, each answered to its own; CR LF and blank lines.
TEST_F(Served, SeveralClientsEachTheirOwnLines)
{
    ControlClient first;
    ControlClient second;
    ASSERT_TRUE(first.Connect(Path));
    ASSERT_TRUE(second.Connect(Path));
    ASSERT_TRUE(first.Send("a\r"));
    ASSERT_TRUE(second.Send("\n  \nb"));
    EXPECT_EQ(first.ReadLine(), QByteArray("1:a"));
    EXPECT_EQ(second.ReadLine(), QByteArray("2:b"));
    ASSERT_TRUE(WaitUntil([this] { return Server.ClientCount() == 2; }));
    second.Close();
    ASSERT_TRUE(WaitUntil([this] { return !Closed.empty(); }));
    EXPECT_EQ(Closed, std::vector<uint64_t>{2});
    ASSERT_TRUE(first.Send("c"));
    EXPECT_EQ(first.ReadLine(), QByteArray("1:c"));
}

// Lines are handed on a slice at a time, the clients in turn: a marker
// queued at the first line comes after at most a slice, and the second
// client's first line before the first client's last; each client's lines
// in their order.
TEST_F(Served, LinesInSlicesTheClientsInTurn)
{
    constexpr int Slice = 3;
    constexpr int Lines = 6;
    Server.SetSliceLines(Slice);
    std::vector<QByteArray> handed;
    size_t beforeMarker = 0;
    Server.OnLine = [&](uint64_t client, const QByteArray& line) {
        if (handed.empty())
            QMetaObject::invokeMethod(
                &Server, [&] { beforeMarker = handed.size(); }, Qt::QueuedConnection);
        handed.push_back(line);
        Server.Send(client, line);
    };
    ControlClient first;
    ControlClient second;
    ASSERT_TRUE(first.Connect(Path));
    ASSERT_TRUE(second.Connect(Path));
    QByteArray a;
    QByteArray b;
    for (int i = 1; i <= Lines; ++i) {
        a += "a" + QByteArray::number(i) + '\n';
        b += "b" + QByteArray::number(i) + '\n';
    }
    // Both sent before the server reads either: it runs on this thread.
    ASSERT_EQ(::send(first.Fd, a.constData(), size_t(a.size()), MSG_NOSIGNAL), a.size());
    ASSERT_EQ(::send(second.Fd, b.constData(), size_t(b.size()), MSG_NOSIGNAL), b.size());
    for (int i = 1; i <= Lines; ++i) {
        EXPECT_EQ(first.ReadLine(), "a" + QByteArray::number(i));
        EXPECT_EQ(second.ReadLine(), "b" + QByteArray::number(i));
    }
    EXPECT_GE(beforeMarker, 1u);
    EXPECT_LE(beforeMarker, size_t(Slice));
    const auto at = [&](const QByteArray& line) {
        return std::find(handed.begin(), handed.end(), line) - handed.begin();
    };
    EXPECT_LT(at("b1"), at("a" + QByteArray::number(Lines)));
}

// While held, no line is handed on; released, the lines waiting go on.
TEST_F(Served, HeldLinesGoOnOnceReleased)
{
    Server.HoldLines(true);
    ControlClient client;
    ASSERT_TRUE(client.Connect(Path));
    ASSERT_TRUE(client.Send("one\ntwo"));
    EXPECT_FALSE(client.ReadLine(200));
    Server.HoldLines(false);
    EXPECT_EQ(client.ReadLine(), QByteArray("1:one"));
    EXPECT_EQ(client.ReadLine(), QByteArray("1:two"));
}

// What a client sends after its last line end before it closes is its last
// line: carried out, and answered when the client still reads (it shut
// its writing side only). Lines after an answer it could not take (it had
// closed) are carried out too.
TEST_F(Served, ALastLineWithoutALineEnd)
{
    std::vector<QByteArray> handed;
    Server.OnLine = [&](uint64_t client, const QByteArray& line) {
        handed.push_back(line);
        Server.Send(client, line);
    };
    ControlClient halfClosed;
    ASSERT_TRUE(halfClosed.Connect(Path));
    ASSERT_EQ(::send(halfClosed.Fd, "first\nlast", 10, MSG_NOSIGNAL), 10);
    ASSERT_EQ(::shutdown(halfClosed.Fd, SHUT_WR), 0);
    EXPECT_EQ(halfClosed.ReadLine(), QByteArray("first"));
    EXPECT_EQ(halfClosed.ReadLine(), QByteArray("last"));
    EXPECT_TRUE(halfClosed.ReadToEnd());
    EXPECT_EQ(Closed, std::vector<uint64_t>{1});

    ControlClient gone;
    ASSERT_TRUE(gone.Connect(Path));
    QByteArray many;
    for (int i = 0; i < 1000; ++i)
        many += "line " + QByteArray::number(i) + '\n';
    many += "the end";
    ASSERT_EQ(::send(gone.Fd, many.constData(), size_t(many.size()), MSG_NOSIGNAL), many.size());
    gone.Close();
    ASSERT_TRUE(WaitUntil([this] { return Closed.size() == 2; }));
    ASSERT_EQ(handed.size(), 2u + 1001u);
    EXPECT_EQ(handed[2], QByteArray("line 0"));
    EXPECT_EQ(handed.back(), QByteArray("the end"));
}

// A line of 64 KiB is taken; one byte more ends the connection with a
// reason, after the lines before it were answered; other clients go on.
TEST_F(Served, ALineOverTheBoundEndsItsConnection)
{
    ControlClient client;
    ControlClient other;
    ASSERT_TRUE(client.Connect(Path));
    ASSERT_TRUE(other.Connect(Path));
    const QByteArray longest(TLineSocketServer::MaxLineBytes, 'x');
    ASSERT_TRUE(client.Send(longest));
    EXPECT_EQ(client.ReadLine(), "1:" + longest);
    ASSERT_TRUE(client.Send("before\n" + longest + 'x'));
    EXPECT_EQ(client.ReadLine(), QByteArray("1:before"));
    EXPECT_EQ(client.ReadLine(),
              QByteArray(R"({"ok":false,"error":"a line is longer than 65536 bytes; the connection is closed"})"));
    EXPECT_TRUE(client.ReadToEnd());
    // Without a line end as well.
    ControlClient endless;
    ASSERT_TRUE(endless.Connect(Path));
    ASSERT_EQ(::send(endless.Fd, longest.constData(), size_t(longest.size()), MSG_NOSIGNAL), longest.size());
    ASSERT_EQ(::send(endless.Fd, "yy", 2, MSG_NOSIGNAL), 2);
    EXPECT_TRUE(endless.ReadToEnd());
    ASSERT_TRUE(other.Send("still"));
    EXPECT_EQ(other.ReadLine(), QByteArray("2:still"));
}

// Answers pile up for a client that does not read until they would pass
// the bound: then it is dropped, and Send says so.
TEST_F(Served, AnswersBeyondTheBoundDropTheClient)
{
    ControlClient client;
    ASSERT_TRUE(client.Connect(Path));
    ASSERT_TRUE(WaitUntil([this] { return Server.ClientCount() == 1; }));
    const QByteArray answer(100 * 1024, 'a');
    int sent = 0;
    while (Server.Send(1, answer))
        ++sent;
    // The socket's own buffer takes some; the queue at most 1 MiB more.
    EXPECT_GE(sent, int(TLineSocketServer::MaxPendingBytes / answer.size()) - 1);
    EXPECT_LT(qint64(sent) * answer.size(), qint64(TLineSocketServer::MaxPendingBytes) * 8);
    EXPECT_EQ(Closed, std::vector<uint64_t>{1});
    EXPECT_TRUE(client.ReadToEnd());
}

// Clients past the most at once are told so and closed, without a number;
// once one goes, another is taken.
TEST_F(Served, ClientsPastTheMostAreRefused)
{
    std::vector<std::unique_ptr<ControlClient>> clients;
    // One at a time, each taken before the next: connections not yet taken
    // fill the listen queue, and a connect then waits.
    for (int i = 0; i < TLineSocketServer::MaxClients; ++i) {
        clients.push_back(std::make_unique<ControlClient>());
        ASSERT_TRUE(clients.back()->Connect(Path));
        ASSERT_TRUE(WaitUntil([this, i] { return Server.ClientCount() == i + 1; }));
    }
    ControlClient extra;
    ASSERT_TRUE(extra.Connect(Path));  // the kernel takes it; the server then refuses it
    EXPECT_EQ(extra.ReadLine(), QByteArray(R"({"ok":false,"error":"64 clients are connected; no more are taken"})"));
    EXPECT_TRUE(extra.ReadToEnd());
    clients.front()->Close();
    ASSERT_TRUE(WaitUntil([this] { return Server.ClientCount() == TLineSocketServer::MaxClients - 1; }));
    ControlClient next;
    ASSERT_TRUE(next.Connect(Path));
    ASSERT_TRUE(next.Send("in"));
    EXPECT_EQ(next.ReadLine(), QByteArray::number(TLineSocketServer::MaxClients + 1) + ":in");
}

// The client's side: an answer, nobody listening, a wait for the socket.
TEST_F(Served, ExchangeLine)
{
    auto answered = std::async(std::launch::async, [this] { return ExchangeLine(Path, "hello"); });
    ASSERT_TRUE(WaitUntil([&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const LineExchange exchange = answered.get();
    EXPECT_EQ(exchange.Result, LineExchange::Outcome::Answered);
    EXPECT_EQ(exchange.Answer, QByteArray("1:hello"));

    const QString later = Folder.filePath(QStringLiteral("later"));
    EXPECT_EQ(ExchangeLine(later, "x").Result, LineExchange::Outcome::NotListening);
    auto waited = std::async(std::launch::async, [later] { return ExchangeLine(later, "late", 10000); });
    TLineSocketServer second;
    ASSERT_EQ(second.Listen(later), QString());
    second.OnLine = [&second](uint64_t client, const QByteArray& line) { second.Send(client, "2nd:" + line); };
    ASSERT_TRUE(WaitUntil([&] { return waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    EXPECT_EQ(waited.get().Answer, QByteArray("2nd:late"));
}

// A program that listens but does not answer is waited for a bounded time,
// whether it takes the connection and never reads (stopped) or takes none,
// its backlog full: the outcome says so, distinct from nobody listening.
TEST(ExchangeLineBounded, NoAnswerInTime)
{
    struct Case {
        const char* Name;
        bool BacklogFull;
    };
    for (const Case& c : {Case{"taken, never answered", false}, Case{"a full backlog", true}}) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("s"));
        std::unique_ptr<FullBacklog> backlog;
        int silent = -1;
        if (c.BacklogFull) {
            backlog = std::make_unique<FullBacklog>(path);
            ASSERT_TRUE(backlog->Full);
        } else {
            silent = BoundSocket(path, true);
        }
        const auto start = std::chrono::steady_clock::now();
        ::alarm(10);  // an exchange that waits for good ends the test
        const LineExchange exchange = ExchangeLine(path, "{\"cmd\": \"status\"}", 0, 300);
        ::alarm(0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_EQ(exchange.Result, LineExchange::Outcome::NoAnswer);
        EXPECT_EQ(exchange.Reason, QStringLiteral("%1: no answer within 300 ms").arg(path));
        if (silent >= 0)
            ::close(silent);
    }
}

}  // namespace
