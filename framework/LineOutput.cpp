#include "framework/LineOutput.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TLineOutput::TLineOutput(int fd, size_t capacity, NoteMaker droppedNote, FailureReport onFailure)
    : Fd(fd), Capacity(capacity), DroppedNote(std::move(droppedNote)), OnFailure(std::move(onFailure))
{
    Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Wake < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    Writer = std::thread([this] { Run(); });
}

TLineOutput::~TLineOutput()
{
    Finish(0);
    ::close(Wake);
}

void TLineOutput::Post(const QByteArray& line)
{
    {
        const std::lock_guard<std::mutex> hold(Lock);
        if (Failed || Finishing)
            return;
        const size_t size = size_t(line.size()) + 1;
        if (QueuedBytes + size > Capacity) {
            ++DroppedSinceNote;
            ++DroppedTotal;
            return;
        }
        PutNote();
        Queue.push_back(line + '\n');
        QueuedBytes += size;
    }
    Ready.notify_one();
}

void TLineOutput::PutNote()
{
    if (DroppedSinceNote == 0)
        return;
    // The note may pass the capacity by its own few bytes: it is never dropped.
    QByteArray note = DroppedNote(DroppedSinceNote) + '\n';
    QueuedBytes += size_t(note.size());
    Queue.push_back(std::move(note));
    DroppedSinceNote = 0;
}

void TLineOutput::Finish(int graceMs)
{
    {
        const std::lock_guard<std::mutex> hold(Lock);
        if (!Finishing) {
            Finishing = true;
            DeadlineMs = NowMs() + graceMs;
            PutNote();  // the last lines dropped are told of too
        }
    }
    Ready.notify_one();
    const uint64_t one = 1;
    const ssize_t written = ::write(Wake, &one, sizeof one);
    (void)written;  // a counter already set wakes the writer just as well
    if (Writer.joinable())
        Writer.join();
}

uint64_t TLineOutput::DroppedLines() const
{
    const std::lock_guard<std::mutex> hold(Lock);
    return DroppedTotal;
}

void TLineOutput::Run()
{
    for (;;) {
        QByteArray batch;
        {
            std::unique_lock<std::mutex> hold(Lock);
            Ready.wait(hold, [this] { return !Queue.empty() || Finishing; });
            if (Queue.empty() || Failed)
                return;  // finishing with nothing left
            // What is queued goes out together: fewer writes when the reader
            // is slow. Its bytes count against the capacity until written.
            while (!Queue.empty()) {
                batch += Queue.front();
                Queue.pop_front();
            }
        }
        if (!WriteAll(batch))
            return;
        const std::lock_guard<std::mutex> hold(Lock);
        QueuedBytes -= size_t(batch.size());
    }
}

bool TLineOutput::WriteAll(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        bool finishing = false;
        int timeoutMs = -1;
        {
            const std::lock_guard<std::mutex> hold(Lock);
            finishing = Finishing;
            if (finishing)
                timeoutMs = int(std::max<int64_t>(DeadlineMs - NowMs(), 0));
        }
        pollfd waits[2] = {{Fd, POLLOUT, 0}, {Wake, POLLIN, 0}};
        const int ready = ::poll(waits, finishing ? 1 : 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return false;  // the end came and the reader took nothing more
        if (waits[1].revents & POLLIN) {
            uint64_t count = 0;
            const ssize_t read = ::read(Wake, &count, sizeof count);
            (void)read;
            continue;  // Finishing is set: wait again, with the deadline
        }
        // At most PIPE_BUF bytes once the descriptor takes bytes: a pipe takes
        // them without blocking.
        const size_t chunk = std::min<size_t>(size_t(bytes.size() - done), PIPE_BUF);
        const ssize_t written = ::write(Fd, bytes.constData() + done, chunk);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            {
                const std::lock_guard<std::mutex> hold(Lock);
                Failed = true;
                Queue.clear();
            }
            if (OnFailure)
                OnFailure(reason);
            return false;
        }
        done += written;
    }
    return true;
}
