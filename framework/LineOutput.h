#pragma once
// TLineOutput: lines written to a file descriptor (a pipe, a terminal, a file)
// without ever holding up the thread that hands them over. A thread of its own
// writes them; in between they wait in a queue of at most Capacity bytes.
//
// - A reader that falls behind (or never reads) costs lines, never time: a
//   line that does not fit is dropped, and once there is room again a note
//   made by DroppedNote(count) takes the place of the lines dropped.
// - An output that fails (a pipe whose reader has gone, a full disk) is given
//   up: OnFailure is called once, from the writer thread, with the system's
//   reason; every later line is dropped without a word. SIGPIPE must be
//   ignored by the program for a closed pipe to be seen as a failure.
// - The writer never blocks in a write: it waits until the descriptor takes
//   bytes and writes at most PIPE_BUF bytes at a time, so Finish can always
//   end it.

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TLineOutput {
public:
    using NoteMaker = std::function<QByteArray(uint64_t dropped)>;
    using FailureReport = std::function<void(const QString& reason)>;

    // Throws std::system_error when the wake-up descriptor cannot be made.
    TLineOutput(int fd, size_t capacity, NoteMaker droppedNote, FailureReport onFailure);
    ~TLineOutput();  // Finish(0) when not finished
    TLineOutput(const TLineOutput&) = delete;
    TLineOutput& operator=(const TLineOutput&) = delete;

    // Queues one line (without its line end); never waits for the reader.
    void Post(const QByteArray& line);
    // Ends the writer: what is queued goes out as far as the reader takes it
    // within graceMs; the rest is dropped. Posts after it are dropped.
    void Finish(int graceMs);

    // Lines dropped so far because the queue was full (the notes tell of them).
    uint64_t DroppedLines() const;

private:
    void Run();
    // Writes all of bytes; false when the output failed or the end came first.
    bool WriteAll(const QByteArray& bytes);
    // Under Lock: the note for the lines dropped since the last, when any.
    void PutNote();

    const int Fd;
    const size_t Capacity;
    NoteMaker DroppedNote;
    FailureReport OnFailure;
    int Wake = -1;  // an eventfd: Finish wakes the writer out of its wait on Fd

    mutable std::mutex Lock;
    std::condition_variable Ready;
    std::deque<QByteArray> Queue;  // each with its line end
    size_t QueuedBytes = 0;
    uint64_t DroppedSinceNote = 0;
    uint64_t DroppedTotal = 0;
    bool Failed = false;
    bool Finishing = false;
    int64_t DeadlineMs = 0;  // on the steady clock, once Finishing
    std::thread Writer;
};
