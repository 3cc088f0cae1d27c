// The request dispatcher against arbitrary frames. Every input is handed over
// four times: as it is and with a good CRC appended, each with the address
// check off and on, to a device at address 1 that lists a few rows. Each reply
// is checked against the Modbus RTU rules on its own: at most one reply of at
// most 256 bytes with a good CRC; an exception reply names the function and a
// code 01..03; a normal reply answers a request that was well formed, with a
// read reply carrying exactly the bits or registers asked for, as the tables
// hold them; the tables change only in the cells the write names, to the
// values it carries, and coil cells stay 0 or 1.

#include "FuzzCheck.h"
#include "modbus/RequestDispatcher.h"
#include "registers/RegisterBank.h"
#include "support/FrameHelpers.h"

#include <bitset>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t Device = 1;
constexpr uint32_t Cells = 65536;

struct Range {
    uint32_t First;
    uint32_t Count;
};

// Rows listed in the four lists when the address check is on.
const Range ListedCoils[] = {{0, 32}, {1000, 16}, {65520, 16}};
const Range ListedDiscretes[] = {{0, 16}, {200, 2000}, {65535, 1}};
const Range ListedHoldings[] = {{0, 100}, {40000, 10}, {65530, 6}};
const Range ListedInputRegs[] = {{0, 10}, {30000, 125}, {65535, 1}};

template <size_t N>
FUZZ_NOT_GUIDED std::bitset<Cells> Listed(const Range (&ranges)[N])
{
    std::bitset<Cells> set;
    for (const Range& r : ranges)
        for (uint32_t a = r.First; a < r.First + r.Count; ++a)
            set.set(a);
    return set;
}

struct Shown {
    uint16_t Address;
    uint16_t Value;
};

struct ListedSets {
    std::bitset<Cells> Coils = Listed(ListedCoils);
    std::bitset<Cells> Discretes = Listed(ListedDiscretes);
    std::bitset<Cells> Holdings = Listed(ListedHoldings);
    std::bitset<Cells> InputRegs = Listed(ListedInputRegs);
};

const ListedSets& TheListedSets()
{
    static const ListedSets sets;
    return sets;
}

struct Host : SlaveHost {
    bool Check = false;
    const std::bitset<Cells>& Coils = TheListedSets().Coils;
    const std::bitset<Cells>& Discretes = TheListedSets().Discretes;
    const std::bitset<Cells>& Holdings = TheListedSets().Holdings;
    const std::bitset<Cells>& InputRegs = TheListedSets().InputRegs;
    std::vector<Shown> CoilShows, HoldingShows;

    int32_t DeviceAddress() override { return Device; }
    bool AddressCheckOn() override { return Check; }
    bool IsCoilListed(uint16_t a) override { return Coils.test(a); }
    bool IsDiscreteListed(uint16_t a) override { return Discretes.test(a); }
    bool IsHoldingListed(uint16_t a) override { return Holdings.test(a); }
    bool IsInputRegListed(uint16_t a) override { return InputRegs.test(a); }
    void ShowCoilValue(uint16_t a, uint16_t v) override { CoilShows.push_back({a, v}); }
    void ShowHoldingValue(uint16_t a, uint16_t v) override { HoldingShows.push_back({a, v}); }
};

struct Sink : FrameSink {
    std::vector<std::vector<uint8_t>> Frames;
    void CommSend(const uint8_t* bytes, uint8_t count) override { Frames.emplace_back(bytes, bytes + count); }
};

// Tables filled with a pattern, and an untouched copy to compare with.
struct Tables {
    Tables()
    {
        for (uint32_t a = 0; a < Cells; ++a) {
            Pristine->HoldingRegs[a] = uint16_t(a * 40503u + 7);
            Pristine->InputRegs[a] = uint16_t(a * 2654435761u >> 16);
            Pristine->Coils[a] = uint16_t((a * 7 / 3) & 1);
            Pristine->DiscreteInputs[a] = uint16_t(((a >> 1) ^ (a >> 4)) & 1);
        }
        *Live = *Pristine;
    }
    std::unique_ptr<RegisterBank> Pristine = std::make_unique<RegisterBank>();
    std::unique_ptr<RegisterBank> Live = std::make_unique<RegisterBank>();
};

