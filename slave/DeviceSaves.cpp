/*
 * Writes copies of a bus to device files, one after another, on a background thread. Both Save
 * forms and SaveAndWait push a job and call Start under one lock; the worker pops it, writes with
 * the lock let go, then records the result and wakes those waiting. The worker ends when the queue
 * is empty, and the next save starts another. Queue, count and owner pointer live in Shared, which
 * the thread keeps alive through its own shared_ptr.
 */
#include "slave/DeviceSaves.h"

#include <QMetaObject>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

// The queue of saves and the thread that writes them; shared with that
// thread, which may outlive the owner by the save it is writing.
struct TDeviceSaves::Shared {
    struct Job {
        QString Path;
        BusSnapshot Taken;
        std::function<void(const QString&)> Done;
        std::shared_ptr<std::optional<QString>> Outcome;  // set under the lock when written
    };
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<Job> Jobs;
    int Unwritten = 0;     // queued or being written
    bool Running = false;  // a thread takes the jobs
    TDeviceSaves* Owner = nullptr;

    static void Work(const std::shared_ptr<Shared>& self)
    {
        std::unique_lock<std::mutex> held(self->Lock);
        while (!self->Jobs.empty()) {
            Job job = std::move(self->Jobs.front());
            self->Jobs.pop_front();
            // Let go during the write, so that new saves can be queued and Pending answers without
            // waiting for the disk.
            held.unlock();
            QString failure;
            try {
                WriteDeviceFile(job.Path, DescribeSnapshot(job.Taken));
            } catch (const EDeviceFile& failed) {
                failure = failed.Message;
            } catch (const std::exception& failed) {
                failure = QString::fromLocal8Bit(failed.what());
            }
            // Frees the copy's arrays before the lock is taken again, so that nobody waits on the
            // lock while they are released.
            job.Taken = BusSnapshot();
            held.lock();
            --self->Unwritten;
            if (job.Outcome)
                *job.Outcome = failure;
            // Under the lock, so that the owner cannot go between the test
            // and the post; a post to an owner that goes later is dropped
            // with it.
            if (self->Owner && job.Done) {
                QMetaObject::invokeMethod(
                    self->Owner, [done = std::move(job.Done), failure] { done(failure); }, Qt::QueuedConnection);
            }
            self->Changed.notify_all();
        }
        self->Running = false;
        self->Changed.notify_all();
    }
};

TDeviceSaves::TDeviceSaves(QObject* parent) : QObject(parent), State(std::make_shared<Shared>())
{
    State->Owner = this;
}

TDeviceSaves::~TDeviceSaves()
{
    Finish(FinishWaitMs);
    // Finish may have timed out with the worker still running; once Owner is cleared under the
    // lock, the worker posts nothing more to this object.
    const std::lock_guard<std::mutex> held(State->Lock);
    State->Owner = nullptr;
}

void TDeviceSaves::Save(const QString& path, TSlaveBus& bus, std::function<void(const QString& failure)> done)
{
    // The copy is made before the lock is taken; if it raises, the queue and the count are
    // unchanged.
    Save(path, SnapshotForSave(path, bus), std::move(done));
}

void TDeviceSaves::Save(const QString& path, BusSnapshot taken, std::function<void(const QString& failure)> done)
{
    const std::lock_guard<std::mutex> held(State->Lock);
    State->Jobs.push_back({path, std::move(taken), std::move(done), nullptr});
    ++State->Unwritten;
    Start();
}

void TDeviceSaves::Start()
{
    // The worker clears Running under the same hold of the lock in which it found the queue empty,
    // so a job pushed while Running is true is sure to be taken.
    if (State->Running)
        return;
    State->Running = true;
    std::thread([shared = State] {
        pthread_setname_np(pthread_self(), "device saves");
        Shared::Work(shared);
    }).detach();
}

QString TDeviceSaves::SaveAndWait(const QString& path, TSlaveBus& bus, int ms)
{
    BusSnapshot taken = SnapshotForSave(path, bus);
    auto outcome = std::make_shared<std::optional<QString>>();
    std::unique_lock<std::mutex> held(State->Lock);
    State->Jobs.push_back({path, std::move(taken), nullptr, outcome});
    ++State->Unwritten;
    Start();
    // Changed wakes every waiter after each save, so the test is on this job's own outcome. A
    // written save holds an empty text, which still counts as a value. After a timeout the job
    // stays queued and is still written.
    if (State->Changed.wait_for(held, std::chrono::milliseconds(ms), [&] { return outcome->has_value(); }))
        return **outcome;
    return EDeviceFile(path, QString(), QStringLiteral("the write did not end within %1 ms").arg(ms),
                       QStringLiteral("save"))
        .Message;
}

bool TDeviceSaves::Finish(int ms)
{
    std::unique_lock<std::mutex> held(State->Lock);
    // Unwritten also counts the job being written, which has already left Jobs, so an empty queue
    // alone would not do.
    return State->Changed.wait_for(held, std::chrono::milliseconds(ms), [this] { return State->Unwritten == 0; });
}

int TDeviceSaves::Pending() const
{
    const std::lock_guard<std::mutex> held(State->Lock);
    return State->Unwritten;
}
