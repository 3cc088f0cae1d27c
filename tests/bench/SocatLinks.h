#pragma once
// socat joining two pseudo-terminals raw, each reached by a link whose path
// the benchmark chooses: the serial line between a slave and its master.

#include "support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace socatlinks {

// Starts socat with the two ends linked at slaveEnd and masterEnd, its
// output in logFile; ignoreInterrupt as for Spawn.
inline pid_t StartSocat(const std::string& slaveEnd, const std::string& masterEnd, const std::string& logFile,
                        bool ignoreInterrupt)
{
    return Spawn({"socat", "pty,raw,echo=0,link=" + slaveEnd, "pty,raw,echo=0,link=" + masterEnd}, {}, "", logFile,
                 ignoreInterrupt);
}

// Whether both links are there within 10 s.
inline bool LinksAppear(const std::string& slaveEnd, const std::string& masterEnd)
{
    namespace fs = std::filesystem;
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(fs::exists(slaveEnd) && fs::exists(masterEnd)) && std::chrono::steady_clock::now() < by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(slaveEnd) && fs::exists(masterEnd);
}

}  // namespace socatlinks
