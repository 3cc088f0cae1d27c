// Frame reception against a byte stream on a scripted clock. The input is
// decoded into bytes with arrival times, the time a dispatched frame takes to
// answer, which answers fail, and how late the polling timer starts a run.
// A run never waits: it returns the silence the frame under way still needs,
// and the harness runs it again when that has passed, as the transport's
// silence alarm does. The frames dispatched (bytes and tick) and the
// indicator calls are compared with a model of the framing rule written here;
// every silence a run names must be 1 to 11 ms, and a frame must end after a
// bounded number of runs.
//
//   A byte is read when it has arrived and the receiver is listening: at
//   once while a frame is under way (the code reads it in the run at the
//   end of the silence; only arrival ticks decide, so the frames and their
//   ticks are the same), after the answer to the previous frame
//   when it came during that answer, else when the next run starts. A frame
//   ends when a byte read arrived more than 11 ms after the frame's last
//   stored byte arrived (the frame ends when that byte is read, and the byte
//   begins the next frame), or, with no such byte read, 11 ms after that
//   arrival or at once when the receiver is already past it (a byte arriving
//   exactly 11 ms later still belongs to it). A frame keeps its first 65535
//   bytes; later ones are dropped and do not move its end. A frame whose
//   CRC-16/MODBUS over all its bytes is not zero is dropped. A failing answer
//   ends the run, and the byte whose arrival ended the frame is lost with it:
//   bytes queued after it are read when the next run starts.
//
// Times are 64-bit in the script and the model; the code sees their low 32
// bits, so runs that cross the millisecond counter's wrap are included. The
// counter cannot tell a gap from one 2^32 ms (49 days) longer, so the model
// takes the gaps between stamps, and between a stamp and the receiver's
// clock, modulo 2^32 as the counter shows them.
// Times are 64-bit in the script and the model; the code sees their low 32
// bits, so runs that cross the millisecond counter's wrap are included.
//
// Input layout (all optional; missing bytes read as 0):
//   byte 0      start: 1 + byte 0 ticks before the counter wraps
//   byte 1      answer time in ms, through CostTable
//   byte 2      bit k set: answers number k, k + 8, ... fail
//   byte 3      ms the polling timer is late, through CostTable
//   then ops, one byte each, kind in the top two bits:
//     00gggggg D       data byte D, gap GapTable[g] after the previous byte
//     01gggggg         the CRC of the bytes since the previous CRC op (low
//                      byte with gap GapTable[g], high byte at once after)
//     10cccggg D       CountTable[c] copies of D at one time, gap GapTable[g]
//     11nnnnnn D...    the next n + 1 bytes, all at one time, no gap

#include "FuzzCheck.h"
#include "modbus/FrameReception.h"

#include <stdexcept>
#include <vector>

