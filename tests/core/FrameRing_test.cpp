// The frames a control channel records: what "frames" answers after a
// sequence number (since), how many (max, cut between frames), what the
// ring lost (lost) once it wrapped, and an entry in the JSON monitor's form.
#include "modbus/FrameSummary.h"
#include "slave/FrameRing.h"
#include "support/FrameHelpers.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds made-up Modbus RTU requests and replies, records them in a frame ring and checks what the
// ring hands back after a given sequence number, including once it has wrapped. Request and Reply
// make the entries, Feed records them in sequence order with rising times, and Shown turns an
// answer into one line of text that a table row can state. Separate tests compare entries with
// their JSON form and check which cells a request body names.
HandledFrame Request(uint64_t sequence)
{
    const QByteArray frame = WithCrc("11 03 00 00 00 02");
    HandledFrame handled = RtuFrameHandled(Raw(frame), uint32_t(frame.size()));
    handled.Transport = RtuTransport();
    handled.Sequence = sequence;
    // The same unit as the frame's first byte, 0x11, and the "device" of the JSON expected below.
    handled.ServedBy = 17;
    handled.Outcome = FrameOutcome::Answered;
    return handled;
}

SentReply Reply(uint64_t sequence, int part = 1, int parts = 1)
{
    const QByteArray reply = WithCrc("11 03 04 00 01 00 02");
    SentReply sent = RtuReplySent(reply, reply);
    sent.Transport = RtuTransport();
    sent.Sequence = sequence;
    // A split reply shares its request's sequence number, and its pieces differ only in Part; by
    // default a reply is part 1 of 1.
    sent.Part = part;
    sent.Parts = parts;
    return sent;
}

// "5rx 5tx 6rx": what the entries are, in order.
std::string Shown(const TFrameRing::Since& found)
{
    std::string text;
    for (const TFrameRing::Entry* entry : found.Entries)
        text += (text.empty() ? "" : " ") + std::to_string(entry->Sequence()) + (entry->Frame() ? "rx" : "tx");
    return text;
}

// Frames 1 to count, each with its reply; frame 3's reply split in two.
void Feed(TFrameRing& ring, uint64_t count)
{
    for (uint64_t sequence = 1; sequence <= count; ++sequence) {
        // Frame n is recorded at 1000 * n and its replies one or two later, so times rise across
        // entries: frame 3 takes 3000, 3001 and 3002.
        ring.Record(Request(sequence), 1000 * sequence);
        if (sequence == 3) {
            ring.Record(Reply(sequence, 1, 2), 1000 * sequence + 1);
            ring.Record(Reply(sequence, 2, 2), 1000 * sequence + 2);
        } else {
            ring.Record(Reply(sequence), 1000 * sequence + 1);
        }
    }
}

struct SinceCase {
    const char* Name;
    size_t Capacity;
    uint64_t Frames;
    uint64_t Since;
    // Counts entries, not frames: 3 stops after "1rx 1tx", as frame 2 would make four. The first
    // frame is given whole even past the limit, so 1 after frame 2 still yields the three entries
    // of frame 3.
    int Max;
    const char* Entries;
    // Counts frames after Since that lost at least one entry. In the ring of 7, frame 7 lost its
    // request but kept its reply, so it counts: 7 lost after 0, and 2 (frames 6 and 7) after 5.
    uint64_t Lost;
    // True when the ring still holds later frames that Max kept out of the answer.
    bool More;
};

const SinceCase SinceCases[] = {
    {"everything_from_0", 100, 3, 0, 1000, "1rx 1tx 2rx 2tx 3rx 3tx 3tx", 0, false},
    {"after_a_frame_its_own_entries_left_out", 100, 3, 1, 1000, "2rx 2tx 3rx 3tx 3tx", 0, false},
    {"since_the_last_nothing", 100, 3, 3, 1000, "", 0, false},
    {"since_past_the_last_nothing", 100, 3, 99, 1000, "", 0, false},
    {"max_cuts_between_frames", 100, 3, 0, 3, "1rx 1tx", 0, true},
    {"max_at_a_frame_end", 100, 3, 0, 4, "1rx 1tx 2rx 2tx", 0, true},
    {"one_frame_whole_past_max", 100, 3, 2, 1, "3rx 3tx 3tx", 0, false},
    {"one_frame_whole_past_max_more_after", 100, 4, 2, 1, "3rx 3tx 3tx", 0, true},
    {"a_split_reply_not_cut_from_its_frame", 100, 4, 2, 2, "3rx 3tx 3tx", 0, true},
    {"a_frame_whole_and_the_next_left", 100, 4, 1, 4, "2rx 2tx", 0, true},
    // 10 frames are 21 entries; a ring of 7 keeps frame 7's reply onwards.
    {"wrapped_ring_tells_what_it_lost", 7, 10, 0, 1000, "7tx 8rx 8tx 9rx 9tx 10rx 10tx", 7, false},
    {"wrapped_since_inside_the_lost", 7, 10, 5, 1000, "7tx 8rx 8tx 9rx 9tx 10rx 10tx", 2, false},
    {"wrapped_since_past_the_lost", 7, 10, 8, 1000, "9rx 9tx 10rx 10tx", 0, false},
};

