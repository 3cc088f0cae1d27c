#pragma once
// TFrameRing: the frames a bus handled and the replies it sent, the last
// Capacity of them, for the control channel's "frames" command and its
// waits that look back ("since"). A plain object fed with the bus's event
// values (modbus/BusEvents.h) by whoever hears them, on whatever thread
// that is; it keeps the values as they came (their bytes shared, not
// copied) and the wall clock's time of each, and makes an entry's JSON, the
// form of a --monitor-format json line (RequestJson, ReplyJson), only when
// one is asked for.
//
// It records while switched on (SetRecording), and otherwise only counts the
// frames: what it did not record it tells as lost. Off, a frame costs a
// comparison; on, some 110 ns more than the 200 a request takes served with
// the control channel's counters (engine_bench).
//
// Entries are in the order recorded. A frame's sequence number counts every
// frame cut, from 1; a reply carries its request's. "After SEQ" means the
// frames numbered after SEQ and the replies to them.

#include "modbus/BusEvents.h"

#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

class TFrameRing {
public:
    static constexpr size_t DefaultCapacity = 10000;
    // The most entries one "frames" answer holds: 1000 of the largest
    // (a 256-byte frame, 512 hex digits and some 200 bytes more) make some
    // 700 KiB, within what a client's answers may hold up
    // (TLineSocketServer::MaxPendingBytes, 1 MiB).
    static constexpr int MaxEntriesAnswered = 1000;
    static constexpr int DefaultEntriesAnswered = 1000;

    struct Entry {
        uint64_t WallUs = 0;  // microseconds since 1970, UTC
        std::variant<HandledFrame, SentReply> Event;

        uint64_t Sequence() const;
        const HandledFrame* Frame() const { return std::get_if<HandledFrame>(&Event); }
    };

    // capacity: at least 1.
    // Recording from the start when on.
    explicit TFrameRing(size_t capacity = DefaultCapacity, bool on = false)
        : Capacity(capacity < 1 ? 1 : capacity), On(on)
    {}

    // While recording, an event with the wall clock's time now; otherwise
    // a frame's number only.
    void Record(const HandledFrame& frame);
    void Record(const SentReply& sent);
    // The same at a time given, microseconds since 1970, recording or not.
    void Record(const HandledFrame& frame, uint64_t wallUs);
    void Record(const SentReply& sent, uint64_t wallUs);
    // Records from now on; before, the frames were counted only (lost).
    void StartRecording() { On = true; }
    bool Recording() const { return On; }
    // The wall clock now, as Record takes it.
    static uint64_t WallNowUs();

    // The sequence number of the last frame recorded; 0 before any.
    uint64_t LastSequence() const { return Last; }

    struct Since {
        std::vector<const Entry*> Entries;  // oldest first
        uint64_t Lost = 0;                  // frames after SEQ of which the ring lost entries
        bool More = false;                  // entries after SEQ that did not fit in max
    };
    // The entries after sequence number since, at most max of them. A cut
    // falls between frames, so that asking again after the last entry's
    // sequence number goes on where this stopped; a single frame's entries
    // come whole even past max.
    Since After(uint64_t since, int max) const;
    // The first frame received after since that match takes; nullptr for none.
    const Entry* FirstFrameAfter(uint64_t since, const std::function<bool(const HandledFrame&)>& match) const;
    // The frames received after since that match takes.
    int CountFramesAfter(uint64_t since, const std::function<bool(const HandledFrame&)>& match) const;

    // An entry as the JSON monitor writes it, as an object.
    static QJsonObject Json(const Entry& entry);

    size_t Size() const { return Count; }
    // The entry recorded last; there must be one.
    const Entry& Newest() const { return Slots[(First + Count - 1) % Capacity]; }

private:
    // The slot the next entry goes to, the oldest's once the ring is full.
    Entry& NextSlot();
    const Entry& At(size_t index) const { return Slots[(First + index) % Capacity]; }

    size_t Capacity;
    // Slots made as the ring fills, then each reused in turn: a request
    // records into a slot, its values assigned over the oldest's.
    std::vector<Entry> Slots;
    size_t First = 0;  // the oldest entry's slot
    size_t Count = 0;
    uint64_t Last = 0;
    uint64_t DroppedUpTo = 0;  // the highest sequence number among the entries dropped
    bool On = false;
};

// The cells a request of a served function names, from what follows its
// unit address (the function byte first): read and write ranges, each
// [first, first + count). 23 names two. None for a function without
// addresses, or a request too short for them.
struct RequestRange {
    uint32_t First = 0;
    uint32_t Count = 0;
    bool Covers(uint32_t address) const { return address >= First && address - First < Count; }
};
std::vector<RequestRange> RequestRanges(const uint8_t* body, uint32_t length);
