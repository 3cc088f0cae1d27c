// Speed and processor cost of the two reception modes, each set against a
// program that does the least the same job needs, measured side by side in
// one run so that a shared, noisy machine slows both alike:
//
//   polled mode  against a bare "floor" program with the same two timed waits
//                per request (a 100 ms periodic tick, then 11 ms without a
//                byte before the frame counts as ended), reading the request
//                from a pty and writing the reply;
//   bus mode     against a minimal libmodbus RTU slave (modbus_receive and
//                modbus_reply on a mapping of 100 holding registers).
//
// Every slave runs as a child process on its own socat pty pair at 115200
// bit/s, so its processor time can be read from /proc/<pid>/task/*/schedstat
// (on-CPU nanoseconds of each thread). The master is this program: raw writes
// and reads on the other end of the pair, reading 10 holding registers from
// address 0 of device 1. The slaves all run for the whole benchmark; the
// master serves them in alternating short slices (A B B A ...), and a ratio
// of a load phase is the median of the ratios of its pairs of slices, so that
// bursts of load from elsewhere on the machine fall on both sides or on few
// pairs. Latency samples alternate request by request.
//
// Usage: speed_bench [--quick] [--idle S] [--polled S] [--bus S] [--latency S] [--pin CPU]
//   --idle     seconds of idle measurement, all slaves at once      (10)
//   --polled   seconds of back-to-back polled load, both sides      (48)
//   --bus      seconds of back-to-back bus mode load, both sides    (24)
//   --latency  seconds of one-at-a-time bus mode requests           (6)
//   --quick    3 / 12 / 6 / 2 seconds
//   --pin      runs everything (master, socat, slaves) on that one CPU: no
//              wake-up crosses CPUs, which steadies the bus mode figures
//              on a virtual machine; the default leaves placement alone
// Exit status: 0 all targets met, 2 a target missed, 1 the measurement failed.
//
// The program also serves as the two baseline slaves when run as
//   speed_bench --floor <device>   or   speed_bench --libmodbus-slave <device>
#include "Medians.h"
#include "ProcessCpu.h"
#include "RtuLine.h"
#include "support/BitwiseCrc.h"
#include "support/ChildProcess.h"

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef VARNEL_BINARY
#error "VARNEL_BINARY must name the built program"
#endif

namespace fs = std::filesystem;
using processcpu::Clock;
using processcpu::CpuSample;
using processcpu::CpuSpan;
using processcpu::ReadCpu;
using processcpu::ThreadSplit;
using rtuline::DropInput;
using rtuline::MakeLine;
using rtuline::OpenLine;
using rtuline::ReadFor;
using rtuline::WriteAll;
using Slave = rtuline::PtySlave;
using medians::Median;
using medians::Quantile;