class RingSince : public ::testing::TestWithParam<SinceCase> {};

TEST_P(RingSince, AnswersTheEntriesAfterIt)
{
    const SinceCase& row = GetParam();
    TFrameRing ring(row.Capacity, true);
    Feed(ring, row.Frames);
    const TFrameRing::Since found = ring.After(row.Since, row.Max);
    EXPECT_EQ(Shown(found), row.Entries);
    EXPECT_EQ(found.Lost, row.Lost);
    EXPECT_EQ(found.More, row.More);
    // The last number comes from what was recorded, so it holds whatever Since asks for and after
    // the ring has wrapped.
    EXPECT_EQ(ring.LastSequence(), row.Frames);
    EXPECT_LE(ring.Size(), row.Capacity);
}

INSTANTIATE_TEST_SUITE_P(Table, RingSince, ::testing::ValuesIn(SinceCases),
                         [](const ::testing::TestParamInfo<SinceCase>& row) { return std::string(row.param.Name); });

// An entry is the JSON monitor's line of its event, at the time recorded.
TEST(FrameRing, AnEntryIsTheMonitorsJsonLine)
{
    TFrameRing ring;
    // 2026-12-17T06:01:08.437123Z
    const uint64_t at = 1797487268437123ull;
    ring.Record(Request(1), at);
    ring.Record(Reply(1), at + 50);
    const TFrameRing::Since found = ring.After(0, 10);
    // Fatal, because the two entries are indexed next.
    ASSERT_EQ(found.Entries.size(), 2u);
    // Parsed objects are compared, so key order and blanks in the expected text don't matter.
    EXPECT_EQ(TFrameRing::Json(*found.Entries[0]),
              QJsonDocument::fromJson(R"({"time": "2026-12-17T06:01:08.437123Z", "seq": 1, "dir": "rx", "device": 17,
                                          "function": 3, "bytes": "110300000002c69b", "outcome": "answered",
                                          "faults": []})")
                  .object());
    // Times are in microseconds: 50 more turns .437123 into .437173.
    EXPECT_EQ(TFrameRing::Json(*found.Entries[1]),
              QJsonDocument::fromJson(ReplyJson("2026-12-17T06:01:08.437173Z", Reply(1))).object());
}

// The cells a request names, as a wait for a request's address reads them.
struct RangeCase {
    const char* Name;
    const char* Body;  // what follows the unit address
    // Pairs of first cell and count. A combined read and write names two, the read range first: 3
    // to 8, then 14 to 16.
    std::vector<std::pair<uint32_t, uint32_t>> Ranges;
};

const RangeCase RangeCases[] = {
    {"read_holding", "03 00 0A 00 04", {{10, 4}}},
    {"read_coils_to_the_end", "01 FF FF 00 01", {{65535, 1}}},
    {"write_coil", "05 00 07 FF 00", {{7, 1}}},
    {"write_register", "06 01 00 00 2A", {{256, 1}}},
    {"write_registers", "10 00 02 00 02 04 00 01 00 02", {{2, 2}}},
    {"mask_write", "16 00 04 00 F2 00 25", {{4, 1}}},
    {"read_write", "17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF", {{3, 6}, {14, 3}}},
    {"no_addresses", "07", {}},
    {"too_short", "03 00 0A 00", {}},
};

class Ranges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, AreTheRequestsCells)
{
    const RangeCase& row = GetParam();
    // Blanks in the hex text are skipped. The body has neither unit address nor checksum.
    const QByteArray body = QByteArray::fromHex(row.Body);
    std::vector<std::pair<uint32_t, uint32_t>> found;
    for (const RequestRange& range : RequestRanges(Raw(body), uint32_t(body.size())))
        found.emplace_back(range.First, range.Count);
    EXPECT_EQ(found, row.Ranges);
}

INSTANTIATE_TEST_SUITE_P(Table, Ranges, ::testing::ValuesIn(RangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& row) { return std::string(row.param.Name); });

}  // namespace
