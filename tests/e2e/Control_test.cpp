// The control channel of the built program run headless, a libmodbus master
// on the socat pair and control clients interleaved with it: a value set is
// what the master reads, a master's write answers a pending wait, a fault
// for one request fails exactly one, the counters tell what the master sent;
// two clients at once, a client that never reads dropped while the master
// is served; the socket owner-only and gone after SIGTERM; --send's exit
// statuses.
#include "HeadlessProcess.h"
#include "ModbusMaster.h"
#include "registers/DeviceFile.h"
#include "support/ControlClient.h"
#include "support/WaitUntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <modbus.h>

#include <atomic>
#include <csignal>
#include <future>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QByteArray Device17 = R"({"format": "varnel-device", "version": 2, "busMode": true,
  "devices": [{"deviceAddress": 17, "holdingRegisters": [{"address": 10, "value": 1234}]}]})";

QJsonObject Parsed(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

class HeadlessControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        Socket = Slave.PathOf("control.sock");
        ASSERT_TRUE(Slave.ServeDevice(Device17, {QStringLiteral("--control"), Socket})) << Slave.Failure.toStdString();
        ASSERT_TRUE(Client.Connect(Socket)) << std::strerror(Client.Errno);
        // Short: several calls here expect no reply.
        Master = std::make_unique<ModbusMaster>(Slave.Pair.MasterPath(), 17, 300);
        ASSERT_TRUE(Master->Connected()) << Master->Error().toStdString();
    }

    // A master call on a thread of its own while this one keeps reading.
    static MasterResult OnMaster(const std::function<MasterResult()>& call)
    {
        auto result = std::async(std::launch::async, call);
        EXPECT_TRUE(
            WaitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
        return result.get();
    }

    HeadlessProcess Slave;
    QString Socket;
    ControlClient Client;
    std::unique_ptr<ModbusMaster> Master;
};

TEST_F(HeadlessControl, SetReadFaultForOneRequestAndCounters)
{
    EXPECT_EQ(WithoutRunFields(Client.Ask(R"({"cmd": "status", "id": 1})")),
              Parsed(R"({"ok": true, "portOpen": true, "devices": [17], "id": 1})"));
    EXPECT_EQ(Client.Ask(R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 5, "values": [42, 43]})"),
              Parsed(R"({"ok": true})"));
    const MasterResult read = Master->ReadHolding(5, 2);
    EXPECT_TRUE(read.Ok()) << modbus_strerror(read.Errno);
    EXPECT_EQ(read.Values, (std::vector<uint16_t>{42, 43}));

    // No reply for one request: the next read fails, the one after succeeds.
    EXPECT_EQ(Client.Ask(R"({"cmd": "faults", "device": 17, "faults": {"noReply": {"on": true}}, "forRequests": 1})"),
              Parsed(R"({"ok": true})"));
    const MasterResult struck = Master->ReadHolding(10, 1);
    EXPECT_EQ(struck.Rc, -1);
    EXPECT_EQ(struck.Errno, ETIMEDOUT) << modbus_strerror(struck.Errno);
    const MasterResult after = Master->ReadHolding(10, 1);
    EXPECT_TRUE(after.Ok()) << modbus_strerror(after.Errno);
    EXPECT_EQ(after.Values, (std::vector<uint16_t>{1234}));

    // The counters from here on: what the master sends next.
    EXPECT_EQ(Client.Ask(R"({"cmd": "reset-counters"})"), Parsed(R"({"ok": true})"));
    EXPECT_TRUE(Master->ReadHolding(0, 3).Ok());
    EXPECT_TRUE(Master->ReadCoils(0, 8).Ok());
    EXPECT_TRUE(Master->WriteRegister(3, 7).Ok());
    EXPECT_EQ(Master->ReadHolding(65535, 2).Errno, EMBXILADD);
    Master->SetSlave(18);
    EXPECT_EQ(Master->ReadHolding(0, 1).Errno, ETIMEDOUT);
    EXPECT_EQ(Client.Ask(R"({"cmd": "counters"})"), Parsed(R"({"ok": true, "devices": [
        {"device": 17, "requests": {"1": 1, "3": 2, "6": 1}, "answered": 4, "exceptions": {"2": 1}, "busy": 0,
         "faults": {"noReply": 0, "delay": 0, "exception": 0, "corrupt": 0, "split": 0, "close": 0}}],
        "bus": {"otherDevice": 1, "broadcastsApplied": 0, "badCrc": 0, "incomplete": 0, "tooShort": 0}})"));
}