namespace {

// The frame the runs cut, as a reception owns it. A failed answer empties
// it, so it is empty between inputs.
PolledFrame Frame;

constexpr uint64_t Gap = 11;
constexpr size_t FrameCapacity = 65535;
constexpr size_t MaxStreamBytes = 140000;  // room for two overflowing bursts

const uint64_t GapTable[64] = {0,
                               1,
                               2,
                               3,
                               4,
                               5,
                               6,
                               7,
                               8,
                               9,
                               10,
                               11,
                               12,
                               13,
                               14,
                               15,
                               16,
                               17,
                               20,
                               21,
                               22,
                               23,
                               24,
                               25,
                               30,
                               33,
                               40,
                               50,
                               99,
                               100,
                               101,
                               255,
                               256,
                               500,
                               1000,
                               1011,
                               4096,
                               10000,
                               60000,
                               65535,
                               65536,
                               65547,
                               99999,
                               100000,
                               1u << 20,
                               1u << 24,
                               1u << 31,
                               (1u << 31) - 1,
                               11,
                               11,
                               10,
                               12,
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFFFF5,
                               0xFFFFFFFF,
                               0x100000000ull,
                               0x100000005ull,
                               0x10000000Bull,
                               0x10000000Cull,
                               0,
                               0,
                               1,
                               2};
const uint64_t CostTable[16] = {
    0, 0, 1, 2, 5, 10, 11, 12, 20, 50, 100, 1000, 0xFFFFFFF0ull, 0xFFFFFFFFull, 0x100000000ull, 3};
const size_t CountTable[8] = {2, 3, 8, 11, 255, 256, 1000, 65537};

struct Arrival {
    uint64_t At;
    uint8_t Byte;
};

struct Script {
    uint64_t Start = 0;
    uint64_t Cost = 0;
    uint8_t FailMask = 0;
    uint64_t PollDelay = 0;
    std::vector<Arrival> Stream;
};

// Fills s (whose buffers are kept from one input to the next: fresh pages for
// every large input would cost more than the run itself).
FUZZ_NOT_GUIDED void Decode(const uint8_t* data, size_t size, Script& s)
{
    size_t pos = 0;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    s.Stream.clear();
    s.Start = 0x100000000ull - 1 - next();
    s.Cost = CostTable[next() & 15];
    s.FailMask = next();
    s.PollDelay = CostTable[next() & 15];
    uint64_t clock = s.Start;
    static std::vector<uint8_t> sinceCrc;
    sinceCrc.clear();
    auto add = [&](uint64_t gap, uint8_t byte) {
        clock += gap;
        s.Stream.push_back({clock, byte});
        sinceCrc.push_back(byte);
    };
    while (pos < size && s.Stream.size() < MaxStreamBytes) {
        const uint8_t op = next();
        switch (op >> 6) {
        case 0: add(GapTable[op & 63], next()); break;
        case 1: {
            const uint16_t crc = BitwiseCrc16(sinceCrc.data(), sinceCrc.size());
            add(GapTable[op & 63], uint8_t(crc));
            add(0, uint8_t(crc >> 8));
            sinceCrc.clear();
            break;
        }
        case 2: {
            const size_t count = CountTable[(op >> 3) & 7];
            const uint8_t byte = next();
            add(GapTable[op & 7], byte);
            for (size_t i = 1; i < count; ++i)
                add(0, byte);
            break;
        }
        case 3:
            for (int i = 0; i <= (op & 63) && pos < size; ++i)
                add(0, next());
            break;
        }
    }
}

struct Dispatched {
    std::vector<uint8_t> Bytes;
    uint32_t Tick;
    bool Fails;
};

// The model: the frames dispatched, in order.
FUZZ_NOT_GUIDED std::vector<Dispatched> Model(const Script& s)
{
    std::vector<Dispatched> out;
    const std::vector<Arrival>& in = s.Stream;
    uint64_t now = s.Start;  // the receiver's clock
    bool listening = false;  // a run is going on and may read queued bytes at `now`
    static std::vector<uint8_t> frame;
    frame.clear();
    uint64_t stamp = 0;  // arrival of the frame's last stored byte
    // The gap between two times as the 32-bit counter shows it.
    const auto counted = [](uint64_t later, uint64_t earlier) { return uint32_t(later - earlier); };

    // Ends the frame at `now`; false when its answer fails.
    auto endFrame = [&]() {
        bool ok = true;
        if (BitwiseCrc16(frame.data(), frame.size()) == 0) {
            const bool fails = (s.FailMask >> (out.size() % 8)) & 1;
            out.push_back({frame, uint32_t(now), fails});
            now += s.Cost;
            ok = !fails;
        }
        frame.clear();
        listening = ok;
        return ok;
    };

    for (const Arrival& a : in) {
        // A frame under way: the run waits for a, or ends the frame first.
        bool lost = false;
        while (!frame.empty()) {
            if (a.At <= now) {
                if (counted(a.At, stamp) > Gap && !endFrame())
                    lost = true;  // the byte that ended it goes with the failed answer
                break;
            }
            const uint32_t elapsed = counted(now, stamp);
            if (elapsed >= Gap) {
                endFrame();
                break;
            }
            const uint64_t until = now + (Gap - elapsed);
            now = a.At < until ? a.At : until;
        }
        if (lost)
            continue;
        if (frame.empty()) {
            if (listening && a.At <= now) {
                // queued during the answer: read right after it
            } else {
                now = (a.At > now ? a.At : now) + s.PollDelay;  // the next run
            }
        }
        listening = true;
        if (frame.size() < FrameCapacity) {
            frame.push_back(a.Byte);
            stamp = a.At;
        }
    }
    while (!frame.empty()) {
        const uint32_t elapsed = counted(now, stamp);
        if (elapsed >= Gap)
            endFrame();
        else
            now += Gap - elapsed;
    }
    return out;
}

// The serial queue and the clock as the script plays them.
class ScriptedPort : public ReceptionPort {
public:
    explicit ScriptedPort(const Script& s) : S(s), Now(s.Start) {}

