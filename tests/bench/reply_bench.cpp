// How soon and how cheaply bus mode answers, against libmodbus's RTU server
// and against itself, in rounds that take turns so that a shared, noisy
// machine slows every side alike. Each slave is a child process on its own
// socat pty pair at 115200 bit/s; the master is this program, raw writes and
// reads on the other end. Each round runs every measurement once, the sides
// in turn (their order alternating round by round); a ratio is the median of
// the per-round ratios, printed with their range:
//
//   headless and window (offscreen) against libmodbus: CPU per request and
//       requests a second back to back (reads of 10 holding registers), and
//       the latency of paced reads (one every 2 ms, request by request in
//       turn);
//   the window showing 1000 holding-register rows with the traffic monitor
//       open, a master writing them back to back (function 16, 10 registers
//       a request), against the same build's headless run of the same
//       device file: the median latency;
//   a master polling (a read every 2 ms) while a control `save` writes 7
//       full devices (every address of the four lists listed, not 0): the longest
//       reply, in ms, over the save (from the command sent to its answer),
//       and beside it the longest over as long without a save.
//
// CPU is read from /proc/<pid>/task/*/schedstat; the split by thread is
// printed per request. Beside them, in the same turns, a bare slave that
// answers each request with the same bytes and does nothing else (no Modbus,
// one poll, one read, one write) shows what the line itself costs: what is
// left to any slave of the CPU, the rate and the latency.
//
// Usage: reply_bench [--rounds N] [--slice S] [--varnel PATH]
//   8 rounds of 0.25 s slices by default; --varnel runs another build of the
//   program (an earlier version, say) as the headless runs and the window
//   against libmodbus; the window with 1000 rows is this build's.
// Exit status: 0 every target met, 2 a target missed, 1 the measurement failed.
//
// The program also serves as the baselines' slaves and the window with the
// monitor open when run as
//   reply_bench --libmodbus-slave <device>
//   reply_bench --bare-slave <device>
//   reply_bench --window <settings folder> <device file>
#include "Medians.h"
#include "ProcessCpu.h"
#include "RtuLine.h"
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "framework/Controls.h"
#include "framework/EngineLock.h"
#include "registers/DeviceFile.h"
#include "registers/RegisterBank.h"
#include "support/BitwiseCrc.h"
#include "support/ChildProcess.h"
#include "support/ListedDevice.h"

#include <modbus.h>

#include <QPushButton>
#include <QTest>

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
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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
using rtuline::DropInput;
using rtuline::MakeLine;
using rtuline::ReadFor;
using rtuline::WriteAll;
using Slave = rtuline::PtySlave;
using medians::Median;