// Faults set for a number of requests pass: a run stopped while they last
// saves the faults the device had before them (here an exception to writes,
// from its file), and a run from the save answers the next read at once, as
// the stopped one would have once they had passed.
TEST(HeadlessControlSave, FaultsForSomeRequestsAreNotSavedAndTheRestartAnswers)
{
    const QByteArray device = R"({"format": "varnel-device", "version": 2, "busMode": true,
      "devices": [{"deviceAddress": 17, "holdingRegisters": [{"address": 10, "value": 1234}],
                   "faults": {"exception": {"on": true, "code": 6, "functions": [6]}}}]})";
    HeadlessProcess first;
    const QString socket = first.PathOf("control.sock");
    const QString saved = first.PathOf("saved.json");
    ASSERT_TRUE(first.ServeDevice(device, {QStringLiteral("--control"), socket, QStringLiteral("--save-on-exit"), saved}))
        << first.Failure.toStdString();
    ControlClient client;
    ASSERT_TRUE(client.Connect(socket)) << std::strerror(client.Errno);
    EXPECT_EQ(client.Ask(R"({"cmd": "faults", "device": 17, "faults": {"noReply": {"on": true}}, "forRequests": 3})"),
              Parsed(R"({"ok": true})"));
    {
        ModbusMaster master(first.Pair.MasterPath(), 17, 300);
        ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
        EXPECT_EQ(master.ReadHolding(10, 1).Errno, ETIMEDOUT) << "the first of the three";
    }
    ASSERT_TRUE(first.EndWith(SIGTERM)) << first.Stderr().toStdString();

    BusDescription described;
    ASSERT_NO_THROW(described = ReadDeviceFile(saved));
    ASSERT_EQ(described.Devices.size(), 1u);
    EXPECT_FALSE(described.Devices[0].Faults.NoReply.On);
    EXPECT_TRUE(described.Devices[0].Faults.Exception.On);
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray savedBytes = file.readAll();
    HeadlessProcess second;
    ASSERT_TRUE(second.ServeDevice(savedBytes)) << second.Failure.toStdString();
    ModbusMaster master(second.Pair.MasterPath(), 17, 1000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    const MasterResult read = master.ReadHolding(10, 1);
    EXPECT_TRUE(read.Ok()) << modbus_strerror(read.Errno);
    EXPECT_EQ(read.Values, (std::vector<uint16_t>{1234}));
    EXPECT_EQ(master.WriteRegister(3, 7).Errno, EMBXSBUSY) << "the fault the device had before: exception 06";
}

// A second client's wait is answered by the master's write with its value,
// while the first client's commands are answered meanwhile.
TEST_F(HeadlessControl, AMastersWriteAnswersAPendingWait)
{
    ControlClient waiting;
    ASSERT_TRUE(waiting.Connect(Socket));
    ASSERT_TRUE(waiting.Send(
        R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 9, "timeoutMs": 20000, "id": "w"})"));
    EXPECT_EQ(Client.Ask(R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 9})"),
              Parsed(R"({"ok": true, "values": [0]})"));
    EXPECT_FALSE(waiting.ReadLine(0));
    const MasterResult write = OnMaster([this] { return Master->WriteRegisters(8, {5, 777}); });
    EXPECT_TRUE(write.Ok()) << modbus_strerror(write.Errno);
    const std::optional<QByteArray> answer = waiting.ReadLine();
    ASSERT_TRUE(answer);
    EXPECT_EQ(QJsonDocument::fromJson(*answer).object(), Parsed(R"({"ok": true, "value": 777, "id": "w"})"));

    ASSERT_TRUE(waiting.Send(R"({"cmd": "wait", "for": "requests", "device": 17, "count": 1, "timeoutMs": 50})"));
    EXPECT_EQ(QJsonDocument::fromJson(waiting.ReadLine().value_or("")).object(),
              Parsed(R"({"ok": false, "error": "timeout"})"));
}

// Clients at the most waits each, registered while a master polls, and a
// master's write that meets them all: every poll answered, every wait
// answered once with the value written to its register, and a line sent
// after the write answered after them.
TEST_F(HeadlessControl, ManyWaitsUnderAPollingMaster)
{
    constexpr int Clients = 16;
    constexpr int Waits = 1000;
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int c = 0; c < Clients; ++c) {
        clients.push_back(std::make_unique<ControlClient>());
        ASSERT_TRUE(clients.back()->Connect(Socket));
    }
    std::atomic<bool> polling{true};
    auto polls = std::async(std::launch::async, [this, &polling] {
        std::pair<int, int> done{0, 0};  // polls, failed
        while (polling) {
            ++done.first;
            done.second += Master->ReadHolding(10, 1).Ok() ? 0 : 1;
        }
        return done;
    });
    for (const auto& client : clients) {
        QByteArray lines;
        for (int i = 0; i < Waits; ++i)
            lines += R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": )" +
                     QByteArray::number(5 + i % 2) + R"(, "id": )" + QByteArray::number(i) + "}\n";
        ASSERT_TRUE(client->Send(lines + R"({"cmd": "status", "id": "registered"})"));
    }
    for (const auto& client : clients)
        EXPECT_EQ(QJsonDocument::fromJson(client->ReadLine(20000).value_or("")).object().value("id"),
                  QJsonValue("registered"));
    polling = false;
    const std::pair<int, int> registering = polls.get();
    EXPECT_GT(registering.first, 0);
    EXPECT_EQ(registering.second, 0);

    const MasterResult write = OnMaster([this] { return Master->WriteRegisters(5, {42, 43}); });
    EXPECT_TRUE(write.Ok()) << modbus_strerror(write.Errno);
    for (const auto& client : clients)
        ASSERT_TRUE(client->Send(R"({"cmd": "status", "id": "after"})"));
    for (const auto& client : clients) {
        // Register 5's waits, then 6's, each in the order they were made.
        for (int n = 0; n < Waits; ++n) {
            const int id = n < Waits / 2 ? 2 * n : 2 * (n - Waits / 2) + 1;
            const std::optional<QByteArray> line = client->ReadLine(20000);
            ASSERT_TRUE(line);
            const QJsonObject answer = QJsonDocument::fromJson(*line).object();
            ASSERT_EQ(answer.value("id"), QJsonValue(id)) << line->constData();
            EXPECT_EQ(answer.value("value"), QJsonValue(42 + id % 2));
        }
        EXPECT_EQ(QJsonDocument::fromJson(client->ReadLine().value_or("")).object().value("id"), QJsonValue("after"));
    }
    EXPECT_TRUE(Master->ReadHolding(5, 2).Ok());
}

