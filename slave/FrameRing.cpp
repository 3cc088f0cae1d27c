#include "slave/FrameRing.h"

#include "modbus/FrameSummary.h"

#include <QJsonDocument>

#include <chrono>

uint64_t TFrameRing::Entry::Sequence() const
{
    if (const HandledFrame* frame = Frame())
        return frame->Sequence;
    return std::get<SentReply>(Event).Sequence;
}

void TFrameRing::Record(const HandledFrame& frame, uint64_t wallUs)
{
    if (frame.Sequence > Last)
        Last = frame.Sequence;
    Push(Entry{wallUs, frame});
}

void TFrameRing::Record(const SentReply& sent, uint64_t wallUs)
{
    Push(Entry{wallUs, sent});
}

uint64_t TFrameRing::WallNowUs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

void TFrameRing::Push(Entry entry)
{
    if (Capacity == 0)
        return;
    if (Entries.size() == Capacity) {
        const uint64_t dropped = Entries.front().Sequence();
        if (dropped > DroppedUpTo)
            DroppedUpTo = dropped;
        Entries.pop_front();
    }
    Entries.push_back(std::move(entry));
}

TFrameRing::Since TFrameRing::After(uint64_t since, int max) const
{
    Since found;
    if (DroppedUpTo > since)
        found.Lost = DroppedUpTo - since;
    for (const Entry& entry : Entries) {
        if (entry.Sequence() <= since)
            continue;
        if (int(found.Entries.size()) >= max) {
            found.More = true;
            // The frame this entry belongs to goes whole into the next
            // answer, unless it is all this one holds.
            const uint64_t cut = entry.Sequence();
            size_t keep = found.Entries.size();
            while (keep > 0 && found.Entries[keep - 1]->Sequence() >= cut)
                --keep;
            if (keep > 0)
                found.Entries.resize(keep);
            break;
        }
        found.Entries.push_back(&entry);
    }
    return found;
}

const TFrameRing::Entry* TFrameRing::FirstFrameAfter(uint64_t since,
                                                     const std::function<bool(const HandledFrame&)>& match) const
{
    for (const Entry& entry : Entries) {
        const HandledFrame* frame = entry.Frame();
        if (frame && frame->Sequence > since && match(*frame))
            return &entry;
    }
    return nullptr;
}

int TFrameRing::CountFramesAfter(uint64_t since, const std::function<bool(const HandledFrame&)>& match) const
{
    int count = 0;
    for (const Entry& entry : Entries) {
        const HandledFrame* frame = entry.Frame();
        if (frame && frame->Sequence > since && match(*frame))
            ++count;
    }
    return count;
}

QJsonObject TFrameRing::Json(const Entry& entry)
{
    const QByteArray time = IsoTime(entry.WallUs);
    const HandledFrame* frame = entry.Frame();
    const QByteArray line = frame ? RequestJson(time, *frame) : ReplyJson(time, std::get<SentReply>(entry.Event));
    return QJsonDocument::fromJson(line).object();
}

namespace {

uint32_t Field(const uint8_t* body, int at)
{
    return uint32_t(body[at]) << 8 | body[at + 1];
}

}  // namespace

// Offsets in what follows the unit address (modbus/RequestLayout.h less one):
//   01 02 03 04 15 16   function, start (1..2), quantity (3..4)
//   05 06 22            function, address (1..2)
//   23                  function, read start (1..2), read quantity (3..4),
//                       write start (5..6), write quantity (7..8)
std::vector<RequestRange> RequestRanges(const uint8_t* body, uint32_t length)
{
    if (length < 5)
        return {};
    switch (body[0]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x10: return {{Field(body, 1), Field(body, 3)}};
    case 0x05:
    case 0x06:
    case 0x16: return {{Field(body, 1), 1}};
    case 0x17:
        if (length < 9)
            return {{Field(body, 1), Field(body, 3)}};
        return {{Field(body, 1), Field(body, 3)}, {Field(body, 5), Field(body, 7)}};
    default: return {};
    }
}
