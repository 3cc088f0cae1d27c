// The Modbus TCP listener against libmodbus's own TCP server, measured side
// by side in one run, in rounds that alternate which goes first (A B, B A,
// ...), so that a shared, noisy machine slows both alike:
//
//   latency      paced reads, one at a time with a pause between, on one
//                connection to each, taking turns request by request: the
//                median round trip;
//   CPU          processor time of the server process per request, from
//                /proc/<pid>/task/*/schedstat (every thread's on-CPU time),
//                during the back-to-back load;
//   rate         back-to-back requests a second on one connection;
//   32 at once   the aggregate rate of 32 connections, each back to back,
//                from 32 threads of this program.
//
// Both servers run as child processes for the whole benchmark: this
// program's copy of libmodbus (modbus_new_tcp, modbus_tcp_listen, then
// modbus_receive and modbus_reply over a select of its connections, on a
// mapping of 65536 holding registers, the table the simulator holds), and
// the simulator headless with one --tcp listener and no serial port. The
// request reads 10 holding registers from address 0 of unit 1. Each figure
// of a round is ours over libmodbus's; a figure printed is the median of the
// rounds' ratios with their range, against its target.
//
// Usage: tcp_bench [--rounds N] [--slice S]
//   --rounds  rounds of every measurement, at least 8 (8)
//   --slice   seconds of each side's share of a round's load (0.5)
// Exit status: 0 all targets met, 2 a target missed, 1 the measurement failed.
//
// The program also serves as the libmodbus server when run as
//   tcp_bench --libmodbus-server <port>
#include "Medians.h"
#include "ProcessCpu.h"
#include "support/ChildProcess.h"

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef VARNEL_BINARY
#error "VARNEL_BINARY must name the built program"
#endif

namespace fs = std::filesystem;
using medians::Median;
using processcpu::Clock;

namespace {

constexpr int RegisterCount = 10;
constexpr int RequestBytes = 12;
constexpr int ReplyBytes = 9 + 2 * RegisterCount;
constexpr int Connections = 32;

// ------------------------------------------------------ the libmodbus server

int RunLibmodbusServer(int port)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx)
        return 1;
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 65536, 0);
    const int server = modbus_tcp_listen(ctx, Connections + 8);
    if (server < 0) {
        std::fprintf(stderr, "libmodbus server: %s\n", modbus_strerror(errno));
        return 1;
    }
    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int highest = server;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set ready = all;
        if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &ready))
                continue;
            if (fd == server) {
                const int client = accept(server, nullptr, nullptr);
                if (client >= 0 && client < FD_SETSIZE) {
                    FD_SET(client, &all);
                    highest = std::max(highest, client);
                } else if (client >= 0) {
                    close(client);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, mapping);
            } else if (rc == -1) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    modbus_mapping_free(mapping);
    modbus_free(ctx);
    return 0;
}

// ------------------------------------------------------------ processor time

// On-CPU nanoseconds of every thread of pid, by thread name.
std::map<std::string, double> ThreadNs(pid_t pid)
{
    return processcpu::ByName(processcpu::ReadCpu(pid));
}

double Total(const std::map<std::string, double>& byName)
{
    double all = 0;
    for (const auto& [name, ns] : byName)
        all += ns;
    return all;
}

// ------------------------------------------------------------------ the master

int Connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval bound{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One read of 10 registers and its whole reply; false on a failure or a
// wrong reply.
bool Exchange(int fd, uint16_t transaction)
{
    const uint8_t request[RequestBytes] = {
        uint8_t(transaction >> 8), uint8_t(transaction), 0, 0, 0, 6, 1, 3, 0, 0, 0, RegisterCount};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request))
        return false;
    uint8_t reply[ReplyBytes];
    size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return reply[0] == request[0] && reply[1] == request[1] && reply[7] == 3 && reply[8] == 2 * RegisterCount;
}

struct Server {
    const char* Name;
    pid_t Pid = 0;
    int Port = 0;
};

struct Round {
    double LatencyUs = 0;
    double Rate = 0;
    double CpuUsPerRequest = 0;
    double Aggregate = 0;
    std::map<std::string, double> ThreadUsPerRequest;
};

volatile std::sig_atomic_t Interrupted = 0;

