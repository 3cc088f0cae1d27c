// What values that move by themselves cost the replies and the processor.
//
// (a) Reply latency: 1000 rows moving every 10 ms (counts, ramps, sine
//     waves in f32, random values and walks in i16 and u32, the time in u32,
//     toggling coils, follows) while a libmodbus master polls 125 of the
//     moving holding registers in bus mode over a socat pty pair, against the
//     same program with its behaviours paused (the control channel's
//     `behaviours` command), in interleaved rounds; the ratio of the median
//     reply times of each pair of rounds, its median and range. Once with
//     the headless program, once with the window (offscreen) showing the
//     rows. Target: at most 1.05.
// (b) CPU: 10 000 rows moving every 10 ms in the headless program, in core
//     fractions from the on-CPU time of its threads
//     (/proc/PID/task/*/schedstat), moving rounds interleaved with paused
//     ones. Target: below 0.1 core.
// (c) The longest call of a device's behaviours' alarm (one step of the rows
//     due, or one slice of them) with the 10 000 rows, in this process on the
//     program's steady clock: what a reply can wait behind.
//
// Usage: behaviours_bench [pairs of latency rounds] [requests a round] [seconds a CPU round]
#include "Medians.h"
#include "ProcessCpu.h"
#include "SocatLinks.h"
#include "support/ChildProcess.h"

#include "registers/DeviceFile.h"
#include "slave/Behaviours.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"

#include <QCoreApplication>
#include <QTimer>

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#ifndef VARNEL_BINARY
#error "VARNEL_BINARY must name the built program"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using medians::Quantile;