Tables& TheTables()
{
    static Tables tables;
    return tables;
}

uint16_t Word(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint16_t(bytes[at] << 8 | bytes[at + 1]);
}

FUZZ_NOT_GUIDED bool AllListed(const std::bitset<Cells>& listed, uint32_t start, uint32_t quantity)
{
    for (uint32_t a = start; a < start + quantity; ++a)
        if (!listed.test(a))
            return false;
    return true;
}

// Cells [first, first + count) of one table may differ from the pristine copy;
// everything else must not. Afterwards the live tables equal the pristine ones.
FUZZ_NOT_GUIDED void CheckOnlyChanged(const uint16_t* live, const uint16_t* pristine, uint32_t first, uint32_t count,
                      const char* table)
{
    FUZZ_CHECK(std::memcmp(live, pristine, first * sizeof(uint16_t)) == 0, "%s changed below %u", table, first);
    const uint32_t end = first + count;
    FUZZ_CHECK(std::memcmp(live + end, pristine + end, (Cells - end) * sizeof(uint16_t)) == 0,
               "%s changed at or above %u", table, end);
}

struct Written {
    const uint16_t* LiveTable = nullptr;
    uint32_t First = 0;
    uint32_t Count = 0;
};

void CheckReply(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& reply, Host& host,
                const RegisterBank& before, const RegisterBank& after, Written& written)
{
    const size_t n = reply.size();
    FUZZ_CHECK(n >= 5 && n <= 256, "reply of %zu bytes", n);
    const uint16_t crc = BitwiseCrc16(reply.data(), n - 2);
    FUZZ_CHECK(reply[n - 2] == uint8_t(crc) && reply[n - 1] == uint8_t(crc >> 8), "reply CRC wrong");
    FUZZ_CHECK(reply[0] == Device, "reply from device %u", reply[0]);

    const uint8_t function = frame[1];
    const bool served = (function >= 1 && function <= 6) || function == 0x10;
    if (reply[1] & 0x80) {
        FUZZ_CHECK(n == 5, "exception reply of %zu bytes", n);
        FUZZ_CHECK(reply[1] == (function | 0x80), "exception for function %02X to a %02X request", reply[1],
                   function);
        FUZZ_CHECK(reply[2] >= 1 && reply[2] <= 3, "exception code %u", reply[2]);
        FUZZ_CHECK((reply[2] == 1) == !served, "exception %u for function %02X", reply[2], function);
        return;
    }

    FUZZ_CHECK(served, "normal reply to function %02X", function);
    FUZZ_CHECK(reply[1] == function, "reply function %02X to a %02X request", reply[1], function);
    FUZZ_CHECK(frame.size() >= 8 && frame.size() <= 256, "normal reply to a frame of %zu bytes", frame.size());
    const uint16_t start = Word(frame, 2);
    const uint16_t field = Word(frame, 4);  // quantity, or the value of a single write

    switch (function) {
    case 0x01:
    case 0x02: {
        const uint16_t* table = function == 1 ? before.Coils : before.DiscreteInputs;
        const std::bitset<Cells>& listed = function == 1 ? host.Coils : host.Discretes;
        FUZZ_CHECK(field >= 1 && field <= 2000, "bits read with quantity %u", field);
        FUZZ_CHECK(uint32_t(start) + field <= Cells, "bits read past the table: %u + %u", start, field);
        FUZZ_CHECK(!host.Check || AllListed(listed, start, field), "unlisted bits read");
        const uint32_t bytes = (field + 7u) / 8u;
        FUZZ_CHECK(reply[2] == bytes && n == 5 + bytes, "byte count %u, %zu bytes, for %u bits", reply[2], n, field);
        for (uint32_t i = 0; i < 8 * bytes; ++i) {
            const bool bit = (reply[3 + i / 8] >> (i % 8)) & 1;
            const bool expected = i < field && table[start + i] != 0;
            FUZZ_CHECK(bit == expected, "bit %u of the reply is %d", i, int(bit));
        }
        break;
    }
    case 0x03:
    case 0x04: {
        const uint16_t* table = function == 3 ? before.HoldingRegs : before.InputRegs;
        const std::bitset<Cells>& listed = function == 3 ? host.Holdings : host.InputRegs;
        FUZZ_CHECK(field >= 1 && field <= 125, "registers read with quantity %u", field);
        FUZZ_CHECK(uint32_t(start) + field <= Cells, "registers read past the table: %u + %u", start, field);
        FUZZ_CHECK(!host.Check || AllListed(listed, start, field), "unlisted registers read");
        FUZZ_CHECK(reply[2] == 2 * field && n == 5 + 2u * field, "byte count %u, %zu bytes, for %u registers",
                   reply[2], n, field);
        for (uint32_t i = 0; i < field; ++i)
            FUZZ_CHECK(Word(reply, 3 + 2 * i) == table[start + i], "register %u of the reply", i);
        break;
    }
    case 0x05:
    case 0x06:
    case 0x10: {
        FUZZ_CHECK(n == 8 && std::memcmp(reply.data(), frame.data(), 6) == 0, "write reply is no echo");
        if (function == 0x05) {
            FUZZ_CHECK(!host.Check || host.Coils.test(start), "unlisted coil %u written", start);
            FUZZ_CHECK(!host.Check || field == 0 || field == 0xFF00, "coil written with %04X", field);
            FUZZ_CHECK(after.Coils[start] == (field != 0 ? 1 : 0), "coil %u holds %u after %04X", start,
                       after.Coils[start], field);
            written = {after.Coils, start, 1};
        } else if (function == 0x06) {
            FUZZ_CHECK(!host.Check || host.Holdings.test(start), "unlisted register %u written", start);
            FUZZ_CHECK(after.HoldingRegs[start] == field, "register %u not written", start);
            written = {after.HoldingRegs, start, 1};
        } else {
            FUZZ_CHECK(field >= 1 && field <= 123, "%u registers written", field);
            FUZZ_CHECK(uint32_t(start) + field <= Cells, "registers written past the table");
            FUZZ_CHECK(frame[6] == 2 * field && frame.size() >= 9u + 2u * field, "byte count %u for %u registers",
                       frame[6], field);
            FUZZ_CHECK(!host.Check || AllListed(host.Holdings, start, field), "unlisted registers written");
            for (uint32_t i = 0; i < field; ++i)
                FUZZ_CHECK(after.HoldingRegs[start + i] == Word(frame, 7 + 2 * i), "register %u not written",
                           start + i);
            written = {after.HoldingRegs, start, field};
        }
        break;
    }
    }
}

