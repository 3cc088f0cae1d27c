#pragma once
// Processor time of another process, thread by thread, from
// /proc/<pid>/task/*/schedstat (on-CPU nanoseconds and the times each thread
// was put on a CPU), for benchmarks that set a slave's cost against a
// baseline's.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

namespace processcpu {

using Clock = std::chrono::steady_clock;

struct ThreadTime {
    std::string Name;
    uint64_t Ns = 0;
    uint64_t Runs = 0;  // times the thread was put on a CPU: its wake-ups, near enough
};

struct CpuSample {
    Clock::time_point When;
    uint64_t Ns = 0;           // on-CPU nanoseconds of the live threads
    double UserSeconds = 0;    // utime of /proc/<pid>/stat, clock ticks
    double SystemSeconds = 0;  // stime
    std::map<int, ThreadTime> Threads;
};

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline CpuSample ReadCpu(pid_t pid)
{
    CpuSample sample;
    sample.When = Clock::now();
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = ReadText(base + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        // f[0] is field 3 (state): utime (14) is f[11], stime (15) f[12].
        if (f.size() > 12) {
            const double tick = double(sysconf(_SC_CLK_TCK));
            sample.UserSeconds = std::stod(f[11]) / tick;
            sample.SystemSeconds = std::stod(f[12]) / tick;
        }
    }
    const std::string taskDir = base + "/task";
    if (DIR* dir = opendir(taskDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream schedstat(taskDir + "/" + entry->d_name + "/schedstat");
            unsigned long long ns = 0, waitNs = 0, runs = 0;
            if (!(schedstat >> ns >> waitNs >> runs))
                continue;
            std::string name = ReadText(taskDir + "/" + entry->d_name + "/comm");
            while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
                name.pop_back();
            sample.Threads[std::atoi(entry->d_name)] = {name, ns, runs};
            sample.Ns += ns;
        }
        closedir(dir);
    }
    return sample;
}

// Processor time between pairs of samples, whole and by thread name.
struct CpuSpan {
    double Wall = 0;
    double Ns = 0;
    double UserSeconds = 0;
    double SystemSeconds = 0;
    double Runs = 0;
    std::map<std::string, double> ByThread;

    void Add(const CpuSample& a, const CpuSample& b)
    {
        Wall += std::chrono::duration<double>(b.When - a.When).count();
        UserSeconds += b.UserSeconds - a.UserSeconds;
        SystemSeconds += b.SystemSeconds - a.SystemSeconds;
        for (const auto& [tid, t] : b.Threads) {
            const auto before = a.Threads.find(tid);
            const bool known = before != a.Threads.end();
            const double ns = double(t.Ns - (known ? before->second.Ns : 0));
            Runs += double(t.Runs - (known ? before->second.Runs : 0));
            Ns += ns;
            ByThread[t.Name] += ns;
        }
    }
    double Percent() const { return Wall > 0 ? 100.0 * Ns / 1e9 / Wall : 0; }
    // Share of the time spent in the kernel, by the coarse clock-tick counts.
    double SystemShare() const
    {
        const double all = UserSeconds + SystemSeconds;
        return all > 0 ? 100.0 * SystemSeconds / all : 0;
    }
};

// On-CPU nanoseconds of a sample's threads, summed by thread name.
inline std::map<std::string, double> ByName(const CpuSample& sample)
{
    std::map<std::string, double> byName;
    for (const auto& [tid, t] : sample.Threads)
        byName[t.Name] += double(t.Ns);
    return byName;
}

// "name" 12.3 us, ... by thread, the costliest first, per request; with no
// requests, each thread's share of a core over the span: "name" 0.012 %.
inline std::string ThreadSplit(const CpuSpan& cpu, long requests)
{
    std::vector<std::pair<double, std::string>> parts;
    for (const auto& [name, ns] : cpu.ByThread)
        parts.push_back({ns, name});
    std::sort(parts.rbegin(), parts.rend());
    std::string out;
    for (const auto& [ns, name] : parts) {
        if (ns <= 0)
            continue;
        char text[64];
        if (requests > 0)
            std::snprintf(text, sizeof text, "%.1f us", ns / 1e3 / double(requests));
        else
            std::snprintf(text, sizeof text, "%.3f %%", cpu.Wall > 0 ? 100.0 * ns / 1e9 / cpu.Wall : 0.0);
        out += (out.empty() ? "\"" : ", \"") + name + "\" " + text;
    }
    return out;
}

}  // namespace processcpu
