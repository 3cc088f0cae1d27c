// Bus mode reception against pieces of bytes with stamps a line and an adapter
// could produce. The input is decoded into line settings and a list of
// operations: raw pieces, whole served requests (handed over in one to four
// pieces with pauses between them), and looks of the silence timer. Checked
// against rules that need no model of the framing:
//
//   every frame dispatched has a good CRC (computed bit by bit here);
//   every frame dispatched is a run of bytes of the stream, and each one
//   starts after the one before it ended: nothing is made of bytes twice;
//   a frame begins only where a line lets one begin: at the start of a
//   piece (after a pause, which may be a silence), or right where the frame
//   dispatched before it ended, never inside other bytes;
//   a request written whole in one piece after a silence is dispatched, or
//   lies inside a longer frame dispatched that began with it or before it
//   (bytes that followed it without a silence made it the start of a reply
//   with a good CRC, or another device's reply was carried across a pause);
//   the deadline, when there is one, is the last stamp plus the silence.
//
// Input layout (missing bytes read as 0):
//   byte 0   silence, through SilenceTable
//   byte 1   character time, through CharTable
//   byte 2   tolerated gap, through ToleranceTable
//   then operations, kind in the top two bits of their first byte:
//     00llllll G D...   a piece of l + 1 raw bytes D, after a pause GapTable[G]
//     01ppffff A F F F F G
//                       a served request of 8 bytes: function
//                       ServedTable[f] (16 taken as 03), device A, the four
//                       field bytes F, its CRC; after a pause GapTable[G],
//                       handed over in p + 1 pieces back to back on the line
//     10gggggg          the silence timer looks GapTable[g] after the last stamp
//     11nnnnnn A G D... a write-multiple request of n % 20 + 1 registers for
//                       device A, one piece, after a pause GapTable[G]

#include "FuzzCheck.h"
#include "modbus/BusReception.h"

#include <algorithm>
#include <vector>