void RunOnce(const std::vector<uint8_t>& frame, bool check)
{
    Tables& tables = TheTables();
    RegisterBank& live = *tables.Live;
    const RegisterBank& pristine = *tables.Pristine;
    Host host;
    host.Check = check;
    Sink sink;
    uint8_t replyData[ReplyDataSize];
    SlaveContext slave{TablesOf(live), host, replyData};
    DispatchAndSend(slave, frame.data(), uint32_t(frame.size()), sink);

    FUZZ_CHECK(sink.Frames.size() <= 1, "%zu replies", sink.Frames.size());
    Written written;
    if (frame.size() < 4 || frame[0] != Device) {
        FUZZ_CHECK(sink.Frames.empty(), "reply to a frame of %zu bytes for device %u", frame.size(),
                   frame.empty() ? 0 : frame[0]);
    } else if (!sink.Frames.empty()) {
        CheckReply(frame, sink.Frames[0], host, pristine, live, written);
    }

    // Only the cells of a write that was answered may change, and they are shown.
    const struct {
        const uint16_t* Live;
        const uint16_t* Pristine;
        const char* Name;
    } all[] = {{live.HoldingRegs, pristine.HoldingRegs, "holding registers"},
               {live.Coils, pristine.Coils, "coils"},
               {live.DiscreteInputs, pristine.DiscreteInputs, "discrete inputs"},
               {live.InputRegs, pristine.InputRegs, "input registers"}};
    for (const auto& t : all) {
        if (t.Live == written.LiveTable)
            CheckOnlyChanged(t.Live, t.Pristine, written.First, written.Count, t.Name);
        else
            CheckOnlyChanged(t.Live, t.Pristine, 0, 0, t.Name);
    }
    for (uint32_t a = written.First; a < written.First + written.Count && written.LiveTable == live.Coils; ++a)
        FUZZ_CHECK(live.Coils[a] == 0 || live.Coils[a] == 1, "coil %u holds %u", a, live.Coils[a]);

    const std::vector<Shown>& shows = written.LiveTable == live.Coils ? host.CoilShows : host.HoldingShows;
    const std::vector<Shown>& none = written.LiveTable == live.Coils ? host.HoldingShows : host.CoilShows;
    FUZZ_CHECK(none.empty(), "a row of the other list shown");
    FUZZ_CHECK(shows.size() == written.Count, "%zu rows shown for %u cells written", shows.size(), written.Count);
    for (size_t i = 0; i < shows.size(); ++i) {
        FUZZ_CHECK(shows[i].Address == written.First + i, "row %u shown as write %zu", shows[i].Address, i);
        FUZZ_CHECK(shows[i].Value == written.LiveTable[shows[i].Address], "row %u shows %u", shows[i].Address,
                   shows[i].Value);
    }

    if (written.LiveTable) {
        uint16_t* cells = written.LiveTable == live.Coils ? live.Coils : live.HoldingRegs;
        const uint16_t* original = written.LiveTable == live.Coils ? pristine.Coils : pristine.HoldingRegs;
        std::memcpy(cells + written.First, original + written.First, written.Count * sizeof(uint16_t));
    }
}