namespace {

constexpr int TableRegisters = 1000;
constexpr int ListedRows = 1000;
constexpr int SavedDevices = 7;

double Us(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// ---------------------------------------------------------------- the frames

struct Frame {
    std::vector<uint8_t> Bytes;
    size_t ReplyBytes = 0;
};

void AppendCrc(std::vector<uint8_t>& frame)
{
    const uint16_t crc = BitwiseCrc16(frame.data(), frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
}

// Device 1, function 03, address 0, 10 registers.
Frame ReadTen()
{
    Frame f{{1, 3, 0, 0, 0, 10}, 3 + 20 + 2};
    AppendCrc(f.Bytes);
    return f;
}

// Device 1, function 16, 10 registers from address `start`, values from seed.
Frame WriteTen(uint16_t start, uint16_t seed)
{
    Frame f{{1, 16, uint8_t(start >> 8), uint8_t(start), 0, 10, 20}, 8};
    for (int i = 0; i < 10; ++i) {
        const auto value = uint16_t(seed + i);
        f.Bytes.push_back(uint8_t(value >> 8));
        f.Bytes.push_back(uint8_t(value));
    }
    AppendCrc(f.Bytes);
    return f;
}

// ------------------------------------------------------------ the baselines

// The real window offscreen, its settings in folder (bus mode, COM1 mapped
// to the line), the device file loaded into it and the traffic monitor open.
int RunWindow(int argc, char** argv, const QString& folder, const QString& deviceFile)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_NO_THREADED_GLIB"))
        qputenv("QT_NO_THREADED_GLIB", "1");  // as the program's main() does
    TApplication app(argc, argv);
    EngineLock::Instance().TurnOn();
    OverrideSettingsFolder(folder);
    ShowMessageOverride = [](const QString& text) { std::fprintf(stderr, "message: %s\n", qPrintable(text)); };
    TForm1 form;
    form.show();
    if (!form.LoadDevice(deviceFile))
        return 1;
    QTest::mouseClick(form.ButtonMonitor, Qt::LeftButton);
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    EngineLock::Instance().Suspend();
    return app.exec();
}

// A slave that answers every 8 bytes it reads with the reply to ReadTen,
// until its line goes away: the floor under every slave on the line.
int RunBareSlave(const std::string& device)
{
    const int fd = rtuline::OpenLine(device);
    if (fd < 0)
        return 1;
    const Frame read = ReadTen();
    std::vector<uint8_t> reply{1, 3, 20};
    reply.resize(3 + 20, 0);
    AppendCrc(reply);
    uint8_t bytes[512];
    size_t pending = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return 1;
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return 0;
        for (pending += size_t(n); pending >= read.Bytes.size(); pending -= read.Bytes.size())
            WriteAll(fd, reply.data(), reply.size());
    }
}

// -------------------------------------------------------------- the slaves

volatile std::sig_atomic_t Interrupted = 0;

void WriteSettings(const Slave& s)
{
    std::ofstream ini(s.Dir / "modbus_cfg.ini", std::ios::binary);
    ini << "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" << s.SlaveEnd << "\r\n[Options]\r\nFastReply=1\r\n";
}

// One request and its whole reply; false on a timeout or a wrong reply.
bool Exchange(Slave& s, const Frame& f, int timeoutMs = 1000)
{
    uint8_t reply[260];
    if (!WriteAll(s.Fd, f.Bytes.data(), f.Bytes.size())) {
        ++s.Failures;
        DropInput(s.Fd);
        return false;
    }
    const size_t got = ReadFor(s.Fd, reply, f.ReplyBytes, timeoutMs);
    if (got == f.ReplyBytes && reply[0] == 1 && reply[1] == f.Bytes[1] && BitwiseCrc16(reply, got) == 0)
        return true;
    ++s.Failures;
    DropInput(s.Fd);
    return false;
}

bool WaitForAnswer(Slave& s, double seconds)
{
    const Frame read = ReadTen();
    const auto by = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < by && SpawnedAlive(s.Pid) && !Interrupted) {
        if (Exchange(s, read)) {
            s.Failures = 0;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// ------------------------------------------------------- the control channel

// One request line to the control socket at path, its answer line (empty on
// a failure or after timeoutMs).
std::string AskControl(const std::string& path, const std::string& line, int timeoutMs)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto by = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto wait = [&](short events) {
        while (Clock::now() < by) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 100) > 0)
                return true;
        }
        return false;
    };
    std::string answer;
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EAGAIN && wait(POLLOUT)) {
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    const std::string sent = line + "\n";
    size_t written = 0;
    while (connected && written < sent.size() && wait(POLLOUT)) {
        const ssize_t n = ::write(fd, sent.data() + written, sent.size() - written);
        if (n > 0)
            written += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            connected = false;
    }
    while (connected && written == sent.size() && answer.find('\n') == std::string::npos && wait(POLLIN)) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            answer.append(chunk, size_t(n));
    }
    ::close(fd);
    return answer;
}

// --------------------------------------------------------------- the phases

struct Slice {
    long Requests = 0;
    CpuSpan Cpu;
    double Rate() const { return Cpu.Wall > 0 ? double(Requests) / Cpu.Wall : 0; }
    double CpuUs() const { return Requests > 0 ? Cpu.Ns / 1e3 / double(Requests) : 0; }
};

Slice BackToBack(Slave& s, double seconds, CpuSpan& total, long& totalRequests)
{
    const Frame read = ReadTen();
    const CpuSample a = ReadCpu(s.Pid);
    const auto until = a.When + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Slice slice;
    while (Clock::now() < until && !Interrupted)
        slice.Requests += Exchange(s, read) ? 1 : 0;
    const CpuSample b = ReadCpu(s.Pid);
    slice.Cpu.Add(a, b);
    total.Add(a, b);
    totalRequests += slice.Requests;
    return slice;
}

