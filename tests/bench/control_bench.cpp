// What control work costs a master: the built program runs headless in bus
// mode on a socat pty pair, this program polls it as the master (device 1,
// 10 holding registers from address 0) and drives 63 control clients at the
// documented limits meanwhile:
//
//   register   the 63 clients send 1000 waits each at once (63 000, the most)
//   write      a master write that meets 31 500 of them (half of each
//              client's, on holding register 5), then 63 000 (all on 5)
//   leave      the 63 clients close with the 31 500 waits still pending
//   flood      the 63 clients send 1000 plain status lines each at once
//
// The master's reply times under each load are set against a baseline of
// the same requests with the clients connected and quiet, measured in the
// same run, round by round in the order B L L B ..., so that the machine's
// own bursts fall on both sides. The figures: the median, the 99th
// percentile and the longest reply time, each under load and its difference
// from the baseline's; the write's own reply against a write that meets no
// wait; replies missed (no reply within 1 s).
//
// Usage: control_bench [--rounds N] [--varnel PATH]
//   --rounds  rounds of every load with its baselines (3)
//   --varnel  the program to measure (default: the one built beside this)
// Exit status: 0 every load added at most TargetAddedMs to the longest
// reply and missed none, 2 a target missed, 1 the measurement failed.
#include "SocatLinks.h"
#include "support/BitwiseCrc.h"
#include "support/ChildProcess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef VARNEL_BINARY
#error "VARNEL_BINARY must name the built program"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ControlClients = 63;
constexpr int WaitsPerClient = 1000;
constexpr int StatusPerClient = 1000;
constexpr int RegisterCount = 10;
constexpr int ReadReplyBytes = 3 + 2 * RegisterCount + 2;
constexpr int WriteReplyBytes = 8;
constexpr int MasterTimeoutMs = 1000;
constexpr double TargetAddedMs = 5.0;

// ---------------------------------------------------------------- the frames

std::vector<uint8_t> Frame(std::vector<uint8_t> bytes)
{
    const uint16_t crc = BitwiseCrc16(bytes.data(), bytes.size());
    bytes.push_back(uint8_t(crc & 0xFF));
    bytes.push_back(uint8_t(crc >> 8));
    return bytes;
}

const std::vector<uint8_t> ReadRequest = Frame({1, 3, 0, 0, 0, RegisterCount});

std::vector<uint8_t> WriteRequest(uint16_t address, uint16_t value)
{
    return Frame({1, 6, uint8_t(address >> 8), uint8_t(address), uint8_t(value >> 8), uint8_t(value)});
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// ------------------------------------------------------------------ processes

// ------------------------------------------------------------------ the master

struct Master {
    int Fd = -1;
    long Missed = 0;

    bool Open(const std::string& device)
    {
        Fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (Fd < 0)
            return false;
        termios tio{};
        if (::tcgetattr(Fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::cfsetispeed(&tio, B115200);
            ::cfsetospeed(&tio, B115200);
            ::tcsetattr(Fd, TCSANOW, &tio);
        }
        return true;
    }

    void DropInput()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        uint8_t junk[256];
        while (::read(Fd, junk, sizeof junk) > 0) {
        }
    }

    // One request and its whole reply; its time in ms, or a negative value
    // when no good reply came within MasterTimeoutMs.
    double Exchange(const std::vector<uint8_t>& request, int replyBytes)
    {
        const auto start = Clock::now();
        if (::write(Fd, request.data(), request.size()) != ssize_t(request.size())) {
            ++Missed;
            DropInput();
            return -1;
        }
        std::vector<uint8_t> reply(static_cast<size_t>(replyBytes), 0);
        int got = 0;
        const auto by = start + std::chrono::milliseconds(MasterTimeoutMs);
        while (got < replyBytes && Clock::now() < by) {
            pollfd p{Fd, POLLIN, 0};
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now()).count());
            if (::poll(&p, 1, std::max(left, 0) + 1) <= 0)
                continue;
            const ssize_t n = ::read(Fd, reply.data() + got, size_t(replyBytes - got));
            if (n > 0)
                got += int(n);
        }
        const double ms = Ms(Clock::now() - start);
        if (got != replyBytes || reply[0] != 1 || BitwiseCrc16(reply.data(), reply.size()) != 0) {
            ++Missed;
            DropInput();
            return -1;
        }
        return ms;
    }
};

// ------------------------------------------------------------ control clients