// A client that asks for much and never reads is dropped once its answers
// pass the bound; the master and the other client are served throughout.
TEST_F(HeadlessControl, AClientThatNeverReadsIsDropped)
{
    ControlClient greedy;
    ASSERT_TRUE(greedy.Connect(Socket));
    QByteArray lines;
    constexpr int Asked = 20;  // each answer some 400 KB: 65536 values
    for (int i = 0; i < Asked; ++i)
        lines += R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 0, "count": 65536})"
                 "\n";
    ASSERT_EQ(::send(greedy.Fd, lines.constData(), size_t(lines.size()), MSG_NOSIGNAL), lines.size());
    EXPECT_EQ(Client.Ask(R"({"cmd": "status"})").value("ok"), QJsonValue(true));
    const MasterResult read = Master->ReadHolding(10, 1);
    EXPECT_TRUE(read.Ok()) << modbus_strerror(read.Errno);
    // Dropped while it does not read (its lines are taken in turn with the
    // others'); then it reads what was queued, then the end, far short of all
    // answers.
    EXPECT_TRUE(greedy.ClosedByPeer(10000));
    EXPECT_TRUE(greedy.ReadToEnd());
    EXPECT_LT(greedy.BytesRead, qint64(Asked) * 65536 * 2);
    EXPECT_TRUE(Slave.Running());
    EXPECT_EQ(Client.Ask(R"({"cmd": "status"})").value("ok"), QJsonValue(true));
}

// The socket is the owner's alone: mode 0600, and another user (nobody,
// from a child that has dropped root) is refused, though the folder lets
// it pass; after SIGTERM it is gone.
TEST_F(HeadlessControl, OwnerOnlyAndGoneAfterSigterm)
{
    struct stat made {};
    ASSERT_EQ(::lstat(QFile::encodeName(Socket).constData(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    EXPECT_EQ(made.st_uid, ::geteuid());

    ASSERT_EQ(::chmod(QFile::encodeName(Slave.Dir.path()).constData(), 0755), 0);
    if (::geteuid() == 0) {
        const QByteArray path = QFile::encodeName(Socket);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            constexpr uid_t Nobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                ::_exit(3);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::_exit(connected ? 1 : errno == EACCES ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: nobody connected, 2: refused for another reason, 3: no nobody";
    } else {
        // Not root: this user is the other one; a root-owned socket is not
        // at hand, so the mode above is what keeps others out.
        EXPECT_EQ(made.st_mode & 0077, 0u);
    }

    EXPECT_TRUE(Slave.EndWith(SIGTERM)) << Slave.Stderr().toStdString();
    EXPECT_FALSE(QFile::exists(Socket));
    EXPECT_TRUE(Client.ReadToEnd());
}

// --send: the answer on stdout; 0 when ok, 1 when not, 2 when nothing
// listens (the run ended, its socket gone).
TEST_F(HeadlessControl, SendExitStatuses)
{
    struct Case {
        const char* Name;
        const char* Line;
        int Exit;
        const char* Stdout;
    };
    const Case cases[] = {
        {"ok", R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 10, "id": 5})", 0,
         R"({"id":5,"ok":true,"values":[1234]})"},
        {"refused", R"({"cmd": "get", "device": 99, "table": "holdingRegisters", "address": 10})", 1,
         R"({"error":"\"device\": no device of this line answers at 99","ok":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QProcess send;
        send.start(Slave.Binary(),
                   {QStringLiteral("--control"), Socket, QStringLiteral("--send"), QLatin1String(c.Line)});
        ASSERT_TRUE(WaitUntil([&] { return send.state() == QProcess::NotRunning; }, 10000));
        EXPECT_EQ(send.exitCode(), c.Exit);
        EXPECT_EQ(send.readAllStandardOutput().trimmed(), QByteArray(c.Stdout));
    }
    ASSERT_TRUE(Slave.EndWith(SIGTERM));
    QProcess send;
    send.start(Slave.Binary(), {QStringLiteral("--control"), Socket, QStringLiteral("--send"), QStringLiteral("{}")});
    ASSERT_TRUE(send.waitForFinished(10000));
    EXPECT_EQ(send.exitCode(), 2);
    EXPECT_TRUE(send.readAllStandardError().contains("nothing listens on"));
}

}  // namespace