// Paced reads, request by request in turn over the slaves: each one's
// median latency in µs.
std::vector<double> PacedLatency(const std::vector<Slave*>& slaves, int perSlave)
{
    const Frame read = ReadTen();
    std::vector<std::vector<double>> us(slaves.size());
    for (int i = 0; i < perSlave && !Interrupted; ++i) {
        for (size_t k = 0; k < slaves.size(); ++k) {
            const auto t0 = Clock::now();
            if (Exchange(*slaves[k], read))
                us[k].push_back(Us(Clock::now() - t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::vector<double> medians;
    for (const auto& v : us)
        medians.push_back(Median(v));
    return medians;
}

// Writes over the 1000 listed rows back to back for a while: the median
// latency in µs.
double WriteLatency(Slave& s, double seconds, uint16_t& seed)
{
    std::vector<double> us;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int k = 0; Clock::now() < until && !Interrupted; ++k) {
        const Frame write = WriteTen(uint16_t((k * 10) % ListedRows), seed++);
        const auto t0 = Clock::now();
        if (Exchange(s, write))
            us.push_back(Us(Clock::now() - t0));
    }
    return Median(us);
}

// A read every 2 ms until `until` holds: the longest reply in ms.
double LongestReply(Slave& s, const std::function<bool()>& until)
{
    const Frame read = ReadTen();
    double longest = 0;
    while (!until() && !Interrupted) {
        const auto t0 = Clock::now();
        Exchange(s, read, 5000);
        longest = std::max(longest, Us(Clock::now() - t0) / 1e3);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return longest;
}

// The same while a save runs: the longest reply in ms, or -1 when the save
// was not answered {"ok": true}.
double LongestReplyDuringSave(Slave& s, const std::string& control, const std::string& target, double& saveMs)
{
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::string answer;
    std::thread saver([&] {
        answer = AskControl(control, "{\"cmd\": \"save\", \"path\": \"" + target + "\"}", 60000);
        done = true;
    });
    const double longest = LongestReply(s, [&] { return done.load(); });
    saver.join();
    saveMs = Us(Clock::now() - start) / 1e3;
    return answer.find("\"ok\":true") != std::string::npos ? longest : -1;
}

// The same for as long without a save: what the machine gives by itself.
double LongestReplyWithoutSave(Slave& s, double ms)
{
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    return LongestReply(s, [&] { return Clock::now() >= until; });
}

// ------------------------------------------------------------------ devices

// `devices` devices whose four lists list every address, each cell not 0.
BusDescription FullBus(int devices)
{
    BusDescription bus;
    bus.BusMode = true;
    bus.BusModeGiven = true;
    bus.Devices.clear();
    for (int d = 1; d <= devices; ++d) {
        DeviceDescription device;
        device.DeviceAddress = d;
        for (int table = 0; table < DeviceTables; ++table) {
            std::vector<DeviceRow>& rows = device.Rows[table];
            rows.reserve(TableSize);
            for (int address = 0; address < TableSize; ++address)
                rows.push_back({uint16_t(address),
                                table < 2 ? uint16_t(1) : uint16_t(1 + (address * 13 + d * 101 + table) % 65535)});
        }
        bus.Devices.push_back(std::move(device));
    }
    return bus;
}

// ------------------------------------------------------------------ printing

struct Ratio {
    const char* What;
    std::vector<double> PerRound;
    const char* Target;
    bool (*Meets)(double);
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--libmodbus-slave") == 0)
        return rtuline::RunLibmodbusSlave(argv[2], TableRegisters);
    if (argc == 3 && std::strcmp(argv[1], "--bare-slave") == 0)
        return RunBareSlave(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--window") == 0)
        return RunWindow(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    int rounds = 8;
    double sliceSeconds = 0.25;
    std::string varnel = VARNEL_BINARY;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--slice" && i + 1 < argc)
            sliceSeconds = std::max(0.05, std::atof(argv[++i]));
        else if (a == "--varnel" && i + 1 < argc)
            varnel = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--slice S] [--varnel PATH]\n", argv[0]);
            return 1;
        }
    }
    std::signal(SIGINT, [](int) { Interrupted = 1; });
    std::signal(SIGTERM, [](int) { Interrupted = 1; });

    char pattern[] = "/tmp/varnel-reply-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int result = 1;
    {
        Slave headless{"headless", dir / "headless"};
        Slave window{"window", dir / "window"};
        Slave lib{"libmodbus", dir / "libmodbus"};
        Slave listedHeadless{"headless, 1000 rows", dir / "listed-headless"};
        Slave listedWindow{"window, 1000 rows, monitor open", dir / "listed-window"};
        Slave saving{"headless, 7 full devices", dir / "saving"};
        Slave bare{"bare slave", dir / "bare"};
        Slave* all[] = {&headless, &window, &lib, &listedHeadless, &listedWindow, &saving, &bare};
        bool ready = true;
        for (Slave* s : all)
            ready = ready && MakeLine(*s);
        const std::string listedFile = (dir / "listed.json").string();
        const std::string fullFile = (dir / "full.json").string();
        const std::string control = (dir / "saving" / "control").string();
        if (ready) {
            WriteDeviceFile(QString::fromStdString(listedFile), ListedDevice(ListedRows));
            WriteDeviceFile(QString::fromStdString(fullFile), FullBus(SavedDevices));
            const auto headlessArgs = [&](const Slave& s) {
                return std::vector<std::string>{varnel,   "--headless", "--port",    s.SlaveEnd,
                                                "--baud", "115200",     "--bus-mode"};
            };
            const auto log = [](const Slave& s) { return (s.Dir / "log").string(); };
            headless.Pid = Spawn(headlessArgs(headless), {}, headless.Dir.string(), log(headless), true);
            std::vector<std::string> args = headlessArgs(listedHeadless);
            args.insert(args.end(), {"--device", listedFile});
            listedHeadless.Pid = Spawn(args, {}, listedHeadless.Dir.string(), log(listedHeadless), true);
            args = headlessArgs(saving);
            args.insert(args.end(), {"--device", fullFile, "--control", control});
            saving.Pid = Spawn(args, {}, saving.Dir.string(), log(saving), true);
            // The window finds its settings beside the executable.
            WriteSettings(window);
            fs::copy_file(varnel, window.Dir / "varnel");
            window.Pid = Spawn({(window.Dir / "varnel").string()}, {"QT_QPA_PLATFORM=offscreen"}, window.Dir.string(),
                               log(window), true);
            WriteSettings(listedWindow);
            listedWindow.Pid = Spawn({SelfPath(), "--window", listedWindow.Dir.string(), listedFile}, {},
                                     listedWindow.Dir.string(), log(listedWindow), true);
            lib.Pid = Spawn({SelfPath(), "--libmodbus-slave", lib.SlaveEnd}, {}, "", log(lib), true);
            bare.Pid = Spawn({SelfPath(), "--bare-slave", bare.SlaveEnd}, {}, "", log(bare), true);
            ready = rtuline::OpenAndHear(all, [](Slave& s) { return WaitForAnswer(s, 120); });
        }
        if (ready) {
            std::printf("reply_bench: %d rounds, %.2f s slices, reads of 10 holding registers at 115200 bit/s\n",
                        rounds, sliceSeconds);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            CpuSpan cpuHeadless, cpuWindow, cpuLib, cpuBare;
            long reqHeadless = 0, reqWindow = 0, reqLib = 0, reqBare = 0;
            Ratio headlessCpu{"headless / libmodbus: CPU per request", {}, "<= 1.0", [](double r) { return r <= 1.0; }};
            Ratio windowCpu{"window / libmodbus: CPU per request", {}, "<= 1.0", [](double r) { return r <= 1.0; }};
            Ratio headlessRate{"headless / libmodbus: requests/s", {}, ">= 1.0", [](double r) { return r >= 1.0; }};
            Ratio windowRate{"window / libmodbus: requests/s", {}, ">= 1.0", [](double r) { return r >= 1.0; }};
            Ratio headlessLatency{"headless / libmodbus: paced latency", {}, "<= 1.0", [](double r) { return r <= 1.0; }};
            Ratio windowLatency{"window / libmodbus: paced latency", {}, "<= 1.0", [](double r) { return r <= 1.0; }};
            Ratio listedLatency{"window 1000 rows + monitor / headless: write latency", {}, "<= 1.1", [](double r) {
                                    return r <= 1.1;
                                }};
            Ratio saveLongest{"longest reply during a save of 7 full devices (ms)", {}, "<= 10", [](double r) {
                                  return r >= 0 && r <= 10;
                              }};
            std::vector<double> libUsRounds, headlessUsRounds, windowUsRounds, bareUsRounds, listedHeadlessUs,
                listedWindowUs, saveMsRounds, quietLongestRounds, bareCpuRounds, bareRateRounds, bareLatencyRounds;
            uint16_t seed = 1;
            for (int round = 0; round < rounds && !Interrupted; ++round) {
                const bool forward = round % 2 == 0;
                Slice h, w, l, b;
                if (forward) {
                    h = BackToBack(headless, sliceSeconds, cpuHeadless, reqHeadless);
                    w = BackToBack(window, sliceSeconds, cpuWindow, reqWindow);
                    l = BackToBack(lib, sliceSeconds, cpuLib, reqLib);
                    b = BackToBack(bare, sliceSeconds, cpuBare, reqBare);
                } else {
                    b = BackToBack(bare, sliceSeconds, cpuBare, reqBare);
                    l = BackToBack(lib, sliceSeconds, cpuLib, reqLib);
                    w = BackToBack(window, sliceSeconds, cpuWindow, reqWindow);
                    h = BackToBack(headless, sliceSeconds, cpuHeadless, reqHeadless);
                }
                if (l.CpuUs() > 0)
                    bareCpuRounds.push_back(b.CpuUs() / l.CpuUs());
                if (l.Rate() > 0)
                    bareRateRounds.push_back(b.Rate() / l.Rate());
                if (l.CpuUs() > 0) {
                    headlessCpu.PerRound.push_back(h.CpuUs() / l.CpuUs());
                    windowCpu.PerRound.push_back(w.CpuUs() / l.CpuUs());
                }
                if (l.Rate() > 0) {
                    headlessRate.PerRound.push_back(h.Rate() / l.Rate());
                    windowRate.PerRound.push_back(w.Rate() / l.Rate());
                }
                const std::vector<double> paced = forward ? PacedLatency({&headless, &window, &lib, &bare}, 60)
                                                          : PacedLatency({&bare, &lib, &window, &headless}, 60);
                const double hUs = forward ? paced[0] : paced[3];
                const double wUs = forward ? paced[1] : paced[2];
                const double lUs = forward ? paced[2] : paced[1];
                const double bUs = forward ? paced[3] : paced[0];
                headlessLatency.PerRound.push_back(hUs / lUs);
                windowLatency.PerRound.push_back(wUs / lUs);
                bareLatencyRounds.push_back(bUs / lUs);
                headlessUsRounds.push_back(hUs);
                windowUsRounds.push_back(wUs);
                libUsRounds.push_back(lUs);
                bareUsRounds.push_back(bUs);
                double lh = 0, lw = 0;
                if (forward) {
                    lh = WriteLatency(listedHeadless, sliceSeconds, seed);
                    lw = WriteLatency(listedWindow, sliceSeconds, seed);
                } else {
                    lw = WriteLatency(listedWindow, sliceSeconds, seed);
                    lh = WriteLatency(listedHeadless, sliceSeconds, seed);
                }
                listedLatency.PerRound.push_back(lh > 0 ? lw / lh : 0);
                listedHeadlessUs.push_back(lh);
                listedWindowUs.push_back(lw);
                double saveMs = 0;
                saveLongest.PerRound.push_back(
                    LongestReplyDuringSave(saving, control, (dir / "saving" / "saved.json").string(), saveMs));
                saveMsRounds.push_back(saveMs);
                quietLongestRounds.push_back(LongestReplyWithoutSave(saving, saveMs));
                std::printf("round %d done\n", round + 1);
                std::fflush(stdout);
            }
            bool alive = true;
            for (Slave* s : all)
                alive = alive && SpawnedAlive(s->Pid);
            if (Interrupted || !alive || reqLib == 0) {
                std::fprintf(stderr, "the measurement did not complete%s\n", alive ? "" : " (a slave died)");
            } else {
                bool allMet = true;
                std::printf("\n%-56s %8s %17s %8s  %s\n", "ratio (median of the rounds)", "median", "range", "target",
                            "result");
                for (const Ratio* r : {&headlessCpu, &windowCpu, &headlessRate, &windowRate, &headlessLatency,
                                       &windowLatency, &listedLatency, &saveLongest}) {
                    std::vector<double> sorted = r->PerRound;
                    std::sort(sorted.begin(), sorted.end());
                    const double median = Median(sorted);
                    const bool met = r->Meets(r == &saveLongest ? sorted.back() : median);
                    allMet = allMet && met;
                    char range[64];
                    std::snprintf(range, sizeof range, "%.2f..%.2f", sorted.front(), sorted.back());
                    std::printf("%-56s %8.2f %17s %8s  %s\n", r->What, median, range, r->Target, met ? "met" : "MISSED");
                }
                std::printf("(the save's target holds for the longest of all rounds)\n\ndetails\n");
                std::printf(
                    "  CPU per request: headless %.1f us, window %.1f us, libmodbus %.1f us, bare slave %.1f us\n",
                    cpuHeadless.Ns / 1e3 / double(std::max(1L, reqHeadless)),
                    cpuWindow.Ns / 1e3 / double(std::max(1L, reqWindow)),
                    cpuLib.Ns / 1e3 / double(std::max(1L, reqLib)), cpuBare.Ns / 1e3 / double(std::max(1L, reqBare)));
                std::printf("  headless, by thread: %s; %.2f wake-ups a request\n",
                            processcpu::ThreadSplit(cpuHeadless, reqHeadless).c_str(),
                            cpuHeadless.Runs / double(std::max(1L, reqHeadless)));
                std::printf("  window, by thread: %s; %.2f wake-ups a request\n",
                            processcpu::ThreadSplit(cpuWindow, reqWindow).c_str(),
                            cpuWindow.Runs / double(std::max(1L, reqWindow)));
                std::printf("  libmodbus, by thread: %s; %.2f wake-ups a request\n",
                            processcpu::ThreadSplit(cpuLib, reqLib).c_str(), cpuLib.Runs / double(reqLib));
                std::printf("  requests/s back to back: headless %.0f, window %.0f, libmodbus %.0f, bare slave %.0f\n",
                            double(reqHeadless) / cpuHeadless.Wall, double(reqWindow) / cpuWindow.Wall,
                            double(reqLib) / cpuLib.Wall, double(reqBare) / std::max(1e-9, cpuBare.Wall));
                std::printf("  paced latency (median of the rounds): headless %.0f us, window %.0f us, libmodbus %.0f us, "
                            "bare slave %.0f us\n",
                            Median(headlessUsRounds), Median(windowUsRounds), Median(libUsRounds), Median(bareUsRounds));
                const auto spread = [](std::vector<double> v) {
                    std::sort(v.begin(), v.end());
                    char text[64];
                    std::snprintf(text, sizeof text, "%.2f (%.2f..%.2f)", Median(v), v.front(), v.back());
                    return std::string(text);
                };
                std::printf("  the floor, bare slave / libmodbus: CPU per request %s, requests/s %s, paced latency %s\n",
                            spread(bareCpuRounds).c_str(), spread(bareRateRounds).c_str(),
                            spread(bareLatencyRounds).c_str());
                std::printf("  write latency over 1000 rows: headless %.0f us, window with the monitor %.0f us\n",
                            Median(listedHeadlessUs), Median(listedWindowUs));
                std::printf("  the save of 7 full devices, from the command to its answer: median %.0f ms\n",
                            Median(saveMsRounds));
                std::printf("  longest reply over as long without a save (ms): %s\n", spread(quietLongestRounds).c_str());
                std::printf("  failed exchanges: headless %ld, window %ld, libmodbus %ld, 1000 rows %ld / %ld, "
                            "saving %ld, bare slave %ld\n",
                            headless.Failures, window.Failures, lib.Failures, listedHeadless.Failures,
                            listedWindow.Failures, saving.Failures, bare.Failures);
                result = allMet ? 0 : 2;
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
