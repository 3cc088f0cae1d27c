/*
 * Keeps the latest frames and replies in a ring and answers queries by sequence number. Each event
 * goes into the slot NextSlot hands out, which is the oldest entry's once the ring is full;
 * DroppedUpTo then remembers how far entries are gone, and After turns that into a count of lost
 * frames. The queries walk from oldest to newest and return pointers into the slots, good only
 * until the next recorded event, which may move or overwrite them. RequestRanges stands apart and
 * reads cell ranges from raw request bytes.
 */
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

void TFrameRing::Record(const HandledFrame& frame)
{
    if (On) {
        Record(frame, WallNowUs());
        return;
    }
    if (frame.Sequence > Last)
        Last = frame.Sequence;
    // An unrecorded frame counts as dropped, so that After reports it as lost instead of leaving a
    // silent gap.
    DroppedUpTo = Last;
}

void TFrameRing::Record(const SentReply& sent)
{
    if (On)
        Record(sent, WallNowUs());
}

void TFrameRing::Record(const HandledFrame& frame, uint64_t wallUs)
{
    if (frame.Sequence > Last)
        Last = frame.Sequence;
    Entry& slot = NextSlot();
    slot.WallUs = wallUs;
    slot.Event = frame;
}

void TFrameRing::Record(const SentReply& sent, uint64_t wallUs)
{
    Entry& slot = NextSlot();
    slot.WallUs = wallUs;
    slot.Event = sent;
}

uint64_t TFrameRing::WallNowUs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

TFrameRing::Entry& TFrameRing::NextSlot()
{
    if (Count < Capacity) {
        if (Slots.size() < Capacity)
            Slots.emplace_back();
        ++Count;
        // While the ring fills, First stays 0 and this is the slot just after the newest entry.
        return Slots[(First + Count - 1) % Capacity];
    }
    Entry& oldest = Slots[First];
    // Read before the caller assigns the new event over this entry. The highest number is kept
    // because a late reply may carry a lower one than entries already dropped.
    const uint64_t dropped = oldest.Sequence();
    if (dropped > DroppedUpTo)
        DroppedUpTo = dropped;
    First = (First + 1) % Capacity;
    return oldest;
}

TFrameRing::Since TFrameRing::After(uint64_t since, int max) const
{
    Since found;
    // With entries dropped up to 40 and since 25, 15 frames are lost.
    if (DroppedUpTo > since)
        found.Lost = DroppedUpTo - since;
    for (size_t i = 0; i < Count; ++i) {
        const Entry& entry = At(i);
        if (entry.Sequence() <= since)
            continue;
        if (int(found.Entries.size()) >= max) {
            // The frame this entry belongs to goes whole into the next
            // answer; a frame that alone fills this one comes whole in it.
            const uint64_t cut = entry.Sequence();
            // With max 3 and entries numbered 5, 5, 6, 6, the fourth finds the answer full: cut is
            // 6, keep falls from 3 to 2, and both entries of 6 wait for the next call. With max 1,
            // the second 5 brings keep to 0 and is added past max.
            size_t keep = found.Entries.size();
            while (keep > 0 && found.Entries[keep - 1]->Sequence() >= cut)
                --keep;
            if (keep == 0 && cut == found.Entries.front()->Sequence()) {
                found.Entries.push_back(&entry);
                continue;
            }
            if (keep > 0)
                found.Entries.resize(keep);
            found.More = true;
            break;
        }
        found.Entries.push_back(&entry);
    }
    return found;
}

const TFrameRing::Entry* TFrameRing::FirstFrameAfter(uint64_t since,
                                                     const std::function<bool(const HandledFrame&)>& match) const
{
    for (size_t i = 0; i < Count; ++i) {
        const HandledFrame* frame = At(i).Frame();
        if (frame && frame->Sequence > since && match(*frame))
            return &At(i);
    }
    return nullptr;
}

int TFrameRing::CountFramesAfter(uint64_t since, const std::function<bool(const HandledFrame&)>& match) const
{
    int count = 0;
    for (size_t i = 0; i < Count; ++i) {
        const HandledFrame* frame = At(i).Frame();
        if (frame && frame->Sequence > since && match(*frame))
            ++count;
    }
    return count;
}

QJsonObject TFrameRing::Json(const Entry& entry)
{
    // Goes through the monitor's own text and parses it back, so that both forms have the same
    // fields.
    const QByteArray time = IsoTime(entry.WallUs);
    const HandledFrame* frame = entry.Frame();
    const QByteArray line = frame ? RequestJson(time, *frame) : ReplyJson(time, std::get<SentReply>(entry.Event));
    return QJsonDocument::fromJson(line).object();
}

namespace {

// Two bytes, high byte first: 0x01 0x2C gives 300. The caller checks that both are there.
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
    // The function byte and two 16-bit fields, the least that any function handled below needs.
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
    // What follows the address here is a value or mask, not a quantity, so the range is one cell.
    case 0x16: return {{Field(body, 1), 1}};
    case 0x17:
        // Too short for the write fields at 5 to 8, so only the read range is told.
        if (length < 9)
            return {{Field(body, 1), Field(body, 3)}};
        return {{Field(body, 1), Field(body, 3)}, {Field(body, 5), Field(body, 7)}};
    default: return {};
    }
}
