// The device file of the largest bus: 247 devices whose every cell of the
// four tables holds a value. Prints its size, the time of its save, and the
// time and the peak memory of its load (the file read, checked and built
// into a bus, as a headless run does at its start), each load in a fresh
// process of this program so that its peak is its own. The baselines run beside it, interleaved, in the same run:
//   - a file of one full device: the large file's load time against 247
//     times this one's (how the load grows with the devices);
//   - the same cells of 7 devices written a cell an object (version 2, as
//     saved before runs): its load time and peak per megabyte against those
//     of the large file;
//   - a file of one empty device: the process's own memory, taken off the
//     peaks before they are set against the file's size.
//
//   device_file_bench [rounds]          (3 by default)
#include "registers/DeviceFile.h"
#include "registers/RegisterBank.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint16_t FullValue(int device, int table, int address)
{
    return table < 2 ? 1 : uint16_t(1 + (address * 13 + device * 101 + table) % 65535);
}

// `devices` devices, every cell not 0.
BusDescription FullBus(int devices)
{
    BusDescription bus;
    bus.Devices.clear();
    for (int d = 1; d <= devices; ++d) {
        DeviceDescription device;
        device.DeviceAddress = d;
        for (int table = 0; table < DeviceTables; ++table) {
            CellRun run;
            run.Values.resize(TableSize);
            for (int address = 0; address < TableSize; ++address)
                run.Values[size_t(address)] = FullValue(d, table, address);
            device.Cells[table].push_back(std::move(run));
        }
        bus.Devices.push_back(std::move(device));
    }
    return bus;
}

// The same cells a cell an object a line, as version 2 wrote them.
QByteArray Version2Text(int devices)
{
    QByteArray text = "{\n  \"format\": \"varnel-device\",\n  \"version\": 2,\n  \"devices\": [\n";
    for (int d = 1; d <= devices; ++d) {
        text += "    {\n      \"deviceAddress\": " + QByteArray::number(d) + ",\n      \"cells\": {";
        for (int table = 0; table < DeviceTables; ++table) {
            text += QByteArray(table ? ",\n" : "\n") + "        \"" + DeviceListName(table).toLatin1() + "\": [";
            for (int address = 0; address < TableSize; ++address)
                text += QByteArray(address ? ",\n" : "\n") + "          {\"address\": " + QByteArray::number(address) +
                        ", \"value\": " + QByteArray::number(FullValue(d, table, address)) + "}";
            text += "\n        ]";
        }
        text += "\n      }\n    }" + QByteArray(d < devices ? ",\n" : "\n");
    }
    return text + "  ]\n}\n";
}

