#pragma once
// The programs a benchmark starts and stops itself (socat, the simulator,
// its baselines), by plain fork and exec, so that a benchmark links no Qt.
// Each is stopped by its own process id, never by name.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

// Starts args[0] (found on PATH) with args, extraEnv ("NAME=value") added to
// the environment, in cwd unless it is empty, its output and errors in
// logFile unless that is empty. With ignoreInterrupt the child ignores
// SIGINT, for a benchmark that stops its children itself on Ctrl+C.
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                   const std::string& cwd, const std::string& logFile, bool ignoreInterrupt)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(127);
    for (const std::string& e : extraEnv)
        putenv(strdup(e.c_str()));
    if (!logFile.empty()) {
        if (FILE* log = std::fopen(logFile.c_str(), "w")) {
            dup2(fileno(log), STDOUT_FILENO);
            dup2(fileno(log), STDERR_FILENO);
        }
    }
    if (ignoreInterrupt)
        std::signal(SIGINT, SIG_IGN);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// SIGTERM, then SIGKILL when the child has not ended 2 s later (said on
// stderr when it has a name); pid is 0 afterwards.
inline void StopSpawned(pid_t& pid, const char* name = nullptr)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (name)
        std::fprintf(stderr, "%s (pid %d) did not stop on SIGTERM; killing it\n", name, int(pid));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
}

// Whether a child started by Spawn is running (not yet ended and reaped).
inline bool SpawnedAlive(pid_t pid)
{
    return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
}

// The path of this program, for starting it again as one of its own
// baselines; empty when /proc does not tell.
inline std::string SelfPath()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}