struct Client {
    int Fd = -1;
    std::string Out;
    size_t Sent = 0;
    std::string In;
    long Lines = 0;  // answers read
};

struct Clients {
    std::string Path;
    std::vector<Client> All;

    bool Connect()
    {
        All.assign(ControlClients, Client());
        for (Client& c : All) {
            c.Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, Path.c_str(), sizeof address.sun_path - 1);
            if (::connect(c.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                return false;
            ::fcntl(c.Fd, F_SETFL, ::fcntl(c.Fd, F_GETFL) | O_NONBLOCK);
        }
        // Each taken by the server before the load starts.
        for (Client& c : All)
            c.Out = "{\"cmd\": \"status\"}\n";
        return Pump([this] { return AllRead(1); }, 10000);
    }

    void Close()
    {
        for (Client& c : All)
            if (c.Fd >= 0)
                ::close(c.Fd);
        All.clear();
    }

    bool AllRead(long lines) const
    {
        return std::all_of(All.begin(), All.end(), [lines](const Client& c) { return c.Lines >= lines; });
    }

    long Read() const
    {
        long lines = 0;
        for (const Client& c : All)
            lines += c.Lines;
        return lines;
    }

    // Writes what is queued and reads answers until done() holds; false
    // when the time passed first or a connection ended.
    bool Pump(const std::function<bool()>& done, int timeoutMs)
    {
        const auto by = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<pollfd> fds(All.size());
        while (!done()) {
            if (Clock::now() > by)
                return false;
            for (size_t i = 0; i < All.size(); ++i)
                fds[i] = {All[i].Fd, short(POLLIN | (All[i].Sent < All[i].Out.size() ? POLLOUT : 0)), 0};
            if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR)
                return false;
            for (size_t i = 0; i < All.size(); ++i) {
                Client& c = All[i];
                if (fds[i].revents & POLLOUT) {
                    const ssize_t n = ::send(c.Fd, c.Out.data() + c.Sent, c.Out.size() - c.Sent, MSG_NOSIGNAL);
                    if (n > 0)
                        c.Sent += size_t(n);
                }
                if (fds[i].revents & (POLLIN | POLLHUP)) {
                    char buffer[64 * 1024];
                    const ssize_t n = ::recv(c.Fd, buffer, sizeof buffer, 0);
                    if (n == 0)
                        return false;
                    if (n > 0) {
                        c.In.append(buffer, size_t(n));
                        size_t end;
                        while ((end = c.In.find('\n')) != std::string::npos) {
                            ++c.Lines;
                            c.In.erase(0, end + 1);
                        }
                    }
                }
            }
        }
        return true;
    }

    void Queue(const std::function<std::string(int client)>& lines)
    {
        for (size_t i = 0; i < All.size(); ++i) {
            All[i].Out = lines(int(i));
            All[i].Sent = 0;
        }
    }
};

// Half of a client's waits on holding register 5, the rest each on one of
// its own (1000 + the client's number); or all on 5.
std::string Waits(int client, bool allOnFive)
{
    std::string out;
    for (int i = 0; i < WaitsPerClient; ++i) {
        const int address = allOnFive || i % 2 == 0 ? 5 : 1000 + client;
        out += "{\"cmd\": \"wait\", \"for\": \"write\", \"device\": 1, \"table\": \"holdingRegisters\", \"address\": " +
               std::to_string(address) + ", \"id\": " + std::to_string(i) + "}\n";
    }
    // Answered once the client's waits before it are all registered.
    return out + "{\"cmd\": \"status\"}\n";
}

std::string Statuses(int)
{
    std::string out;
    for (int i = 0; i < StatusPerClient; ++i)
        out += "{\"cmd\": \"status\", \"id\": " + std::to_string(i) + "}\n";
    return out;
}

// ---------------------------------------------------------------- the figures

struct Samples {
    std::vector<double> Ms;
    long Missed = 0;

    void Add(double ms)
    {
        if (ms < 0)
            ++Missed;
        else
            Ms.push_back(ms);
    }
    double Quantile(double q) const
    {
        if (Ms.empty())
            return 0;
        std::vector<double> v = Ms;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
    }
    double Max() const { return Ms.empty() ? 0 : *std::max_element(Ms.begin(), Ms.end()); }
};

struct Phase {
    explicit Phase(std::string name) : Name(std::move(name)) {}
    std::string Name;
    Samples Load;
    Samples Base;
    double ControlMs = 0;  // the time the control work took, all rounds
};