bool Write(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// The peak resident memory of this process, in MB: VmHWM of its own
// address space (getrusage would count the parent's before the exec too).
double PeakMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// The child: loads the file onto a bus and prints the seconds it took and
// its peak memory.
int LoadInChild(const char* path)
{
    const Clock::time_point start = Clock::now();
    try {
        const BusDescription read = ReadDeviceFile(QString::fromLocal8Bit(path));
        TSlaveBus bus;
        LoadDevices(bus, read);
        const double seconds = SecondsSince(start);
        std::printf("%.6f %.3f\n", seconds, PeakMb());
    } catch (const EDeviceFile& refused) {
        std::fprintf(stderr, "%s\n", qPrintable(refused.Message));
        return 1;
    }
    return 0;
}

struct Load {
    double Seconds = 0;
    double PeakMb = 0;
};

// A load of the file in a fresh copy of this program.
Load LoadInFreshProcess(const QString& path)
{
    int out[2];
    if (::pipe(out) != 0)
        std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const QByteArray file = QFile::encodeName(path);
    char self[] = "/proc/self/exe";
    char loadOption[] = "--load";
    char* argv[] = {self, loadOption, const_cast<char*>(file.constData()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0)
        std::exit(2);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[128] = {};
    size_t got = 0;
    for (ssize_t n; got + 1 < sizeof buffer && (n = ::read(out[0], buffer + got, sizeof buffer - 1 - got)) > 0;)
        got += size_t(n);
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the load of %s failed\n", file.constData());
        std::exit(1);
    }
    Load load;
    if (std::sscanf(buffer, "%lf %lf", &load.Seconds, &load.PeakMb) != 2)
        std::exit(1);
    return load;
}

double Mb(qint64 bytes)
{
    return double(bytes) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--load")
        return LoadInChild(argv[2]);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir dir;
    const QString large = dir.filePath(QStringLiteral("large.json"));
    const QString one = dir.filePath(QStringLiteral("one.json"));
    const QString old = dir.filePath(QStringLiteral("version2.json"));
    const QString empty = dir.filePath(QStringLiteral("empty.json"));
    constexpr int OldDevices = 7;

    qint64 largeBytes = 0;
    double saveSeconds = 0;
    {
        const BusDescription bus = FullBus(MaxDeviceCount);
        const Clock::time_point start = Clock::now();
        const QByteArray text = DeviceFileText(bus);
        saveSeconds = SecondsSince(start);
        largeBytes = text.size();
        if (!Write(large, text))
            return 2;
    }
    const QByteArray oneText = DeviceFileText(FullBus(1));
    const QByteArray oldText = Version2Text(OldDevices);
    if (!Write(one, oneText) || !Write(old, oldText) || !Write(empty, DeviceFileText(BusDescription())))
        return 2;

    std::printf("largest bus: %d devices, every cell of the four tables not 0\n", MaxDeviceCount);
    std::printf("  file          %10.1f MB (limit %.1f MB), its text made in %.3f s\n", Mb(largeBytes),
                Mb(DeviceFileMaxBytes), saveSeconds);
    std::printf("  one device    %10.3f MB\n", Mb(oneText.size()));
    std::printf("  version 2, %d devices a cell an object: %.1f MB\n\n", OldDevices, Mb(oldText.size()));

    Load best[4];
    for (Load& load : best)
        load.Seconds = 1e9;
    const QString files[4] = {empty, one, large, old};
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 4; ++i) {
            const Load load = LoadInFreshProcess(files[i]);
            best[i].Seconds = std::min(best[i].Seconds, load.Seconds);
            best[i].PeakMb = std::max(best[i].PeakMb, load.PeakMb);
        }
    }
    const double base = best[0].PeakMb;
    const auto row = [&](const char* name, const Load& load, qint64 bytes) {
        std::printf("  %-26s load %8.3f s  peak %8.1f MB  (%.1f MB above an empty load: %.2f x the file)\n", name,
                    load.Seconds, load.PeakMb, load.PeakMb - base, (load.PeakMb - base) / Mb(bytes));
    };
    std::printf("loads, the best time and the highest peak of %d rounds, each in a fresh process:\n", rounds);
    std::printf("  %-26s load %8.3f s  peak %8.1f MB\n", "an empty device", best[0].Seconds, best[0].PeakMb);
    row("one full device", best[1], oneText.size());
    row("247 full devices", best[2], largeBytes);
    row("version 2, 7 full devices", best[3], oldText.size());
    std::printf("\nratios:\n");
    std::printf("  247 devices against 247 x one device (load time)          %6.2f\n",
                best[2].Seconds / (MaxDeviceCount * best[1].Seconds));
    std::printf("  247 devices in runs against version 2, seconds per device %6.3f\n",
                (best[2].Seconds / MaxDeviceCount) / (best[3].Seconds / OldDevices));
    std::printf("  file size in runs against version 2, per device           %6.3f\n",
                (double(largeBytes) / MaxDeviceCount) / (double(oldText.size()) / OldDevices));
    std::printf("  peak above an empty load against the file, 247 devices    %6.2f\n",
                (best[2].PeakMb - base) / Mb(largeBytes));
    return 0;
}