namespace {

const uint32_t SilenceTable[8] = {1750, 1750, 3646, 4011, 32084, 1, 0, 100000};
const uint32_t CharTable[8] = {86, 86, 1041, 1145, 9166, 0, 1, 50000};
const uint32_t ToleranceTable[8] = {20000, 20000, 0, 1, 16000, 100000, 1750, 1000000};
const uint64_t GapTable[32] = {0,      1,       10,   86,    500,   1000,  1749,  1750,  1751,  2000,         3000,
                               3646,   4011,    8000, 15999, 16000, 19999, 20000, 20001, 25000, 32084,        60000,
                               100000, 1000000, 0,    0,     100,   1750,  5000,  16000, 20000, 0xFFFFFFFFull};
const uint8_t ServedTable[16] = {1, 2, 3, 4, 5, 6, 1, 3, 3, 3, 6, 6, 16, 1, 2, 5};

class Input {
public:
    Input(const uint8_t* data, size_t size) : Data(data), Size(size) {}
    uint8_t Next() { return At < Size ? Data[At++] : 0; }
    bool Done() const { return At >= Size; }

private:
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
};

FUZZ_NOT_GUIDED void AppendCrc(std::vector<uint8_t>& frame)
{
    const uint16_t crc = BitwiseCrc16(frame.data(), frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
}

struct Recorder : FrameTarget {
    std::vector<std::vector<uint8_t>> Frames;
    size_t Accepted = 0;
    bool AwaitingAccept = false;
    void Dispatch(const uint8_t* frame, uint16_t length) override
    {
        FUZZ_CHECK(!AwaitingAccept, "a frame dispatched before the previous one was accepted");
        Frames.emplace_back(frame, frame + length);
        AwaitingAccept = true;
    }
    void FrameAccepted() override
    {
        FUZZ_CHECK(AwaitingAccept, "indicator lit without a dispatched frame");
        AwaitingAccept = false;
        ++Accepted;
    }
};

// A request written whole in one piece between two silences: it must come out.
struct Whole {
    size_t Start;  // in the stream
    size_t Length;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const uint32_t silence = SilenceTable[in.Next() % 8];
    const uint32_t charUs = CharTable[in.Next() % 8];
    const uint32_t tolerated = ToleranceTable[in.Next() % 8];
    Recorder target;
    BusReception reception(target);
    reception.SetSilenceUs(silence);
    reception.SetCharacterUs(charUs);
    reception.SetToleratedGapUs(tolerated);

    std::vector<uint8_t> stream;  // every byte handed over, in order
    std::vector<Whole> wholes;
    std::vector<size_t> pieceStarts;  // where each piece begins in the stream
    uint64_t lineUs = 1000;           // where the line is free again
    uint64_t lastStampUs = 0;
    const auto hand = [&](const std::vector<uint8_t>& bytes, uint64_t pauseUs) {
        const uint64_t startUs = lineUs + pauseUs;
        lineUs = startUs + uint64_t(charUs) * bytes.size();
        const uint64_t stampUs = std::max(lineUs, lastStampUs);
        lastStampUs = stampUs;
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        pieceStarts.push_back(stream.size() - bytes.size());
        reception.Arrived(bytes.data(), bytes.size(), stampUs);
        if (const std::optional<uint64_t> deadline = reception.Deadline())
            FUZZ_CHECK(*deadline == stampUs + silence, "deadline %llu after a stamp of %llu",
                       (unsigned long long)*deadline, (unsigned long long)stampUs);
    };

    while (!in.Done() && stream.size() < 20000) {
        const uint8_t op = in.Next();
        switch (op >> 6) {
        case 0: {
            const uint64_t pause = GapTable[in.Next() % 32];
            std::vector<uint8_t> bytes;
            for (int i = 0; i <= (op & 0x3F); ++i)
                bytes.push_back(in.Next());
            hand(bytes, pause);
            break;
        }
        case 1: {
            std::vector<uint8_t> request = {in.Next(), ServedTable[op & 0x0F]};
            if (request[1] == 16)
                request[1] = 3;  // write-multiple has its own operation
            for (int i = 0; i < 4; ++i)
                request.push_back(in.Next());
            AppendCrc(request);
            const uint64_t pause = GapTable[in.Next() % 32];
            const int pieces = ((op >> 4) & 3) + 1;
            if (pieces == 1 && pause > uint64_t(silence))
                wholes.push_back({stream.size(), request.size()});
            for (int p = 0; p < pieces; ++p) {
                const size_t from = request.size() * size_t(p) / size_t(pieces);
                const size_t to = request.size() * size_t(p + 1) / size_t(pieces);
                hand(std::vector<uint8_t>(request.begin() + long(from), request.begin() + long(to)), p == 0 ? pause : 0);
            }
            break;
        }
        case 2: {
            const uint64_t atUs = lastStampUs + GapTable[op & 0x1F];
            reception.Poll(atUs);
            lineUs = std::max(lineUs, atUs);  // what comes next was sent after the look
            break;
        }
        case 3: {
            const int registers = (op & 0x3F) % 20 + 1;
            std::vector<uint8_t> request = {in.Next(), 16, 0, in.Next(), 0, uint8_t(registers), uint8_t(2 * registers)};
            const uint64_t pause = GapTable[in.Next() % 32];
            for (int i = 0; i < 2 * registers; ++i)
                request.push_back(in.Next());
            AppendCrc(request);
            if (pause > uint64_t(silence))
                wholes.push_back({stream.size(), request.size()});
            hand(request, pause);
            break;
        }
        }
    }
    reception.Poll(lastStampUs + uint64_t(silence) + 1);
    FUZZ_CHECK(!reception.Deadline(), "a frame is still under way after its silence");
    FUZZ_CHECK(target.Accepted == target.Frames.size(), "%zu frames, indicator lit %zu times", target.Frames.size(),
               target.Accepted);

    // Each frame is a run of the stream after the one before, beginning at a
    // piece's start or where the one before ended.
    size_t from = 0;
    std::vector<size_t> starts;
    for (size_t i = 0; i < target.Frames.size(); ++i) {
        const std::vector<uint8_t>& frame = target.Frames[i];
        FUZZ_CHECK(!frame.empty(), "frame %zu is empty", i);
        FUZZ_CHECK(BitwiseCrc16(frame.data(), frame.size()) == 0, "frame %zu of %zu bytes fails the CRC", i,
                   frame.size());
        const size_t previousEnd = from;
        auto found = stream.begin() + long(from);
        for (;;) {
            found = std::search(found, stream.end(), frame.begin(), frame.end());
            FUZZ_CHECK(found != stream.end(),
                       "frame %zu of %zu bytes is no run of the stream after byte %zu that begins where a frame may", i,
                       frame.size(), from);
            const size_t at = size_t(found - stream.begin());
            if ((i > 0 && at == previousEnd) || std::binary_search(pieceStarts.begin(), pieceStarts.end(), at))
                break;
            ++found;
        }
        starts.push_back(size_t(found - stream.begin()));
        from = starts.back() + frame.size();
    }
    // A request written whole between silences is among them.
    for (const Whole& whole : wholes) {
        // Frames are placed at the earliest run that fits, so a frame equal
        // to the request that stands for it is placed at its start or before.
        const std::vector<uint8_t> request(stream.begin() + long(whole.Start),
                                           stream.begin() + long(whole.Start + whole.Length));
        bool seen = false;
        for (size_t i = 0; i < target.Frames.size() && !seen; ++i)
            seen = (starts[i] <= whole.Start && target.Frames[i] == request) ||
                   (starts[i] <= whole.Start && starts[i] + target.Frames[i].size() > whole.Start + whole.Length);
        FUZZ_CHECK(seen, "the whole request at byte %zu (%zu bytes) was not dispatched", whole.Start, whole.Length);
    }
    return 0;
}