// The master polls back to back while work runs on another thread, until
// it ends.
void PollDuring(Master& master, const std::function<void()>& work, Samples& into)
{
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        work();
        finished = true;
    });
    while (!finished)
        into.Add(master.Exchange(ReadRequest, ReadReplyBytes));
    worker.join();
}

void PollFor(Master& master, size_t requests, Samples& into)
{
    for (size_t i = 0; i < requests; ++i)
        into.Add(master.Exchange(ReadRequest, ReadReplyBytes));
}

void Print(const Phase& p)
{
    if (p.Load.Ms.empty()) {
        std::printf("%-34s %7d %8s %8s %8s   %8s %8s %8s   %5ld %5ld\n", p.Name.c_str(), 0, "-", "-", "-", "-", "-",
                    "-", p.Load.Missed, p.Base.Missed);
        return;
    }
    const double baseMedian = p.Base.Quantile(0.5);
    const double baseP99 = p.Base.Quantile(0.99);
    const double baseMax = p.Base.Max();
    std::printf("%-34s %7zu %8.3f %8.3f %8.3f   %+8.3f %+8.3f %+8.3f   %5ld %5ld\n", p.Name.c_str(), p.Load.Ms.size(),
                p.Load.Quantile(0.5), p.Load.Quantile(0.99), p.Load.Max(), p.Load.Quantile(0.5) - baseMedian,
                p.Load.Quantile(0.99) - baseP99, p.Load.Max() - baseMax, p.Load.Missed, p.Base.Missed);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    std::string varnel = VARNEL_BINARY;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--varnel" && i + 1 < argc)
            varnel = argv[++i];
        else {
            std::fprintf(stderr, "usage: control_bench [--rounds N] [--varnel PATH]\n");
            return 1;
        }
    }

    char pattern[] = "/tmp/varnel-control-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern;
    const std::string slaveEnd = (dir / "slave").string();
    const std::string masterEnd = (dir / "master").string();
    pid_t socat = socatlinks::StartSocat(slaveEnd, masterEnd, (dir / "socat.log").string(), true);
    socatlinks::LinksAppear(slaveEnd, masterEnd);
    fs::copy_file(varnel, dir / "varnel");
    {
        std::ofstream ini(dir / "modbus_cfg.ini", std::ios::binary);
        ini << "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" << slaveEnd << "\r\n";
        std::ofstream device(dir / "device.json", std::ios::binary);
        device << R"({"format": "varnel-device", "version": 2, "busMode": true, "devices": [{"deviceAddress": 1}]})";
    }
    const std::string control = (dir / "control").string();
    pid_t slave =
        Spawn({(dir / "varnel").string(), "--headless", "--device", (dir / "device.json").string(), "--control", control},
              {}, dir.string(), (dir / "varnel.log").string(), true);

    int status = 1;
    Master master;
    Clients clients;
    clients.Path = control;
    bool ok = master.Open(masterEnd);
    for (int i = 0; ok && i < 500 && !fs::exists(control); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The port open and the master answered.
    double first = -1;
    for (int i = 0; ok && i < 20 && first < 0; ++i)
        first = master.Exchange(ReadRequest, ReadReplyBytes);
    ok = ok && first >= 0 && clients.Connect();
    if (!ok)
        std::fprintf(stderr, "control_bench: the program did not start (see %s)\n", (dir / "varnel.log").c_str());

    Phase registering("register 63 x 1000 waits");
    Phase writeHalf("write meeting 31 500: its reply");
    Phase answeringHalf("  polls while 31 500 are answered");
    Phase leaving("63 clients leave, 31 500 pending");
    Phase writeAll("write meeting 63 000: its reply");
    Phase answeringAll("  polls while 63 000 are answered");
    Phase flood("flood of 63 x 1000 status lines");
    constexpr size_t BaseRequests = 200;
    const auto write = [&master](uint16_t address, uint16_t value) {
        return master.Exchange(WriteRequest(address, value), WriteReplyBytes);
    };

    for (int round = 0; ok && round < rounds; ++round) {
        // Baselines before the loads in even rounds, after them in odd ones.
        const bool baseFirst = round % 2 == 0;
        const auto baselines = [&] {
            PollFor(master, BaseRequests, registering.Base);
            PollFor(master, BaseRequests, answeringHalf.Base);
            PollFor(master, BaseRequests, leaving.Base);
            PollFor(master, BaseRequests, answeringAll.Base);
            PollFor(master, BaseRequests, flood.Base);
            for (int i = 0; i < 20; ++i) {
                writeHalf.Base.Add(write(7, uint16_t(i)));  // no wait on 7
                writeAll.Base.Add(write(7, uint16_t(i)));
            }
        };
        if (baseFirst)
            baselines();

        for (const bool allOnFive : {false, true}) {
            Phase& written = allOnFive ? writeAll : writeHalf;
            Phase& answering = allOnFive ? answeringAll : answeringHalf;
            const long met =
                allOnFive ? long(ControlClients) * WaitsPerClient : long(ControlClients) * WaitsPerClient / 2;
            // Register: every client's waits, then its status answered.
            clients.Queue([allOnFive](int client) { return Waits(client, allOnFive); });
            const long each = clients.All.front().Lines + 1;
            auto start = Clock::now();
            bool pumpOk = true;
            PollDuring(
                master, [&] { pumpOk = clients.Pump([&] { return clients.AllRead(each); }, 120000); }, registering.Load);
            ok = ok && pumpOk;
            registering.ControlMs += Ms(Clock::now() - start);
            // The write that meets them, then polls while they are answered.
            const long answeredBefore = clients.Read();
            start = Clock::now();
            std::atomic<bool> pumped{false};
            std::thread pump([&] {
                pumpOk = clients.Pump([&] { return clients.Read() >= answeredBefore + met; }, 120000);
                pumped = true;
            });
            written.Load.Add(write(5, uint16_t(round + 1)));
            while (!pumped)
                answering.Load.Add(master.Exchange(ReadRequest, ReadReplyBytes));
            pump.join();
            ok = ok && pumpOk;
            answering.ControlMs += Ms(Clock::now() - start);
            if (!allOnFive) {
                // Leave with the other half pending, and come again.
                start = Clock::now();
                PollDuring(
                    master,
                    [&] {
                        clients.Close();
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    },
                    leaving.Load);
                leaving.ControlMs += Ms(Clock::now() - start);
                ok = ok && clients.Connect();
            }
        }
        // The flood.
        clients.Queue(Statuses);
        const long before = clients.Read();
        const auto start = Clock::now();
        bool floodOk = true;
        PollDuring(
            master,
            [&] {
                floodOk = clients.Pump([&] { return clients.Read() >= before + long(ControlClients) * StatusPerClient; },
                                       120000);
            },
            flood.Load);
        ok = ok && floodOk;
        flood.ControlMs += Ms(Clock::now() - start);

        if (!baseFirst)
            baselines();
        std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }

    if (ok) {
        std::printf("control_bench: %s, %d rounds; master reply times in ms, the baseline's the same requests with\n"
                    "the clients connected and quiet, measured between the loads\n\n",
                    varnel.c_str(), rounds);
        std::printf("%-34s %7s %8s %8s %8s   %8s %8s %8s   %5s %5s\n", "load", "replies", "median", "p99", "max",
                    "+median", "+p99", "+max", "miss", "bmiss");
        const Phase* phases[] = {&registering, &writeHalf, &answeringHalf, &leaving, &writeAll, &answeringAll, &flood};
        bool met = true;
        for (const Phase* p : phases) {
            Print(*p);
            met = met && p->Load.Missed == 0 && p->Load.Max() - p->Base.Max() <= TargetAddedMs;
        }
        std::printf("\nbaseline: median %.3f ms, p99 %.3f ms, max %.3f ms over %zu replies\n", flood.Base.Quantile(0.5),
                    flood.Base.Quantile(0.99), flood.Base.Max(), flood.Base.Ms.size());
        std::printf("control work per round: register %.0f ms, answer 31 500 %.0f ms, leave %.0f ms (300 ms of it "
                    "a pause), answer 63 000 %.0f ms, flood %.0f ms\n",
                    registering.ControlMs / rounds / 2, answeringHalf.ControlMs / rounds, leaving.ControlMs / rounds,
                    answeringAll.ControlMs / rounds, flood.ControlMs / rounds);
        std::printf("target: every load adds at most %.0f ms to the longest reply and misses none: %s\n", TargetAddedMs,
                    met ? "met" : "MISSED");
        status = met ? 0 : 2;
    }
    clients.Close();
    if (master.Fd >= 0)
        ::close(master.Fd);
    StopSpawned(slave);
    StopSpawned(socat);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