// Paced reads, one connection to each server, request by request in turns
// (the first of each pair changing side), so that both see the same
// moments of the machine: the median round trip of each.
void PacedLatency(const Server& ours, const Server& theirs, int requests, double& ourUs, double& theirUs)
{
    const int fds[2] = {Connect(ours.Port), Connect(theirs.Port)};
    std::vector<double> us[2];
    if (fds[0] >= 0 && fds[1] >= 0) {
        for (int i = 0; i < 2 * requests && !Interrupted; ++i) {
            const int side = (i / 2) % 2 == 0 ? i % 2 : 1 - i % 2;
            const auto t0 = Clock::now();
            if (Exchange(fds[side], uint16_t(i)))
                us[side].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    for (const int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
    ourUs = Median(us[0]);
    theirUs = Median(us[1]);
}

// Back to back on one connection for the slice: the rate, and the server's
// processor time per request, whole and by thread.
void BackToBack(const Server& s, double seconds, Round& round)
{
    const int fd = Connect(s.Port);
    if (fd < 0)
        return;
    Exchange(fd, 0);  // the connection taken before the time starts
    const std::map<std::string, double> before = ThreadNs(s.Pid);
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long done = 0;
    while (Clock::now() < until && !Interrupted)
        done += Exchange(fd, uint16_t(done)) ? 1 : 0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::map<std::string, double> after = ThreadNs(s.Pid);
    close(fd);
    if (done == 0)
        return;
    round.Rate = double(done) / wall;
    round.CpuUsPerRequest = (Total(after) - Total(before)) / 1e3 / double(done);
    for (const auto& [name, ns] : after) {
        const auto was = before.find(name);
        round.ThreadUsPerRequest[name] = (ns - (was == before.end() ? 0 : was->second)) / 1e3 / double(done);
    }
}

// 32 connections at once, each back to back from a thread of its own.
double AllAtOnce(const Server& s, double seconds)
{
    std::vector<int> fds;
    for (int n = 0; n < Connections; ++n) {
        const int fd = Connect(s.Port);
        if (fd < 0 || !Exchange(fd, 0)) {
            for (const int open : fds)
                close(open);
            if (fd >= 0)
                close(fd);
            return 0;
        }
        fds.push_back(fd);
    }
    std::atomic<long> done{0};
    std::atomic<bool> go{false};
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> masters;
    for (const int fd : fds) {
        masters.emplace_back([fd, &done, &go, until] {
            while (!go)
                std::this_thread::yield();
            long mine = 0;
            while (Clock::now() < until && !Interrupted)
                mine += Exchange(fd, uint16_t(mine)) ? 1 : 0;
            done += mine;
        });
    }
    go = true;
    for (std::thread& master : masters)
        master.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const int fd : fds)
        close(fd);
    return double(done) / wall;
}

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    close(fd);
    return ntohs(at.sin_port);
}

bool WaitForServer(const Server& s)
{
    for (int i = 0; i < 200; ++i) {
        if (const int fd = Connect(s.Port); fd >= 0) {
            const bool ok = Exchange(fd, 1);
            close(fd);
            if (ok)
                return true;
        }
        if (!SpawnedAlive(s.Pid))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void OnSignal(int)
{
    Interrupted = 1;
}

struct Figure {
    const char* Name;
    std::vector<double> Ratios;
    const char* Target;
    bool Higher;  // the target is a least (a rate), else a most
    double Bound;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--libmodbus-server") == 0)
        return RunLibmodbusServer(std::atoi(argv[2]));
    int rounds = 8;
    double slice = 0.5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(8, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--slice") == 0)
            slice = std::max(0.1, std::atof(argv[i + 1]));
    }
    std::signal(SIGINT, OnSignal);

    const fs::path dir = fs::temp_directory_path() / ("tcp_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::copy_file(VARNEL_BINARY, dir / "varnel", fs::copy_options::overwrite_existing);
    Server ours{"varnel"};
    Server lib{"libmodbus"};
    ours.Port = FreePort();
    lib.Port = FreePort();
    ours.Pid = Spawn({(dir / "varnel").string(), "--headless", "--tcp", std::to_string(ours.Port)}, {}, dir.string(),
                     (dir / "varnel.log").string(), true);
    lib.Pid = Spawn({SelfPath(), "--libmodbus-server", std::to_string(lib.Port)}, {}, "",
                    (dir / "libmodbus.log").string(), true);
    int status = 0;
    if (!WaitForServer(ours) || !WaitForServer(lib)) {
        std::fprintf(stderr, "a server did not answer; logs in %s\n", dir.c_str());
        status = 1;
    } else {
        std::vector<Round> mine(static_cast<size_t>(rounds)), theirs(static_cast<size_t>(rounds));
        for (int r = 0; r < rounds && !Interrupted; ++r) {
            // A B, then B A: the first of each round changes side.
            Server* order[2] = {&ours, &lib};
            Round* into[2] = {&mine[size_t(r)], &theirs[size_t(r)]};
            if (r % 2) {
                std::swap(order[0], order[1]);
                std::swap(into[0], into[1]);
            }
            PacedLatency(ours, lib, 200, mine[size_t(r)].LatencyUs, theirs[size_t(r)].LatencyUs);
            for (int side = 0; side < 2; ++side)
                BackToBack(*order[side], slice, *into[side]);
            for (int side = 0; side < 2; ++side)
                into[side]->Aggregate = AllAtOnce(*order[side], slice);
            std::fprintf(stderr,
                         "round %d: latency %.0f/%.0f us, rate %.0f/%.0f, cpu %.1f/%.1f us, 32 at once %.0f/%.0f\n",
                         r + 1, mine[size_t(r)].LatencyUs, theirs[size_t(r)].LatencyUs, mine[size_t(r)].Rate,
                         theirs[size_t(r)].Rate, mine[size_t(r)].CpuUsPerRequest, theirs[size_t(r)].CpuUsPerRequest,
                         mine[size_t(r)].Aggregate, theirs[size_t(r)].Aggregate);
        }
        Figure figures[] = {
            {"latency of paced reads", {}, "<= 1.0x", false, 1.0},
            {"CPU per request", {}, "<= 1.0x", false, 1.0},
            {"back-to-back rate, one connection", {}, ">= 1.0x", true, 1.0},
            {"aggregate rate, 32 connections", {}, ">= 1.0x", true, 1.0},
        };
        std::map<std::string, std::vector<double>> threads;
        for (int r = 0; r < rounds; ++r) {
            const Round& a = mine[size_t(r)];
            const Round& b = theirs[size_t(r)];
            if (a.LatencyUs <= 0 || b.LatencyUs <= 0 || a.Rate <= 0 || b.Rate <= 0 || a.Aggregate <= 0 ||
                b.Aggregate <= 0 || b.CpuUsPerRequest <= 0) {
                status = 1;
                continue;
            }
            figures[0].Ratios.push_back(a.LatencyUs / b.LatencyUs);
            figures[1].Ratios.push_back(a.CpuUsPerRequest / b.CpuUsPerRequest);
            figures[2].Ratios.push_back(a.Rate / b.Rate);
            figures[3].Ratios.push_back(a.Aggregate / b.Aggregate);
            for (const auto& [name, us] : a.ThreadUsPerRequest)
                threads[name].push_back(us);
        }
        std::vector<double> libCpu, ourCpu;
        for (int r = 0; r < rounds; ++r) {
            ourCpu.push_back(mine[size_t(r)].CpuUsPerRequest);
            libCpu.push_back(theirs[size_t(r)].CpuUsPerRequest);
        }
        std::printf("Modbus TCP against libmodbus's TCP server, %d rounds, %.1f s slices; ratios ours/libmodbus\n",
                    rounds, slice);
        std::printf("%-36s %8s %18s %8s %6s\n", "figure", "median", "range", "target", "");
        for (const Figure& f : figures) {
            if (f.Ratios.empty())
                continue;
            const double median = Median(f.Ratios);
            const auto [low, high] = std::minmax_element(f.Ratios.begin(), f.Ratios.end());
            const bool pass = f.Higher ? median >= f.Bound : median <= f.Bound;
            std::printf("%-36s %7.2fx %8.2fx..%.2fx %8s %6s\n", f.Name, median, *low, *high, f.Target,
                        pass ? "PASS" : "MISS");
            if (!pass && status == 0)
                status = 2;
        }
        std::printf("CPU per request: ours %.1f us, libmodbus %.1f us (medians); ours by thread:", Median(ourCpu),
                    Median(libCpu));
        for (const auto& [name, us] : threads)
            std::printf(" %s %.1f us", name.c_str(), Median(us));
        std::printf("\n");
    }
    StopSpawned(ours.Pid, "varnel");
    StopSpawned(lib.Pid, "libmodbus server");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