    FUZZ_NOT_GUIDED bool ReadByte(uint8_t& byte, uint32_t& arrivedTick) override
    {
        if (Next == S.Stream.size() || S.Stream[Next].At > Now)
            return false;
        arrivedTick = uint32_t(S.Stream[Next].At);
        byte = S.Stream[Next++].Byte;
        return true;
    }
    uint32_t TickNow() override { return uint32_t(Now); }
    // The runs of one poll: again at the end of each silence named.
    FUZZ_NOT_GUIDED void RunAll()
    {
        while (const uint32_t silenceMs = ReceiveFrames(*this, Frame)) {
            FUZZ_CHECK(silenceMs >= 1 && silenceMs <= Gap, "silence of %u ms", silenceMs);
            FUZZ_CHECK(++Waits <= 2 * S.Stream.size() + 2, "the runs go on: %llu of them", (unsigned long long)Waits);
            Now += silenceMs;
        }
    }
    void Dispatch(const uint8_t* frame, uint16_t length) override
    {
        FUZZ_CHECK(AwaitingAccept == false, "a frame dispatched before the previous one was accepted");
        const bool fails = (S.FailMask >> (Frames.size() % 8)) & 1;
        Frames.push_back({std::vector<uint8_t>(frame, frame + length), uint32_t(Now), fails});
        Now += S.Cost;
        if (fails)
            throw std::runtime_error("answer failed");
        AwaitingAccept = true;
    }
    void FrameAccepted() override
    {
        FUZZ_CHECK(AwaitingAccept, "indicator lit without a dispatched frame");
        AwaitingAccept = false;
        ++Accepted;
    }

    // Polling timer: starts a run once a byte has arrived, PollDelay late.
    void Play()
    {
        while (Next < S.Stream.size()) {
            if (S.Stream[Next].At > Now)
                Now = S.Stream[Next].At;
            Now += S.PollDelay;
            try {
                RunAll();
            } catch (const std::runtime_error&) {
                FUZZ_CHECK(!AwaitingAccept, "failed answer left waiting");
            }
            FUZZ_CHECK(!AwaitingAccept, "dispatched frame never accepted");
        }
    }

    const Script& S;
    uint64_t Now;
    size_t Next = 0;
    uint64_t Waits = 0;
    bool AwaitingAccept = false;
    size_t Accepted = 0;
    std::vector<Dispatched> Frames;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Script script;
    Decode(data, size, script);
    ScriptedPort port(script);
    port.Play();
    const std::vector<Dispatched> expected = Model(script);

    FUZZ_CHECK(port.Frames.size() == expected.size(), "%zu frames dispatched, model %zu", port.Frames.size(),
               expected.size());
    size_t accepted = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Dispatched& got = port.Frames[i];
        const Dispatched& want = expected[i];
        FUZZ_CHECK(got.Bytes == want.Bytes, "frame %zu: %zu bytes, model %zu bytes", i, got.Bytes.size(),
                   want.Bytes.size());
        FUZZ_CHECK(got.Tick == want.Tick, "frame %zu dispatched at tick %u, model %u", i, got.Tick, want.Tick);
        accepted += want.Fails ? 0 : 1;
    }
    FUZZ_CHECK(port.Accepted == accepted, "indicator lit %zu times, model %zu", port.Accepted, accepted);
    return 0;
}