namespace {

// ---------------------------------------------------------------- the frames

constexpr int RegisterCount = 10;
constexpr int RequestBytes = 8;
constexpr int ReplyBytes = 3 + 2 * RegisterCount + 2;
constexpr int TableRegisters = 100;

void AppendCrc(uint8_t* frame, size_t count)
{
    const uint16_t crc = BitwiseCrc16(frame, count);
    frame[count] = uint8_t(crc & 0xFF);
    frame[count + 1] = uint8_t(crc >> 8);
}

// Device 1, function 03, address 0, 10 registers.
struct ReadRequest {
    uint8_t Bytes[RequestBytes] = {1, 3, 0, 0, 0, RegisterCount, 0, 0};
    ReadRequest() { AppendCrc(Bytes, RequestBytes - 2); }
};
const ReadRequest Request;

uint64_t NowMs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------- the floor slave

// Answers a read of holding registers from a table of zeros; anything else is
// dropped.
void FloorAnswer(int fd, const uint8_t* frame, size_t length)
{
    if (length != RequestBytes || BitwiseCrc16(frame, length) != 0 || frame[0] != 1 || frame[1] != 3)
        return;
    const unsigned start = unsigned(frame[2]) << 8 | frame[3];
    const unsigned count = unsigned(frame[4]) << 8 | frame[5];
    if (count == 0 || count > 125 || start + count > TableRegisters)
        return;
    static uint16_t table[TableRegisters];
    uint8_t reply[3 + 250 + 2];
    reply[0] = 1;
    reply[1] = 3;
    reply[2] = uint8_t(2 * count);
    for (unsigned i = 0; i < count; ++i) {
        reply[3 + 2 * i] = uint8_t(table[start + i] >> 8);
        reply[4 + 2 * i] = uint8_t(table[start + i] & 0xFF);
    }
    AppendCrc(reply, 3 + 2 * count);
    WriteAll(fd, reply, 3 + 2 * count + 2);
}

// The least a slave with the polled reception's two waits does: sleep to the
// next 100 ms tick; drain the line; while a frame is under way, wait for a
// byte until 11 ms have passed since the last one (the same millisecond
// clock); then answer and sleep to the next tick.
int RunFloor(const std::string& device)
{
    const int fd = OpenLine(device);
    const int tick = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0 || tick < 0)
        return 1;
    itimerspec period{};
    period.it_interval.tv_nsec = 100'000'000;
    period.it_value.tv_nsec = 100'000'000;
    ::timerfd_settime(tick, 0, &period, nullptr);
    uint8_t frame[512];
    for (;;) {
        uint64_t expirations = 0;
        if (::read(tick, &expirations, sizeof expirations) < 0 && errno != EINTR)
            return 1;
        size_t fill = 0;
        uint64_t stamp = 0;
        for (;;) {
            uint8_t chunk[256];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                const size_t kept = std::min(size_t(n), sizeof frame - fill);
                std::memcpy(frame + fill, chunk, kept);
                fill += kept;
                stamp = NowMs();
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return 0;  // the line went away
            if (fill == 0)
                break;
            const uint64_t elapsed = NowMs() - stamp;
            if (elapsed < 11) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, int(11 - elapsed));
                continue;
            }
            FloorAnswer(fd, frame, fill);
            fill = 0;
        }
    }
}

// --------------------------------------------------------- the libmodbus slave

// ------------------------------------------------------------------ processes

volatile std::sig_atomic_t Interrupted = 0;

// One request, and the whole reply read back; false on a timeout or a reply
// that is not the expected one.
bool Exchange(Slave& s, int timeoutMs)
{
    uint8_t reply[ReplyBytes];
    if (!WriteAll(s.Fd, Request.Bytes, RequestBytes)) {
        ++s.Failures;
        DropInput(s.Fd);
        return false;
    }
    const size_t got = ReadFor(s.Fd, reply, ReplyBytes, timeoutMs);
    if (got == ReplyBytes && reply[0] == 1 && reply[1] == 3 && reply[2] == 2 * RegisterCount &&
        BitwiseCrc16(reply, ReplyBytes) == 0)
        return true;
    ++s.Failures;
    DropInput(s.Fd);
    return false;
}

bool WaitForAnswer(Slave& s, double seconds)
{
    const auto by = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < by && SpawnedAlive(s.Pid) && !Interrupted) {
        if (Exchange(s, 1000)) {
            s.Failures = 0;
            return true;
        }
    }
    return false;
}

// Back-to-back requests for a while; the slave's processor time over exactly
// that span.
struct Load {
    long Requests = 0;
    CpuSpan Cpu;
    std::vector<double> SliceRates;      // requests/s of each slice
    std::vector<double> SliceCpuPerReq;  // µs of each slice

    double Rate() const { return Cpu.Wall > 0 ? double(Requests) / Cpu.Wall : 0; }
    double UsPerRequest() const { return Requests > 0 ? Cpu.Ns / 1e3 / double(Requests) : 0; }
};

void RunSlice(Slave& s, double seconds, Load& load)
{
    const CpuSample a = ReadCpu(s.Pid);
    const auto until = a.When + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long ok = 0;
    while (Clock::now() < until && !Interrupted)
        ok += Exchange(s, 1000) ? 1 : 0;
    const CpuSample b = ReadCpu(s.Pid);
    CpuSpan span;
    span.Add(a, b);
    load.Cpu.Add(a, b);
    load.Requests += ok;
    load.SliceRates.push_back(double(ok) / span.Wall);
    load.SliceCpuPerReq.push_back(ok > 0 ? span.Ns / 1e3 / double(ok) : 0);
}