namespace {

// The holding-register rows' kinds, in turn: the row after its address, the
// registers it takes, and whether the inputs may follow it.
struct MovingKind {
    const char* Row;
    int Registers;
    bool Counts;
};
const MovingKind HoldingKinds[] = {
    {R"("value": 0, "behaviour": {"kind": "count", "everyMs": 10, "step": 1, "min": 0, "max": 65535}})", 1, true},
    {R"("value": 0, "behaviour": {"kind": "ramp", "everyMs": 10, "min": 0, "max": 1000, "periodMs": 5000, "shape": "triangle"}})",
     1, false},
    {R"("type": "f32", "order": "CDAB", "value": 0, "behaviour": {"kind": "wave", "everyMs": 10, "amplitude": 10, "offset": 230, "periodMs": 1000}})",
     2, false},
    {R"("type": "i16", "value": 0, "behaviour": {"kind": "random", "everyMs": 10, "min": -500, "max": 500, "seed": 1}})",
     1, false},
    {R"("type": "u32", "value": 50, "behaviour": {"kind": "random", "everyMs": 10, "min": 0, "max": 100000, "walk": 5, "seed": 2}})",
     2, false},
    {R"("type": "u32", "value": 0, "behaviour": {"kind": "time", "everyMs": 10, "since": "unix"}})", 2, false},
    {R"("type": "f64", "value": 0, "behaviour": {"kind": "ramp", "everyMs": 10, "min": -1, "max": 1, "periodMs": 2000}})",
     4, false},
};

// A device file of `rows` rows moving every 10 ms: holding registers (mixed
// kinds, typed rows among them) from address 0, then the rest as coils
// toggling and input registers following holding registers.
std::string MovingDevice(int rows)
{
    std::ostringstream holding, coils, inputs;
    const int holdingRows = rows * 7 / 10;
    const int coilRows = (rows - holdingRows) / 2;
    const int inputRows = rows - holdingRows - coilRows;
    int address = 0;
    std::vector<int> counts;
    for (int i = 0; i < holdingRows; ++i) {
        if (i)
            holding << ",\n";
        holding << "{\"address\": " << address << ", ";
        const MovingKind& kind = HoldingKinds[size_t(i) % std::size(HoldingKinds)];
        holding << kind.Row;
        if (kind.Counts)
            counts.push_back(address);
        address += kind.Registers;
    }
    for (int i = 0; i < coilRows; ++i)
        coils << (i ? ",\n" : "") << "{\"address\": " << i
              << R"(, "value": 0, "behaviour": {"kind": "toggle", "everyMs": 10}})";
    for (int i = 0; i < inputRows; ++i)
        inputs << (i ? ",\n" : "") << "{\"address\": " << i
               << R"(, "value": 0, "behaviour": {"kind": "follow", "table": "holdingRegisters", "address": )"
               << counts[size_t(i) % counts.size()] << R"(, "delayMs": 20, "scale": 2}})";
    return R"({"format": "varnel-device", "version": 3, "busMode": true, "devices": [{"deviceAddress": 1,
"holdingRegisters": [)" +
           holding.str() + "],\n\"coils\": [" + coils.str() + "],\n\"inputRegisters\": [" + inputs.str() + "]}]}\n";
}

double ThreadSeconds(pid_t pid)
{
    return double(processcpu::ReadCpu(pid).Ns) / 1e9;
}

// One request to the control channel through the program's --send; true
// when it answered ok.
bool Control(const std::string& socket, const std::string& json)
{
    pid_t pid = Spawn({VARNEL_BINARY, "--control", socket, "--connect-timeout", "10000", "--send", json}, {}, "",
                      "/dev/null", false);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The upper of the two middle values for an even count: a sample itself.
double Median(std::vector<double> values)
{
    return medians::Quantile(std::move(values), 0.5);
}

// A program serving the devices of a file on a socat pty pair, and a
// libmodbus master on the other end.
class Served {
public:
    Served(const fs::path& dir, const fs::path& deviceFile, bool window) : Dir(dir)
    {
        Slave = (dir / "slave").string();
        MasterEnd = (dir / "master").string();
        Socket = (dir / "control").string();
        Socat = socatlinks::StartSocat(Slave, MasterEnd, (dir / "socat.log").string(), false);
        socatlinks::LinksAppear(Slave, MasterEnd);
        if (window) {
            // The window opens COM1 of the settings file beside it.
            const fs::path program = dir / "varnel";
            fs::copy_file(VARNEL_BINARY, program, fs::copy_options::overwrite_existing);
            std::ofstream ini(dir / "modbus_cfg.ini", std::ios::binary);
            ini << "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" << Slave << "\r\n";
            ini.close();
            Program = Spawn({program.string(), "--device", deviceFile.string(), "--control", Socket},
                            {"QT_QPA_PLATFORM=offscreen"}, dir.string(), (dir / "varnel.log").string(), false);
        } else {
            Program = Spawn({VARNEL_BINARY, "--headless", "--device", deviceFile.string(), "--port", Slave, "--baud",
                             "115200", "--control", Socket},
                            {}, dir.string(), (dir / "varnel.log").string(), false);
        }
        if (!Control(Socket, R"({"cmd": "wait", "for": "port", "timeoutMs": 20000})"))
            return;
        Master = modbus_new_rtu(MasterEnd.c_str(), 115200, 'N', 8, 1);
        if (!Master)
            return;
        modbus_set_slave(Master, 1);
        modbus_set_response_timeout(Master, 1, 0);
        if (modbus_connect(Master) != 0) {
            modbus_free(Master);
            Master = nullptr;
        }
    }
    ~Served()
    {
        if (Master) {
            modbus_close(Master);
            modbus_free(Master);
        }
        StopSpawned(Program, "varnel");
        StopSpawned(Socat, "socat");
    }
    bool Ready() const { return Master != nullptr && SpawnedAlive(Program); }
    bool Paused(bool paused) const
    {
        return Control(Socket,
                       paused ? R"({"cmd": "behaviours", "do": "pause"})" : R"({"cmd": "behaviours", "do": "resume"})");
    }
    // The reply times of `requests` reads of 125 holding registers, in ms;
    // failed ones counted apart.
    std::vector<double> Poll(int requests, int& failed)
    {
        std::vector<double> times;
        uint16_t registers[125];
        for (int i = 0; i < requests; ++i) {
            const auto t0 = Clock::now();
            if (modbus_read_registers(Master, 0, 125, registers) == 125) {
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            } else {
                ++failed;
                modbus_flush(Master);
            }
        }
        return times;
    }
    pid_t Pid() const { return Program; }

private:
    fs::path Dir;
    std::string Slave, MasterEnd, Socket;
    pid_t Socat = 0;
    pid_t Program = 0;
    modbus_t* Master = nullptr;
};

// (a): interleaved pairs of rounds, paused and moving, the order of each
// pair alternating; false when the program could not be served.
bool LatencyRounds(const char* name, const fs::path& dir, const fs::path& deviceFile, bool window, int pairs, int requests)
{
    Served served(dir, deviceFile, window);
    if (!served.Ready()) {
        std::fprintf(stderr, "%s: the program was not served (see %s)\n", name, (dir / "varnel.log").c_str());
        return false;
    }
    int failed = 0;
    served.Poll(requests / 2, failed);  // warm up
    std::vector<double> ratios, paused, moving;
    for (int pair = 0; pair < pairs; ++pair) {
        double medians[2] = {};
        for (int k = 0; k < 2; ++k) {
            const bool pause = (pair % 2 == 0) == (k == 0);
            served.Paused(pause);
            const std::vector<double> times = served.Poll(requests, failed);
            medians[pause ? 0 : 1] = Median(times);
            (pause ? paused : moving).insert((pause ? paused : moving).end(), times.begin(), times.end());
        }
        ratios.push_back(medians[1] / medians[0]);
    }
    served.Paused(false);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%s: 1000 rows moving every 10 ms, %d pairs of %d reads of 125 registers\n", name, pairs, requests);
    std::printf("  paused: median %.3f ms, p99 %.3f ms, max %.3f ms\n", Median(paused), Quantile(paused, 0.99),
                Quantile(paused, 1.0));
    std::printf("  moving: median %.3f ms, p99 %.3f ms, max %.3f ms\n", Median(moving), Quantile(moving, 0.99),
                Quantile(moving, 1.0));
    std::printf("  moving / paused, median of each pair: median %.3f, range %.3f to %.3f (target <= 1.05)\n",
                Median(ratios), *low, *high);
    if (failed)
        std::printf("  %d reads failed\n", failed);
    std::fflush(stdout);
    return failed == 0;
}

// (b): the headless program's CPU with 10 000 rows, moving rounds
// interleaved with paused ones.
bool CpuRounds(const fs::path& dir, const fs::path& deviceFile, double seconds)
{
    Served served(dir, deviceFile, false);
    if (!served.Ready()) {
        std::fprintf(stderr, "cpu: the program was not served (see %s)\n", (dir / "varnel.log").c_str());
        return false;
    }
    std::vector<double> moving, paused;
    for (int round = 0; round < 6; ++round) {
        const bool pause = round % 2 == 1;
        served.Paused(pause);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double before = ThreadSeconds(served.Pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cores =
            (ThreadSeconds(served.Pid()) - before) / std::chrono::duration<double>(Clock::now() - t0).count();
        (pause ? paused : moving).push_back(cores);
    }
    served.Paused(false);
    const auto [low, high] = std::minmax_element(moving.begin(), moving.end());
    std::printf("cpu: 10 000 rows moving every 10 ms, headless, %.1f s rounds\n", seconds);
    std::printf("  moving: median %.4f core, range %.4f to %.4f (target < 0.1)\n", Median(moving), *low, *high);
    std::printf("  paused: median %.4f core\n", Median(paused));
    std::fflush(stdout);
    return true;
}

// (c): the longest call of the alarm, in this process.
void LongestStep(const QByteArray& file, double seconds)
{
    TSlaveBus bus;
    LoadDevices(bus, ParseDeviceFile(file));
    QTimer::singleShot(int(seconds * 1000), qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    const DeviceBehaviours& moving = bus.Device(0).Behaviours();
    std::printf("step: 10 000 rows every 10 ms in this process for %.1f s: the longest call of the alarm %.3f ms "
                "(at most %zu rows a call)\n",
                seconds, double(moving.LongestStepUs()) / 1000.0, DeviceBehaviours::SliceRows);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const int requests = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
    const double cpuSeconds = argc > 3 ? std::max(0.5, std::atof(argv[3])) : 3.0;

    char pattern[] = "/tmp/varnel-behaviours-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const std::string small = MovingDevice(1000);
    const std::string large = MovingDevice(10000);
    {
        std::ofstream(dir / "moving1000.json") << small;
        std::ofstream(dir / "moving10000.json") << large;
    }
    bool ok = true;
    for (const char* sub : {"headless", "window", "cpu"})
        fs::create_directory(dir / sub);
    ok = LatencyRounds("headless", dir / "headless", dir / "moving1000.json", false, pairs, requests) && ok;
    ok = LatencyRounds("window", dir / "window", dir / "moving1000.json", true, pairs, requests) && ok;
    ok = CpuRounds(dir / "cpu", dir / "moving10000.json", cpuSeconds) && ok;
    LongestStep(QByteArray::fromStdString(large), cpuSeconds);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return ok ? 0 : 1;
}
