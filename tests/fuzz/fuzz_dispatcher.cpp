// The request dispatcher against arbitrary request PDUs (function code and
// data). Every input is handed to a device that lists a few rows, with the
// address check off and on, once for the device alone and once as a
// broadcast. Each reply is checked against the Modbus rules on its own: one
// reply PDU of at most 252 bytes to every PDU that is not empty; an
// exception reply names the function and a code 01..03; a normal reply
// answers a request that was well formed, with a read reply carrying exactly
// the bits or registers asked for, as the tables hold them; the tables
// change only in the cells the write names, to the values it carries, and
// coil cells stay 0 or 1. A broadcast is never answered, and carries out
// exactly the writes (05, 06, 16) that the same request to the device alone
// had answered. The same inputs go once more to a device with the protocol
// additions on and an identity of its own, whose replies are checked for
// their shape.

#include "FuzzCheck.h"
#include "modbus/RequestDispatcher.h"
#include "registers/RegisterBank.h"

#include <bitset>
#include <cstring>
#include <memory>
#include <vector>

namespace {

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

    bool AddressCheckOn() override { return Check; }
    bool IsCoilListed(uint16_t a) override { return Coils.test(a); }
    bool IsDiscreteListed(uint16_t a) override { return Discretes.test(a); }
    bool IsHoldingListed(uint16_t a) override { return Holdings.test(a); }
    bool IsInputRegListed(uint16_t a) override { return InputRegs.test(a); }
    void ShowCoilValue(uint16_t a, uint16_t v) override { CoilShows.push_back({a, v}); }
    void ShowHoldingValue(uint16_t a, uint16_t v) override { HoldingShows.push_back({a, v}); }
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

// A reply PDU to the request PDU, or the echo a broadcast write would have
// had: checked against the rules, and the cells written are noted.
void CheckReply(const std::vector<uint8_t>& pdu, const std::vector<uint8_t>& reply, Host& host,
                const RegisterBank& before, const RegisterBank& after, Written& written)
{
    const size_t n = reply.size();
    FUZZ_CHECK(n >= 2 && n <= 252, "reply of %zu bytes", n);

    const uint8_t function = pdu[0];
    const bool served = (function >= 1 && function <= 6) || function == 0x10;
    if (reply[0] & 0x80) {
        FUZZ_CHECK(n == 2, "exception reply of %zu bytes", n);
        FUZZ_CHECK(reply[0] == (function | 0x80), "exception for function %02X to a %02X request", reply[0], function);
        FUZZ_CHECK(reply[1] >= 1 && reply[1] <= 3, "exception code %u", reply[1]);
        FUZZ_CHECK((reply[1] == 1) == !served, "exception %u for function %02X", reply[1], function);
        return;
    }

    FUZZ_CHECK(served, "normal reply to function %02X", function);
    FUZZ_CHECK(reply[0] == function, "reply function %02X to a %02X request", reply[0], function);
    FUZZ_CHECK(pdu.size() >= 5 && pdu.size() <= 253, "normal reply to a PDU of %zu bytes", pdu.size());
    const uint16_t start = Word(pdu, 1);
    const uint16_t field = Word(pdu, 3);  // quantity, or the value of a single write

    switch (function) {
    case 0x01:
    case 0x02: {
        const uint16_t* table = function == 1 ? before.Coils : before.DiscreteInputs;
        const std::bitset<Cells>& listed = function == 1 ? host.Coils : host.Discretes;
        FUZZ_CHECK(field >= 1 && field <= 2000, "bits read with quantity %u", field);
        FUZZ_CHECK(uint32_t(start) + field <= Cells, "bits read past the table: %u + %u", start, field);
        FUZZ_CHECK(!host.Check || AllListed(listed, start, field), "unlisted bits read");
        const uint32_t bytes = (field + 7u) / 8u;
        FUZZ_CHECK(reply[1] == bytes && n == 2 + bytes, "byte count %u, %zu bytes, for %u bits", reply[1], n, field);
        for (uint32_t i = 0; i < 8 * bytes; ++i) {
            const bool bit = (reply[2 + i / 8] >> (i % 8)) & 1;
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
        FUZZ_CHECK(reply[1] == 2 * field && n == 2 + 2u * field, "byte count %u, %zu bytes, for %u registers", reply[1],
                   n, field);
        for (uint32_t i = 0; i < field; ++i)
            FUZZ_CHECK(Word(reply, 2 + 2 * i) == table[start + i], "register %u of the reply", i);
        break;
    }
    case 0x05:
    case 0x06:
    case 0x10: {
        FUZZ_CHECK(n == 5 && std::memcmp(reply.data(), pdu.data(), 5) == 0, "write reply is no echo");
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
            FUZZ_CHECK(pdu[5] == 2 * field && pdu.size() >= 6u + 2u * field, "byte count %u for %u registers", pdu[5],
                       field);
            FUZZ_CHECK(!host.Check || AllListed(host.Holdings, start, field), "unlisted registers written");
            for (uint32_t i = 0; i < field; ++i)
                FUZZ_CHECK(after.HoldingRegs[start + i] == Word(pdu, 6 + 2 * i), "register %u not written", start + i);
            written = {after.HoldingRegs, start, field};
        }
        break;
    }
    }
}

// Dispatches the PDU once and checks the reply and the tables; returns the
// outcome. For a broadcast, `alone` is what the same request to the device
// alone came to.
FrameOutcome RunOnce(const std::vector<uint8_t>& pdu, bool check, bool broadcast, FrameOutcome alone)
{
    Tables& tables = TheTables();
    RegisterBank& live = *tables.Live;
    const RegisterBank& pristine = *tables.Pristine;
    Host host;
    host.Check = check;
    uint8_t replyData[ReplyDataSize];
    SlaveContext slave{TablesOf(live), host, replyData};
    DispatchResult result;
    DispatchPdu(slave, pdu.data(), uint32_t(pdu.size()), broadcast, result);
    const std::vector<uint8_t> reply(result.Reply, result.Reply + result.ReplyLength);

    Written written;
    if (pdu.empty()) {
        FUZZ_CHECK(result.Outcome == FrameOutcome::TooShort && reply.empty(), "an empty PDU came to outcome %d",
                   int(result.Outcome));
    } else if (broadcast) {
        FUZZ_CHECK(reply.empty(), "a broadcast answered with %zu bytes", reply.size());
        const bool write = pdu[0] == 0x05 || pdu[0] == 0x06 || pdu[0] == 0x10;
        const bool applied = result.Outcome == FrameOutcome::BroadcastApplied;
        FUZZ_CHECK(applied || result.Outcome == FrameOutcome::Broadcast, "a broadcast came to outcome %d",
                   int(result.Outcome));
        FUZZ_CHECK(applied == (write && alone == FrameOutcome::Answered), "a broadcast %02X %s, answered alone: %d",
                   pdu[0], applied ? "carried out" : "left alone", int(alone == FrameOutcome::Answered));
        if (applied)
            CheckReply(pdu, std::vector<uint8_t>(pdu.begin(), pdu.begin() + 5), host, pristine, live, written);
    } else {
        const bool answered = result.Outcome == FrameOutcome::Answered || result.Outcome == FrameOutcome::Exception;
        FUZZ_CHECK(answered && !reply.empty(), "a PDU of %zu bytes came to outcome %d with %zu reply bytes", pdu.size(),
                   int(result.Outcome), reply.size());
        FUZZ_CHECK((result.Outcome == FrameOutcome::Exception) == ((reply[0] & 0x80) != 0),
                   "outcome %d for a reply of function %02X", int(result.Outcome), reply[0]);
        CheckReply(pdu, reply, host, pristine, live, written);
    }

    // Only the cells of a write that was carried out may change, and they are shown.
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
    return result.Outcome;
}

// With the protocol additions on (more functions, broadcasts) and an
// identity of the device's own, each reply is checked for its shape alone:
// at most one, of at most 252 bytes, never one to a broadcast, for the
// request's function, and an exception names the function and a code
// 01..03; 17 carries the context's id byte and the identity's text.
void RunWithOptions(const std::vector<uint8_t>& pdu, bool check, bool broadcast)
{
    static const std::unique_ptr<RegisterBank> bank = std::make_unique<RegisterBank>();
    static const ProtocolOptions options = [] {
        ProtocolOptions o;
        o.MoreFunctions = true;
        o.Broadcast = true;
        return o;
    }();
    static const DeviceIdentity identity{"Fuzz vendor", "F-1", "0.1", "fuzzed device"};
    constexpr uint8_t ServerId = 0x11;
    Host host;
    host.Check = check;
    uint8_t replyData[ReplyDataSize];
    SlaveContext slave{TablesOf(*bank), host, replyData, &options, &identity, ServerId};
    DispatchResult result;
    DispatchPdu(slave, pdu.data(), uint32_t(pdu.size()), broadcast, result);

    const uint8_t* reply = result.Reply;
    const size_t n = result.ReplyLength;
    for (uint32_t a = 0; a < 65536; a += 4099)
        FUZZ_CHECK(bank->Coils[a] <= 1, "coil %u holds %u", a, bank->Coils[a]);
    if (n == 0)
        return;
    FUZZ_CHECK(!broadcast, "a broadcast answered");
    FUZZ_CHECK(!pdu.empty() && n >= 2 && n <= 252, "a reply of %zu bytes", n);
    const bool exception = n == 2 && reply[0] == (pdu[0] | 0x80) && reply[0] != pdu[0];
    FUZZ_CHECK(exception || reply[0] == pdu[0], "a reply for function %02X to %02X", reply[0], pdu[0]);
    if (exception)
        FUZZ_CHECK(reply[1] >= 1 && reply[1] <= 3, "exception code %u", reply[1]);
    if (!exception && pdu[0] == 0x11) {
        FUZZ_CHECK(n == 4 + size_t(identity.ServerId.size()) && reply[1] == n - 2 && reply[2] == ServerId &&
                       reply[3] == 0xFF &&
                       std::memcmp(reply + 4, identity.ServerId.constData(), size_t(identity.ServerId.size())) == 0,
                   "a report of server id of %zu bytes", n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> pdu(data, data + size);
    for (bool check : {false, true}) {
        const FrameOutcome alone = RunOnce(pdu, check, false, FrameOutcome::NotAnswered);
        RunOnce(pdu, check, true, alone);
        for (bool broadcast : {false, true})
            RunWithOptions(pdu, check, broadcast);
    }
    return 0;
}
