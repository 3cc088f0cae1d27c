/*
 * Moves bytes between the two threads' queues and the device. Each received chunk's length is
 * recorded beside the byte queue, so the recorded lengths must add up to the bytes queued; every
 * put, take and resize changes both together.
 */
#include "serial/SerialChannel.h"

#include <QtGlobal>

#include <algorithm>
#include <cerrno>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

int SerialChannel::PutReceived(const uint8_t* bytes, int count, uint64_t arrivedUs)
{
    const int taken = Rx.Put(bytes, count);
    if (taken > 0)
        RxChunks.push_back({arrivedUs, taken});
    return taken;
}

int SerialChannel::TakeReceived(uint8_t* out, int count)
{
    const int taken = Rx.Take(out, count);
    // Charges the bytes taken to the oldest records: with chunks of 5 and 3, taking 6 removes the
    // first and leaves 2 in the second.
    for (int left = taken; left > 0 && !RxChunks.empty();) {
        Chunk& oldest = RxChunks.front();
        const int used = std::min(left, oldest.Bytes);
        oldest.Bytes -= used;
        left -= used;
        if (oldest.Bytes == 0)
            RxChunks.pop_front();
    }
    return taken;
}

int SerialChannel::TakeChunk(uint8_t* out, int count, uint64_t& arrivedUs)
{
    if (RxChunks.empty())
        return 0;
    // Read before the take, which may remove this record.
    arrivedUs = RxChunks.front().ArrivedUs;
    return TakeReceived(out, std::min(count, RxChunks.front().Bytes));
}

void SerialChannel::ResizeRx(int size)
{
    Rx.Resize(size);
    RxChunks.clear();
}

int SerialChannel::WriteDirect(const uint8_t* bytes, int count)
{
    if (PortBuffered || Tx.Count() > 0)
        return 0;
    return WriteToDevice(bytes, count);
}

int SerialChannel::WriteToDevice(const uint8_t* bytes, int count)
{
    if (Fd < 0 || count <= 0)
        return 0;
#ifdef Q_OS_UNIX
    ssize_t written;
    // A signal can interrupt the write before any byte goes out, so it is retried.
    do {
        written = ::write(Fd, bytes, size_t(count));
    } while (written < 0 && errno == EINTR);
    return written > 0 ? int(written) : 0;
#else
    Q_UNUSED(bytes);
    return 0;
#endif
}

void SerialChannel::StartSession(int fd)
{
    {
        std::lock_guard<std::mutex> lock(RxLock);
        ResizeRx(Rx.Size());
    }
    std::lock_guard<std::mutex> lock(TxLock);
    Tx.Resize(Tx.Size());
    Fd = fd;
    PortBuffered = false;
}

void SerialChannel::EndSession()
{
    // Waits for a direct write in progress, since its caller holds this lock.
    std::lock_guard<std::mutex> lock(TxLock);
    Fd = -1;
    PortBuffered = false;
}
