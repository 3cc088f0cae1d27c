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
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/types.h>

namespace processcpu {

using Clock = std::chrono::steady_clock;

struct ThreadTime {
    std::string Name;
    uint64_t Ns = 0;
    uint64_t Runs = 0;  // times the thread was put on a CPU: its wake-ups, near enough
};

struct CpuSample {
    Clock::time_point When;
    uint64_t Ns = 0;  // on-CPU nanoseconds of the live threads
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
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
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
    double Runs = 0;
    std::map<std::string, double> ByThread;

    void Add(const CpuSample& a, const CpuSample& b)
    {
        Wall += std::chrono::duration<double>(b.When - a.When).count();
        for (const auto& [tid, t] : b.Threads) {
            const auto before = a.Threads.find(tid);
            const bool known = before != a.Threads.end();
            const double ns = double(t.Ns - (known ? before->second.Ns : 0));
            Runs += double(t.Runs - (known ? before->second.Runs : 0));
            Ns += ns;
            ByThread[t.Name] += ns;
        }
    }
};

// "name" 12.3 us, ... by thread, the costliest first, per request.
inline std::string ThreadSplit(const CpuSpan& cpu, long requests)
{
    std::vector<std::pair<double, std::string>> parts;
    for (const auto& [name, ns] : cpu.ByThread)
        parts.push_back({ns, name});
    std::sort(parts.rbegin(), parts.rend());
    std::string out;
    for (const auto& [ns, name] : parts) {
        if (ns <= 0 || requests <= 0)
            continue;
        char text[96];
        std::snprintf(text, sizeof text, "%s\"%s\" %.1f us", out.empty() ? "" : ", ", name.c_str(),
                      ns / 1e3 / double(requests));
        out += text;
    }
    return out;
}

}  // namespace processcpu