// With the protocol additions on (more functions, broadcasts, addresses 5
// to 8 besides 1), each reply is checked for its shape alone: at most one, of
// at most 255 bytes with a good CRC, carrying the request's address, never
// one to a broadcast, and an exception names the function and a code 01..03.
void RunWithOptions(const std::vector<uint8_t>& frame, bool check)
{
    static const std::unique_ptr<RegisterBank> bank = std::make_unique<RegisterBank>();
    static const ProtocolOptions options = [] {
        ProtocolOptions o;
        o.MoreFunctions = true;
        o.Broadcast = true;
        o.MoreAddresses = {5, 6, 7, 8};
        return o;
    }();
    Host host;
    host.Check = check;
    Sink sink;
    uint8_t replyData[ReplyDataSize];
    SlaveContext slave{TablesOf(*bank), host, replyData, &options};
    DispatchAndSend(slave, frame.data(), uint32_t(frame.size()), sink);

    FUZZ_CHECK(sink.Frames.size() <= 1, "%zu replies", sink.Frames.size());
    if (sink.Frames.empty())
        return;
    const std::vector<uint8_t>& reply = sink.Frames[0];
    const uint8_t* bytes = reply.data();
    FUZZ_CHECK(frame.size() >= 4 && (frame[0] == Device || options.Answers(frame[0])),
               "a reply to a frame for device %u", frame.empty() ? 0 : frame[0]);
    FUZZ_CHECK(reply.size() >= 4 && reply.size() <= 255, "a reply of %zu bytes", reply.size());
    FUZZ_CHECK(BitwiseCrc16(bytes, reply.size()) == 0, "a reply with a bad CRC");
    FUZZ_CHECK(bytes[0] == frame[0], "a reply from %u to a request for %u", bytes[0], frame[0]);
    const bool exception = reply.size() == 5 && bytes[1] == (frame[1] | 0x80) && bytes[1] != frame[1];
    FUZZ_CHECK(exception || bytes[1] == frame[1] || (frame[1] & 0x80), "a reply for function %02X to %02X", bytes[1],
               frame[1]);
    if (bytes[1] == (frame[1] | 0x80) && reply.size() == 5)
        FUZZ_CHECK(bytes[2] >= 1 && bytes[2] <= 3, "exception code %u", bytes[2]);
    for (uint32_t a = 0; a < 65536; a += 4099)
        FUZZ_CHECK(bank->Coils[a] <= 1, "coil %u holds %u", a, bank->Coils[a]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> frame(data, data + size);
    std::vector<uint8_t> withCrc = frame;
    const uint16_t crc = BitwiseCrc16(data, size);
    withCrc.push_back(uint8_t(crc));
    withCrc.push_back(uint8_t(crc >> 8));
    for (bool check : {false, true}) {
        RunOnce(frame, check);
        RunOnce(withCrc, check);
        RunWithOptions(withCrc, check);
    }
    return 0;
}
