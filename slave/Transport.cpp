/*
 * Keeps replies in one deque sorted by due time and sends them from the front when a single alarm
 * fires. Queueing only inserts and leaves the alarm alone, so SendDue has to run afterwards to
 * send what is due and rearm for the new front.
 */
#include "slave/Transport.h"

#include "slave/SlaveDevice.h"

#include <algorithm>

ReplyQueue::ReplyQueue(EngineClock& clock, std::function<void(const SentReply&)> send)
    : Send(std::move(send)), Time(clock), Alarm(clock.NewAlarm([this] { SendDue(); }))
{}

std::optional<uint64_t> ReplyQueue::LastDueOf(const QString& origin, const TSlaveDevice* device) const
{
    std::optional<uint64_t> last;
    for (const Outgoing& out : Waiting) {
        if (out.From == device && out.Sent.Origin == origin)
            last = std::max(last.value_or(0), out.DueUs);
    }
    return last;
}

int ReplyQueue::CountOf(const QString& origin, const TSlaveDevice* device) const
{
    // A split reply counts once, by its last part, so it still counts after its first part has
    // gone.
    return int(std::count_if(Waiting.begin(), Waiting.end(), [&](const Outgoing& out) {
        return out.From == device && out.EndsReply && out.Sent.Origin == origin;
    }));
}

void ReplyQueue::QueueReply(uint64_t dueUs, const TSlaveDevice* device, const QByteArray& bytes, bool split,
                            const std::function<SentReply(QByteArray bytes, int number, int parts)>& part)
{
    if (!split) {
        Queue({dueUs, device, true, part(bytes, 1, 1)});
        return;
    }
    const FaultInjector& faults = device->Injector();
    const int first = int(faults.FirstPart(uint32_t(bytes.size())));
    // A negative gap counts as 0. With dueUs 1000 and a gap of 5 ms the second part is due at
    // 6000.
    const uint64_t gapUs = uint64_t(std::max(faults.Settings().SplitGapMs, 0)) * 1000;
    Queue({dueUs, device, false, part(bytes.left(first), 1, 2)});
    Queue({dueUs + gapUs, device, true, part(bytes.mid(first), 2, 2)});
}

void ReplyQueue::Queue(Outgoing out)
{
    // With 10, 20, 20 waiting, a new 20 goes behind both, which also keeps a split's parts in
    // sequence at gap 0.
    const auto later = std::upper_bound(Waiting.begin(), Waiting.end(), out.DueUs,
                                        [](uint64_t due, const Outgoing& queued) { return due < queued.DueUs; });
    Waiting.insert(later, std::move(out));
}

void ReplyQueue::SendDue()
{
    const uint64_t nowUs = Time.NowUs();
    while (!Waiting.empty() && Waiting.front().DueUs <= nowUs) {
        // Taken off the queue before the call, so Send may change Waiting without invalidating the
        // entry in hand.
        const Outgoing out = std::move(Waiting.front());
        Waiting.pop_front();
        Send(out.Sent);
    }
    Rearm();
}

void ReplyQueue::DropOf(const TSlaveDevice* device)
{
    Waiting.erase(
        std::remove_if(Waiting.begin(), Waiting.end(), [device](const Outgoing& out) { return out.From == device; }),
        Waiting.end());
    Rearm();
}

void ReplyQueue::Clear()
{
    Waiting.clear();
    Alarm->Cancel();
}

void ReplyQueue::Rearm()
{
    if (Waiting.empty())
        Alarm->Cancel();
    else
        Alarm->CallAt(Waiting.front().DueUs);
}
