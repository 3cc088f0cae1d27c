// CPU use of the running tool: (a) idle with its port open, (b) while a
// master polls it as fast as it can. A socat pty pair stands in for the
// serial line; a copy of the built program runs offscreen beside a
// modbus_cfg.ini that maps COM1 to the slave end; a libmodbus client on the
// master end reads 125 holding registers in a loop. The processor time of the
// program comes from /proc/<pid>/stat (utime + stime, all threads) and, more
// finely, from the on-CPU nanoseconds of its threads (/proc/<pid>/task/*/schedstat).
//
// Usage: cpu_bench [idle seconds] [poll seconds]
#include "ProcessCpu.h"
#include "SocatLinks.h"
#include "support/ChildProcess.h"

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VARNEL_BINARY
#error "VARNEL_BINARY must name the built program"
#endif

namespace fs = std::filesystem;
using processcpu::Clock;
using processcpu::CpuSample;
using processcpu::CpuSpan;
using processcpu::ReadCpu;

namespace {

struct CpuFigures {
    double Wall = 0;
    double StatPercent = 0;
    double ThreadPercent = 0;
};

CpuFigures Between(const CpuSample& a, const CpuSample& b)
{
    CpuSpan span;
    span.Add(a, b);
    CpuFigures out;
    out.Wall = span.Wall;
    out.StatPercent = 100.0 * (span.UserSeconds + span.SystemSeconds) / out.Wall;
    out.ThreadPercent = span.Percent();
    return out;
}

// Opens the polling side at 115200 baud, 8N1, addressing device 1 with a 1 s reply timeout.
// Returns null on failure, with the context already freed; otherwise the caller closes and frees
// it.
modbus_t* Master(const std::string& device)
{
    modbus_t* ctx = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
    if (!ctx)
        return nullptr;
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

int main(int argc, char** argv)
{
    const double idleSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const double pollSeconds = argc > 2 ? std::atof(argv[2]) : 5.0;

    char pattern[] = "/tmp/varnel-cpu-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const std::string slave = (dir / "slave").string();
    const std::string master = (dir / "master").string();
    const fs::path program = dir / "varnel";
    fs::copy_file(VARNEL_BINARY, program);
    {
        std::ofstream ini(dir / "modbus_cfg.ini", std::ios::binary);
        ini << "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" << slave << "\r\n";
    }

    int result = 1;
    pid_t socat = socatlinks::StartSocat(slave, master, (dir / "socat.log").string(), false);
    pid_t varnel = 0;
    modbus_t* ctx = nullptr;
    do {
        if (!socatlinks::LinksAppear(slave, master)) {
            std::fprintf(stderr, "socat made no pty pair\n");
            break;
        }
        varnel =
            Spawn({program.string()}, {"QT_QPA_PLATFORM=offscreen"}, dir.string(), (dir / "varnel.log").string(), false);

        // Wait until it answers.
        ctx = Master(master);
        if (!ctx) {
            std::fprintf(stderr, "cannot open the master end: %s\n", modbus_strerror(errno));
            break;
        }
        uint16_t regs[125];
        bool answered = false;
        const auto answerBy = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < answerBy && SpawnedAlive(varnel)) {
            if (modbus_read_registers(ctx, 0, 125, regs) == 125) {
                answered = true;
                break;
            }
            modbus_flush(ctx);
        }
        if (!answered) {
            std::fprintf(stderr, "varnel never answered (see %s)\n", (dir / "varnel.log").c_str());
            break;
        }
        modbus_flush(ctx);
        // Let the start-up work and the first replies settle.
        std::this_thread::sleep_for(std::chrono::seconds(1));

        const CpuSample a = ReadCpu(varnel);
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
        const CpuSample b = ReadCpu(varnel);
        const CpuFigures idle = Between(a, b);

        long ok = 0, failed = 0;
        const CpuSample c = ReadCpu(varnel);
        const auto pollUntil =
            c.When + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pollSeconds));
        double worstMs = 0;
        while (Clock::now() < pollUntil) {
            const auto t0 = Clock::now();
            if (modbus_read_registers(ctx, 0, 125, regs) == 125)
                ++ok;
            else {
                ++failed;
                modbus_flush(ctx);
            }
            worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        const CpuSample d = ReadCpu(varnel);
        const CpuFigures polled = Between(c, d);

        std::printf("varnel CPU, idle with the port open:      %6.2f %% (stat)  %6.2f %% (threads)  over %.1f s\n",
                    idle.StatPercent, idle.ThreadPercent, idle.Wall);
        std::printf("varnel CPU, master polling 125 registers: %6.2f %% (stat)  %6.2f %% (threads)  over %.1f s\n",
                    polled.StatPercent, polled.ThreadPercent, polled.Wall);
        std::printf("master: %ld replies, %ld failures, %.1f requests/s, mean %.2f ms, worst %.2f ms per request\n", ok,
                    failed, double(ok) / polled.Wall, ok ? 1000.0 * polled.Wall / double(ok) : 0.0, worstMs);
        std::fflush(stdout);
        result = failed == 0 && ok > 0 ? 0 : 1;
    } while (false);

    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    StopSpawned(varnel, "varnel");
    StopSpawned(socat, "socat");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return result;
}