// Short slices in the order A B B A A B ...: the first of each pair changes
// side, and a burst of load from elsewhere falls on few pairs.
void RunLoad(Slave& ours, Slave& base, double seconds, double slice, Load& ourLoad, Load& baseLoad)
{
    const int pairs = std::max(1, int(seconds / (2 * slice) + 0.5));
    slice = seconds / (2 * pairs);
    for (int pair = 0; pair < pairs && !Interrupted; ++pair) {
        if (pair % 2 == 0) {
            RunSlice(ours, slice, ourLoad);
            RunSlice(base, slice, baseLoad);
        } else {
            RunSlice(base, slice, baseLoad);
            RunSlice(ours, slice, ourLoad);
        }
    }
}

// One request at a time with a pause between, alternating between the
// slaves, so both see the same moments of the machine.
void RunLatency(Slave& ours, Slave& base, double seconds, std::vector<double>& ourUs, std::vector<double>& baseUs)
{
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (long i = 0; Clock::now() < until && !Interrupted; ++i) {
        Slave& s = i % 2 == 0 ? ours : base;
        std::vector<double>& out = i % 2 == 0 ? ourUs : baseUs;
        const auto t0 = Clock::now();
        if (Exchange(s, 1000))
            out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ------------------------------------------------------------------- the table

struct Row {
    std::string What;
    std::string Ours;
    std::string Base;
    std::string Ratio;
    std::string Target;
    bool Pass;
};

std::string Format(const char* fmt, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// Ratios of the paired slices: ours over the baseline's.
std::vector<double> PairRatios(const std::vector<double>& ours, const std::vector<double>& base)
{
    std::vector<double> out;
    for (size_t i = 0; i < std::min(ours.size(), base.size()); ++i)
        if (base[i] > 0)
            out.push_back(ours[i] / base[i]);
    return out;
}

std::string Quartiles(const std::vector<double>& v)
{
    return Format("%.2f", Quantile(v, 0.25)) + ".." + Format("%.2f", Quantile(v, 0.75));
}

struct Options {
    double Idle = 10;
    double Polled = 48;
    double Bus = 24;
    double Latency = 6;
    int PinCpu = -1;
};

// Slice lengths of the load phases: a polled slice serves about 20 requests.
constexpr double PolledSlice = 2.0;
constexpr double BusSlice = 0.25;

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double& out) {
            if (i + 1 >= argc)
                return false;
            out = std::atof(argv[++i]);
            return out > 0;
        };
        if (a == "--quick") {
            o.Idle = 3;
            o.Polled = 12;
            o.Bus = 6;
            o.Latency = 2;
        } else if (a == "--idle") {
            if (!value(o.Idle))
                return false;
        } else if (a == "--polled") {
            if (!value(o.Polled))
                return false;
        } else if (a == "--bus") {
            if (!value(o.Bus))
                return false;
        } else if (a == "--latency") {
            if (!value(o.Latency))
                return false;
        } else if (a == "--pin") {
            if (i + 1 >= argc)
                return false;
            o.PinCpu = std::atoi(argv[++i]);
            if (o.PinCpu < 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

void OnSignal(int)
{
    Interrupted = 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--floor") == 0)
        return RunFloor(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--libmodbus-slave") == 0)
        return rtuline::RunLibmodbusSlave(argv[2], TableRegisters);

    Options opt;
    if (!ParseOptions(argc, argv, opt)) {
        std::fprintf(stderr, "usage: %s [--quick] [--idle S] [--polled S] [--bus S] [--latency S] [--pin CPU]\n",
                     argv[0]);
        return 1;
    }
    if (opt.PinCpu >= 0) {
        // Inherited by every child started from here on.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(opt.PinCpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::perror("sched_setaffinity");
            return 1;
        }
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    char pattern[] = "/tmp/varnel-speed-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const std::string self = SelfPath();
    int result = 1;
    {
        Slave polled{"varnel polled", dir / "polled"};
        Slave floor{"floor", dir / "floor"};
        Slave bus{"varnel bus", dir / "bus"};
        Slave lib{"libmodbus", dir / "libmodbus"};
        Slave* all[] = {&polled, &floor, &bus, &lib};

        bool ready = true;
        for (Slave* s : all)
            ready = ready && MakeLine(*s);
        if (!ready) {
            std::fprintf(stderr, "socat made no pty pair\n");
        } else {
            for (Slave* s : {&polled, &bus}) {
                fs::copy_file(VARNEL_BINARY, s->Dir / "varnel");
                std::ofstream ini(s->Dir / "modbus_cfg.ini", std::ios::binary);
                ini << "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" << s->SlaveEnd << "\r\n";
                if (s == &bus)
                    ini << "[Options]\r\nFastReply=1\r\n";
            }
            for (Slave* s : {&polled, &bus})
                s->Pid = Spawn({(s->Dir / "varnel").string()}, {"QT_QPA_PLATFORM=offscreen"}, s->Dir.string(),
                               (s->Dir / "varnel.log").string(), true);
            floor.Pid = Spawn({self, "--floor", floor.SlaveEnd}, {}, "", (floor.Dir / "floor.log").string(), true);
            lib.Pid =
                Spawn({self, "--libmodbus-slave", lib.SlaveEnd}, {}, "", (lib.Dir / "libmodbus.log").string(), true);
            ready = rtuline::OpenAndHear(all, [](Slave& s) { return WaitForAnswer(s, 30); });
        }

        if (ready) {
            std::printf("speed_bench: idle %.0f s, polled load %.0f s, bus latency %.0f s, bus load %.0f s%s\n",
                        opt.Idle, opt.Polled, opt.Latency, opt.Bus,
                        opt.PinCpu >= 0 ? (", all on CPU " + std::to_string(opt.PinCpu)).c_str() : "");
            std::fflush(stdout);
            // Start-up work and the first replies settle; the indicator goes out.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));

            // Idle, every slave at once, ports open.
            CpuSample before[4], after[4];
            for (int i = 0; i < 4; ++i)
                before[i] = ReadCpu(all[i]->Pid);
            std::this_thread::sleep_for(std::chrono::duration<double>(opt.Idle));
            for (int i = 0; i < 4; ++i)
                after[i] = ReadCpu(all[i]->Pid);
            CpuSpan idle[4];
            for (int i = 0; i < 4; ++i)
                idle[i].Add(before[i], after[i]);

            Load polledLoad, floorLoad;
            RunLoad(polled, floor, opt.Polled, PolledSlice, polledLoad, floorLoad);
            std::vector<double> busUs, libUs;
            RunLatency(bus, lib, opt.Latency, busUs, libUs);
            Load busLoad, libLoad;
            RunLoad(bus, lib, opt.Bus, BusSlice, busLoad, libLoad);

            bool alive = true;
            for (Slave* s : all)
                alive = alive && SpawnedAlive(s->Pid);
            if (Interrupted || !alive || polledLoad.Requests == 0 || floorLoad.Requests == 0 || busUs.empty() ||
                libUs.empty() || busLoad.Requests == 0 || libLoad.Requests == 0) {
                std::fprintf(stderr, "the measurement did not complete%s\n", alive ? "" : " (a slave died)");
            } else {
                const std::vector<double> polledPairs = PairRatios(polledLoad.SliceCpuPerReq, floorLoad.SliceCpuPerReq);
                const std::vector<double> ratePairs = PairRatios(busLoad.SliceRates, libLoad.SliceRates);
                const std::vector<double> busCpuPairs = PairRatios(busLoad.SliceCpuPerReq, libLoad.SliceCpuPerReq);
                const double polledRatio = Median(polledPairs);
                const double latencyRatio = Median(busUs) / Median(libUs);
                const double rateRatio = Median(ratePairs);
                const double busCpuRatio = Median(busCpuPairs);
                const std::vector<Row> rows = {
                    {"polled: CPU per request", Format("%.1f us", polledLoad.UsPerRequest()),
                     Format("%.1f us", floorLoad.UsPerRequest()) + " floor", Format("%.2fx", polledRatio), "<= 1.5x",
                     polledRatio <= 1.5},
                    {"polled: idle CPU", Format("%.3f %%", idle[0].Percent()),
                     Format("%.3f %%", idle[1].Percent()) + " floor", "-", "< 0.3 %", idle[0].Percent() < 0.3},
                    {"bus: median latency", Format("%.0f us", Median(busUs)),
                     Format("%.0f us", Median(libUs)) + " libmodbus", Format("%.2fx", latencyRatio), "<= 2x",
                     latencyRatio <= 2},
                    {"bus: requests/s back to back", Format("%.0f", busLoad.Rate()),
                     Format("%.0f", libLoad.Rate()) + " libmodbus", Format("%.2fx", rateRatio), ">= 0.5x",
                     rateRatio >= 0.5},
                    {"bus: CPU per request", Format("%.1f us", busLoad.UsPerRequest()),
                     Format("%.1f us", libLoad.UsPerRequest()) + " libmodbus", Format("%.2fx", busCpuRatio), "<= 2x",
                     busCpuRatio <= 2},
                    {"bus: idle CPU", Format("%.3f %%", idle[2].Percent()),
                     Format("%.3f %%", idle[3].Percent()) + " libmodbus", "-", "0.0 % (< 0.05)", idle[2].Percent() < 0.05},
                };
                std::printf("\n%-29s %10s %22s %6s %15s  %s\n", "measurement", "varnel", "baseline", "ratio", "target",
                            "result");
                bool allPass = true;
                for (const Row& r : rows) {
                    std::printf("%-29s %10s %22s %6s %15s  %s\n", r.What.c_str(), r.Ours.c_str(), r.Base.c_str(),
                                r.Ratio.c_str(), r.Target.c_str(), r.Pass ? "PASS" : "MISS");
                    allPass = allPass && r.Pass;
                }
                std::printf("(load ratios: median over paired slices; values: totals over all slices)\n\ndetails\n");
                std::printf("  polled: %ld requests at %.2f/s, floor %ld at %.2f/s; %zu pairs, ratio quartiles %s, "
                            "of totals %.2f\n",
                            polledLoad.Requests, polledLoad.Rate(), floorLoad.Requests, floorLoad.Rate(),
                            polledPairs.size(), Quartiles(polledPairs).c_str(),
                            polledLoad.UsPerRequest() / floorLoad.UsPerRequest());
                std::printf("  polled, per request: %s; %.1f wake-ups, floor %.1f; kernel %.0f %%, floor %.0f %%\n",
                            ThreadSplit(polledLoad.Cpu, polledLoad.Requests).c_str(),
                            polledLoad.Cpu.Runs / double(polledLoad.Requests),
                            floorLoad.Cpu.Runs / double(floorLoad.Requests), polledLoad.Cpu.SystemShare(),
                            floorLoad.Cpu.SystemShare());
                std::printf("  polled, idle: %s; wake-ups/s %.1f, floor %.1f\n", ThreadSplit(idle[0], 0).c_str(),
                            idle[0].Runs / idle[0].Wall, idle[1].Runs / idle[1].Wall);
                std::printf("  bus latency: %zu / %zu samples; p10..p90 varnel %.0f..%.0f us, libmodbus %.0f..%.0f us\n",
                            busUs.size(), libUs.size(), Quantile(busUs, 0.1), Quantile(busUs, 0.9),
                            Quantile(libUs, 0.1), Quantile(libUs, 0.9));
                std::printf("  bus load: %ld requests, libmodbus %ld; %zu pairs, quartiles rate %s, CPU %s; of totals "
                            "rate %.2f, CPU %.2f\n",
                            busLoad.Requests, libLoad.Requests, ratePairs.size(), Quartiles(ratePairs).c_str(),
                            Quartiles(busCpuPairs).c_str(), busLoad.Rate() / libLoad.Rate(),
                            busLoad.UsPerRequest() / libLoad.UsPerRequest());
                std::printf("  bus, per request: %s; %.1f wake-ups, libmodbus %.1f; kernel %.0f %%, libmodbus %.0f %%\n",
                            ThreadSplit(busLoad.Cpu, busLoad.Requests).c_str(),
                            busLoad.Cpu.Runs / double(busLoad.Requests), libLoad.Cpu.Runs / double(libLoad.Requests),
                            busLoad.Cpu.SystemShare(), libLoad.Cpu.SystemShare());
                std::printf("  bus, idle: wake-ups/s %.1f, libmodbus %.1f\n", idle[2].Runs / idle[2].Wall,
                            idle[3].Runs / idle[3].Wall);
                std::printf("  failed exchanges: polled %ld, floor %ld, bus %ld, libmodbus %ld\n", polled.Failures,
                            floor.Failures, bus.Failures, lib.Failures);
                std::fflush(stdout);
                result = allPass ? 0 : 2;
            }
        }
        if (result == 1)
            std::fprintf(stderr, "logs kept in %s\n", dir.c_str());
    }
    if (result != 1) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    return result;
}
