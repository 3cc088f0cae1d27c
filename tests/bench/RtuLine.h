#pragma once
// A slave process on its own socat pty pair at 115200 bit/s and the master's
// raw end of the pair, for benchmarks whose master is the benchmark itself;
// and libmodbus's RTU slave, the baseline such benchmarks run beside ours.

#include "SocatLinks.h"
#include "support/ChildProcess.h"

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace rtuline {

using Clock = std::chrono::steady_clock;

// Opens a pty end raw and non-blocking at 115200 bit/s.
inline int OpenLine(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

// All of bytes to the non-blocking fd, waiting at most timeoutMs for room.
inline bool WriteAll(int fd, const uint8_t* bytes, size_t count, int timeoutMs = 1000)
{
    const auto by = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (Clock::now() >= by)
                return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
            continue;
        }
        if (n <= 0)
            return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

// Up to count bytes into buffer within timeoutMs: how many came.
inline size_t ReadFor(int fd, uint8_t* buffer, size_t count, int timeoutMs)
{
    size_t got = 0;
    const auto by = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < count) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now()).count());
        if (left < 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left + 1) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer + got, count - got);
        if (n > 0)
            got += size_t(n);
    }
    return got;
}

// Drops what is left of a failed exchange, a moment after it.
inline void DropInput(int fd)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::tcflush(fd, TCIFLUSH);
    uint8_t junk[256];
    while (::read(fd, junk, sizeof junk) > 0) {
    }
}

// One slave on its own pty pair, and the master's end of the pair.
struct PtySlave {
    PtySlave(std::string label, std::filesystem::path dir) : Label(std::move(label)), Dir(std::move(dir)) {}
    PtySlave(const PtySlave&) = delete;
    PtySlave& operator=(const PtySlave&) = delete;
    ~PtySlave()
    {
        if (Fd >= 0)
            ::close(Fd);
        StopSpawned(Pid, Label.c_str());
        StopSpawned(Socat);
    }

    std::string Label;
    std::filesystem::path Dir;
    std::string SlaveEnd;
    std::string MasterEnd;
    pid_t Socat = 0;
    pid_t Pid = 0;
    int Fd = -1;
    long Failures = 0;
};

// Starts socat with the pair's two ends as links in the slave's folder;
// false when they are not there within 10 s.
inline bool MakeLine(PtySlave& s)
{
    namespace fs = std::filesystem;
    fs::create_directories(s.Dir);
    s.SlaveEnd = (s.Dir / "slave").string();
    s.MasterEnd = (s.Dir / "master").string();
    s.Socat = socatlinks::StartSocat(s.SlaveEnd, s.MasterEnd, (s.Dir / "socat.log").string(), true);
    return socatlinks::LinksAppear(s.SlaveEnd, s.MasterEnd);
}

// Opens the master's end of each slave's line (a range of PtySlave*) and
// waits until answered(slave) says it answers; false, said on stderr, at the
// first that cannot be opened or does not answer.
template <typename Slaves, typename Answered>
bool OpenAndHear(const Slaves& slaves, Answered answered)
{
    for (PtySlave* s : slaves) {
        s->Fd = OpenLine(s->MasterEnd);
        if (s->Fd < 0 || !answered(*s)) {
            std::fprintf(stderr, "%s never answered (logs in %s)\n", s->Label.c_str(), s->Dir.c_str());
            return false;
        }
    }
    return true;
}

// libmodbus's RTU slave at 115200 bit/s as device 1 on `registers` holding
// registers (modbus_receive and modbus_reply), until its line goes away.
inline int RunLibmodbusSlave(const std::string& device, int registers)
{
    modbus_t* ctx = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
    if (!ctx)
        return 1;
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "libmodbus slave: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, registers, 0);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        const int rc = modbus_receive(ctx, query);
        if (rc > 0)
            modbus_reply(ctx, query, rc, mapping);
        else if (rc < 0 && (errno == EBADF || errno == EIO || errno == ECONNRESET))
            break;
    }
    modbus_mapping_free(mapping);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}

}  // namespace rtuline
