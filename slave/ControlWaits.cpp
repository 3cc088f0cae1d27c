/*
 * Keeps clients' pending waits and answers each when a master's write, a count of requests, a
 * matching request, an opened port, a deadline or a removed device settles it. A wait starts by
 * parsing its fields, may be answered at once from the recorded frames, and otherwise goes into
 * the index for its kind, its client's list and, with a time limit, the deadlines. An event moves
 * a whole list out of its index into a queue of due work, and the slices that drain the queue send
 * the answers. A wait stays registered until it is finished there, so client and deadline
 * bookkeeping covers met waits too. Lists are owned through pointers, so handing one over keeps
 * its address and the iterators the waits hold into it.
 */
#include "slave/ControlWaits.h"

#include "slave/ControlCounters.h"
#include "slave/ControlFields.h"
#include "slave/ControlValues.h"
#include "registers/RegisterBank.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>

namespace {

// Frames with a good CRC that name a device: the requests a wait for one
// may be met by, whatever became of them.
bool IsRequest(const HandledFrame& frame)
{
    // Outcomes not named here fall to the default, so a new kind of malformed frame must be added
    // above or it counts as a request. A negative function means the frame has none.
    switch (frame.Outcome) {
    case FrameOutcome::TooShort:
    case FrameOutcome::BadCrc:
    case FrameOutcome::Incomplete:
    case FrameOutcome::BadHeader: return false;
    default: return frame.Function >= 0;
    }
}

// Whether the request's write reached the tables: answered, a broadcast
// carried out, or carried out with its reply withheld ("no reply").
bool WriteCarriedOut(const HandledFrame& frame)
{
    // NotAnswered alone is not enough: a frame may go unanswered without its write being done, so
    // the injected NoReply must be set as well.
    return frame.Outcome == FrameOutcome::Answered || frame.Outcome == FrameOutcome::BroadcastApplied ||
           (frame.Outcome == FrameOutcome::NotAnswered && frame.Injected.NoReply);
}

// Reads a 16-bit number, high byte first: 0x01 0x2C gives 300. It checks no length, so the caller
// makes sure that at + 1 lies within the body.
uint32_t Field(const uint8_t* body, uint32_t at)
{
    return uint32_t(body[at]) << 8 | body[at + 1];
}

// The value a write request stored at address of table, from what follows
// its unit address (modbus/RequestLayout.h, less one); -1 when it writes
// none there, or (22, a mask) its value follows from the cell's before.
//   05  function, address (1..2), 0xFF00 or 0x0000 (3..4)
//   06  function, address (1..2), value (3..4)
//   15  function, start (1..2), quantity (3..4), byte count (5), bits from 6, lowest first
//   16  function, start (1..2), quantity (3..4), byte count (5), registers from 6
//   23  function, ..., write start (5..6), write quantity (7..8), byte count (9), registers from 10
int WrittenValue(const uint8_t* body, uint32_t length, int table, uint16_t address)
{
    // Five bytes are function, address and value, the whole of an 05 or 06, so the reads of bytes
    // 1 to 4 below stay inside the body.
    if (length < 5)
        return -1;
    const uint8_t function = body[0];
    const bool coils = table == TSlaveDevice::Coils;
    if (function == 0x05 && coils && Field(body, 1) == address)
        return Field(body, 3) == 0xFF00 ? 1 : 0;
    if (function == 0x06 && !coils && Field(body, 1) == address)
        return int(Field(body, 3));
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t valuesAt = 0;
    if ((function == 0x0F && coils) || (function == 0x10 && !coils)) {
        first = Field(body, 1);
        count = Field(body, 3);
        valuesAt = 6;
    } else if (function == 0x17 && !coils && length >= 9) {
        first = Field(body, 5);
        count = Field(body, 7);
        valuesAt = 10;
    } else {
        return -1;
    }
    // The lower bound is tested first because the subtraction is unsigned and would wrap for an
    // address below the start. A quantity of 0 covers nothing: the difference is never below 0, so
    // the test fails for each address.
    if (address < first || address - first >= count)
        return -1;
    const uint32_t offset = address - first;
    // Coils are packed eight to a byte from the lowest bit. With start 10 and address 19 the
    // offset is 9, so the value is bit 1 of byte 6 + 1 = 7.
    if (coils) {
        const uint32_t at = valuesAt + offset / 8;
        return at < length ? (body[at] >> (offset % 8)) & 1 : -1;
    }
    // Registers take two bytes each. With function 16, start 100 and address 102 the offset is 2,
    // so the value is in bytes 10 and 11; both must lie within the body.
    const uint32_t at = valuesAt + 2 * offset;
    return at + 1 < length ? int(Field(body, at)) : -1;
}

// Whether function writes table: coils by 05 and 15, holding registers by
// 06, 16, 22 and 23.
bool WritesTable(int function, int table)
{
    if (table == TSlaveDevice::Coils)
        return function == 0x05 || function == 0x0F;
    return function == 0x06 || function == 0x10 || function == 0x16 || function == 0x17;
}

}  // namespace

// One alarm serves the deadlines of all waits: ArmDeadline moves it to the earliest one still to
// be queued.
TControlWaits::TControlWaits(TSlaveBus& bus, const TFrameRing& ring, QObject* parent)
    : QObject(parent), Bus(bus), Ring(ring)
{
    DeadlineAlarm = Bus.Clock().NewAlarm([this] { TimeUp(); });
}

// Reads and checks the fields before it registers anything, so a refusal leaves no half-made wait
// behind. The order after that matters: the open port and the look back may answer at once, and
// only a wait that must be kept is held against the client's limit.
std::optional<QJsonObject> TControlWaits::Start(uint64_t client, ControlFields& fields, const QJsonValue& id,
                                                bool portOpen)
{
    Wait wait;
    // The choice is cast straight to Kind, so these words must stand in the order of the enum:
    // Write, Requests, Port, Request.
    wait.What = Wait::Kind(fields.Choice("for", {QStringLiteral("write"), QStringLiteral("requests"),
                                                 QStringLiteral("port"), QStringLiteral("request")}));
    uint64_t count = 0;
    if (wait.What == Wait::Kind::Write) {
        wait.Device = &NamedDevice(Bus, fields);
        wait.Table = fields.Choice("table", TableNames());
        if (BitTable(wait.Table) ? wait.Table != TSlaveDevice::Coils : wait.Table != TSlaveDevice::HoldingRegisters)
            Refuse(QStringLiteral("\"table\": a master writes coils and holdingRegisters only"));
        wait.Address = uint16_t(fields.Int("address", 0, TableSize - 1));
    } else if (wait.What == Wait::Kind::Requests) {
        wait.Device = &NamedDevice(Bus, fields);
        count = uint64_t(fields.Int("count", 1, 1000000));
    } else if (wait.What == Wait::Kind::Request) {
        wait.Unit = fields.OptionalInt("device", 0, 247);
        wait.Function = fields.OptionalInt("function", 1, 255);
        if (const std::optional<int> address = fields.OptionalInt("address", 0, TableSize - 1))
            wait.Covering = uint16_t(*address);
    }
    const std::optional<uint64_t> since = fields.OptionalCount("since");
    const std::optional<int> timeoutMs = fields.OptionalInt("timeoutMs", 0, MaxWaitMs);
    fields.RefuseUnknown(QStringLiteral("wait"));
    if (wait.What == Wait::Kind::Port && portOpen)
        return QJsonObject{{"ok", true}};
    // LookBack may lower count by the requests already recorded, which is why the target is worked
    // out only after it.
    if (since) {
        if (std::optional<QJsonObject> answer = LookBack(wait, *since, count))
            return answer;
    }
    // The limit counts waits that are met but not answered yet, as they leave the client's list
    // only in Finish.
    if (const auto own = OfClient.find(client); own != OfClient.end() && own->second.size() >= MaxWaitsPerClient)
        Refuse(QStringLiteral("%1 waits of this connection are pending; no more are taken").arg(MaxWaitsPerClient));

    wait.DeviceKey = wait.Device.data();
    // The target is an absolute count. With 40 requests taken so far, a count of 5 and 2 of them
    // found by the look back, count is 3 and the wait is met when the device's count reaches 43.
    if (wait.What == Wait::Kind::Requests)
        wait.Target = RequestsTaken[wait.DeviceKey] + count;
    wait.Client = client;
    wait.Id = id;
    const uint64_t number = ++LastWait;
    // A map's elements don't move when others come or go, so kept stays valid while the lists and
    // deadlines are filled in, and the iterators stored in it serve Finish later.
    Wait& kept = Waits.emplace(number, std::move(wait)).first->second;
    WaitList& list = ListFor(kept);
    kept.List = &list;
    kept.InList = list.insert(list.end(), number);
    WaitList& own = OfClient[client];
    kept.OfClient = own.insert(own.end(), number);
    if (timeoutMs) {
        const uint64_t deadline = Bus.Clock().NowUs() + uint64_t(*timeoutMs) * 1000;
        kept.Deadline = ByDeadline.emplace(deadline, number);
        // The alarm is moved only when this deadline comes before the one it is set for; a later
        // one is picked up when the alarm next goes off.
        if (!ArmedFor || deadline < *ArmedFor)
            ArmDeadline();
    }
    return std::nullopt;
}

// Finds the slot in the index for the wait's kind; waits for the same thing share one list. The
// map lookups create an empty slot where none was, so the caller must insert the wait, or an empty
// list would stay in the index.
TControlWaits::WaitList& TControlWaits::ListFor(const Wait& wait)
{
    std::unique_ptr<WaitList>* slot = &ForPort;
    if (wait.What == Wait::Kind::Write)
        slot = &ByCell[CellKey(wait.DeviceKey, wait.Table, wait.Address)];
    else if (wait.What == Wait::Kind::Requests)
        slot = &ByCount[wait.DeviceKey][wait.Target];
    else if (wait.What == Wait::Kind::Request)
        slot = &ForRequest;
    if (!*slot)
        *slot = std::make_unique<WaitList>();
    return **slot;
}

// Works for a wait in an index and for one already met. The index entry is compared by the list's
// address, not by its key alone: after a list is met and moved out, a newer wait for the same cell
// may have made another list under that key, and that one must stay.
void TControlWaits::Unlist(Wait& wait)
{
    WaitList* list = wait.List;
    list->erase(wait.InList);
    wait.List = nullptr;
    if (!list->empty())
        return;
    // A list met belongs to its work due; one of the index goes.
    if (wait.What == Wait::Kind::Write) {
        const auto found = ByCell.find(CellKey(wait.DeviceKey, wait.Table, wait.Address));
        if (found != ByCell.end() && found->second.get() == list)
            ByCell.erase(found);
    } else if (wait.What == Wait::Kind::Requests) {
        const auto device = ByCount.find(wait.DeviceKey);
        if (device == ByCount.end())
            return;
        const auto found = device->second.find(wait.Target);
        if (found != device->second.end() && found->second.get() == list) {
            device->second.erase(found);
            if (device->second.empty())
                ByCount.erase(device);
        }
    } else if (wait.What == Wait::Kind::Request) {
        if (ForRequest.get() == list)
            ForRequest.reset();
    } else if (ForPort.get() == list) {
        ForPort.reset();
    }
}

// Clears the wait from its list, the deadlines, the client's list and the map before it sends, so
// that whatever Send sets off finds the state consistent. Client and id are copied first because
// the wait is gone by then. A number no longer known is ignored.
void TControlWaits::Finish(uint64_t number, const std::optional<QJsonObject>& answer)
{
    const auto found = Waits.find(number);
    if (found == Waits.end())
        return;
    Wait& wait = found->second;
    Unlist(wait);
    if (wait.Deadline)
        ByDeadline.erase(*wait.Deadline);
    const auto own = OfClient.find(wait.Client);
    own->second.erase(wait.OfClient);
    if (own->second.empty())
        OfClient.erase(own);
    const uint64_t client = wait.Client;
    const QJsonValue id = wait.Id;
    Waits.erase(found);
    if (answer && Send)
        Send(client, *answer, id);
}

// Moving the pointer leaves the list where it is in memory, so the List and InList of its waits
// still hold, and a wait finished by another route first can take itself out of it.
void TControlWaits::Met(std::unique_ptr<WaitList> list, QJsonObject answer)
{
    Due due;
    due.Met = std::move(list);
    due.Answer = std::move(answer);
    Queue(std::move(due));
}

void TControlWaits::Queue(Due due)
{
    DueWork.push_back(std::move(due));
    // Lines that came meanwhile are answered after these.
    if (HoldLines)
        HoldLines(true);
    // One call is posted to the event loop at a time, however much work is added before it runs.
    if (!DueQueued) {
        DueQueued = true;
        QMetaObject::invokeMethod(
            this, [this] { AnswerDue(true); }, Qt::QueuedConnection);
    }
}

// Takes work strictly in the order it was queued, so a wait met before its time ran out gets its
// own answer, not a timeout. With a slice of 2 answers and 5 waits met together, the passes give
// 2, 2 and 1, unless SliceMs ends one sooner.
void TControlWaits::AnswerDue(bool bounded)
{
    DueQueued = false;
    const Clock::time_point start = Clock::now();
    int done = 0;
    while (!DueWork.empty()) {
        // Checked before each wait, not during one, so a slow answer ends the slice only after it
        // is done.
        if (bounded && (done >= SliceAnswers || Clock::now() - start >= std::chrono::milliseconds(SliceMs)))
            break;
        // An answer may drop its client (its queue full): that only queues
        // more work, behind this.
        Due& due = DueWork.front();
        // Each pass finishes one wait and then looks at the front again, since Finish changes the
        // list, deadlines or client entry it was found through. Adding to the end of a deque
        // leaves due and its Answer valid meanwhile.
        if (due.Met) {
            // The list may also have been emptied by an earlier time-up or a client gone, so an
            // empty one is simply dropped and not counted as an answer.
            if (due.Met->empty()) {
                DueWork.pop_front();
                continue;
            }
            Finish(due.Met->front(), due.Answer);
        } else if (due.TimeUpBy) {
            // The earliest deadline is first, so the work is done once that one lies past the
            // moment queued. Finish removes the entry, which brings the next to the front.
            if (ByDeadline.empty() || ByDeadline.begin()->first > *due.TimeUpBy) {
                DueWork.pop_front();
                continue;
            }
            Finish(ByDeadline.begin()->second, QJsonObject{{"ok", false}, {"error", "timeout"}});
        } else {
            const uint64_t client = *due.ClientGone;
            const auto own = OfClient.find(client);
            // The client counts as gone until its last wait is dropped; only then is its number
            // forgotten.
            if (own == OfClient.end()) {
                GoneClients.erase(client);
                DueWork.pop_front();
                continue;
            }
            Finish(own->second.front(), std::nullopt);
        }
        ++done;
    }
    // Lines are let go only when nothing is due. Otherwise another slice is posted, unless Queue
    // posted one while the answers were being sent.
    if (DueWork.empty()) {
        if (HoldLines)
            HoldLines(false);
    } else if (!DueQueued) {
        DueQueued = true;
        QMetaObject::invokeMethod(
            this, [this] { AnswerDue(true); }, Qt::QueuedConnection);
    }
}

void TControlWaits::TimeUp()
{
    // The alarm has gone off, so no time is armed until ArmDeadline sets the next.
    ArmedFor.reset();
    const uint64_t now = Bus.Clock().NowUs();
    if (!ByDeadline.empty() && ByDeadline.begin()->first <= now && (!TimeUpQueued || *TimeUpQueued < now)) {
        TimeUpQueued = now;
        Due due;
        due.TimeUpBy = now;
        Queue(std::move(due));
    }
    ArmDeadline();
}

void TControlWaits::ArmDeadline()
{
    // The deadlines up to a time already queued are answered with it.
    const auto next = TimeUpQueued ? ByDeadline.upper_bound(*TimeUpQueued) : ByDeadline.begin();
    if (next == ByDeadline.end()) {
        DeadlineAlarm->Cancel();
        ArmedFor.reset();
        return;
    }
    DeadlineAlarm->CallAt(next->first);
    ArmedFor = next->first;
}

// Does nothing for a client without waits, or for one whose removal is already queued, so a
// repeated call adds no second piece of work.
void TControlWaits::ClientGone(uint64_t client)
{
    // Its waits are dropped in slices, answered to nobody meanwhile.
    if (!OfClient.count(client) || GoneClients.count(client))
        return;
    GoneClients.insert(client);
    Due due;
    due.ClientGone = client;
    Queue(std::move(due));
}

// The count rises by one for each request, and a target lies above the count when its wait is
// kept, so one exact lookup cannot step over it. The count goes on when nobody waits, because
// Start builds its targets from it.
void TControlWaits::RequestTaken(const TSlaveDevice* device)
{
    const uint64_t taken = ++RequestsTaken[device];
    const auto byDevice = ByCount.find(device);
    if (byDevice == ByCount.end())
        return;
    const auto found = byDevice->second.find(taken);
    if (found == byDevice->second.end())
        return;
    std::unique_ptr<WaitList> met = std::move(found->second);
    byDevice->second.erase(found);
    if (byDevice->second.empty())
        ByCount.erase(byDevice);
    Met(std::move(met), QJsonObject{{"ok", true}});
}

// A condition the wait leaves out matches anything. The ranges are worked out last, only for
// frames that pass the cheaper tests.
bool TControlWaits::RequestMatches(const Wait& wait, const HandledFrame& frame) const
{
    if (!IsRequest(frame))
        return false;
    // Unit 0 matches only frames sent to 0, as no device is looked up for it. For a device at 5
    // that also answers at 9, a wait naming 9 accepts a frame served by 5.
    if (wait.Unit && frame.Unit != *wait.Unit) {
        // A device named at an added address takes the requests for its own.
        const TSlaveDevice* device = *wait.Unit > 0 ? Bus.DeviceAt(uint8_t(*wait.Unit)) : nullptr;
        if (!device || frame.ServedBy != device->DeviceAddress())
            return false;
    }
    if (wait.Function && frame.Function != *wait.Function)
        return false;
    if (!wait.Covering)
        return true;
    const std::vector<RequestRange> ranges = RequestRanges(frame.Body(), frame.BodyLength());
    return std::any_of(ranges.begin(), ranges.end(),
                       [&wait](const RequestRange& range) { return range.Covers(*wait.Covering); });
}

// None means the wait has to be queued. For a count of requests it then also leaves in count what
// is still missing: 5 wanted and 2 recorded leaves 3.
std::optional<QJsonObject> TControlWaits::LookBack(Wait& wait, uint64_t since, uint64_t& count) const
{
    switch (wait.What) {
    case Wait::Kind::Request:
        if (const TFrameRing::Entry* entry =
                Ring.FirstFrameAfter(since, [&](const HandledFrame& frame) { return RequestMatches(wait, frame); }))
            return QJsonObject{{"ok", true}, {"frame", TFrameRing::Json(*entry)}};
        return std::nullopt;
    case Wait::Kind::Requests: {
        const TSlaveDevice* device = wait.Device.data();
        const uint64_t taken = uint64_t(Ring.CountFramesAfter(
            since, [&](const HandledFrame& frame) { return TControlCounters::TakenBy(Bus, frame) == device; }));
        if (taken >= count)
            return QJsonObject{{"ok", true}};
        count -= taken;
        return std::nullopt;
    }
    case Wait::Kind::Write: {
        const TSlaveDevice* device = wait.Device.data();
        int value = -1;
        const auto written = [&](const HandledFrame& frame) {
            // A broadcast reaches each device, so it passes without a look at the address.
            // ServedBy is tested for 0 first, since 0 there names no device to look up.
            const bool toDevice = frame.Outcome == FrameOutcome::BroadcastApplied ||
                                  (frame.ServedBy != 0 && Bus.DeviceAt(frame.ServedBy) == device);
            if (!toDevice || !WriteCarriedOut(frame) || !WritesTable(frame.Function, wait.Table))
                return false;
            const std::vector<RequestRange> ranges = RequestRanges(frame.Body(), frame.BodyLength());
            const bool covers = std::any_of(ranges.begin(), ranges.end(),
                                            [&](const RequestRange& range) { return range.Covers(wait.Address); });
            // 23 reads a range too: only its write range counts.
            if (!covers || (frame.Function == 0x17 && !(ranges.size() > 1 && ranges[1].Covers(wait.Address))))
                return false;
            // Set only once every test has passed, so value belongs to a matching frame and not to
            // one that was turned down.
            value = WrittenValue(frame.Body(), frame.BodyLength(), wait.Table, wait.Address);
            return true;
        };
        if (!Ring.FirstFrameAfter(since, written))
            return std::nullopt;
        // A mask write's value follows from the cell's before: the cell's now.
        if (value < 0)
            value = int(TableCells(device->Bank(), wait.Table)[wait.Address]);
        return QJsonObject{{"ok", true}, {"value", value}};
    }
    case Wait::Kind::Port: return std::nullopt;
    }
    return std::nullopt;
}

// Tries each pending request wait against the frame and gathers those that match in one list, so
// they share a single answer with the frame in it.
void TControlWaits::FrameRecorded(const TFrameRing::Entry& entry)
{
    const HandledFrame* frame = entry.Frame();
    if (!ForRequest || !frame || !IsRequest(*frame))
        return;
    auto met = std::make_unique<WaitList>();
    for (auto at = ForRequest->begin(); at != ForRequest->end();) {
        // The next position is taken before the splice, which moves the element to the other list.
        // The iterator in InList stays valid through that; only List has to be set anew.
        const auto next = std::next(at);
        Wait& wait = Waits.at(*at);
        if (RequestMatches(wait, *frame)) {
            met->splice(met->end(), *ForRequest, at);
            wait.List = met.get();
        }
        at = next;
    }
    // An empty list is let go so that WaitingForRequest says false and frames are no longer tried.
    if (ForRequest->empty())
        ForRequest.reset();
    if (!met->empty())
        Met(std::move(met), QJsonObject{{"ok", true}, {"frame", TFrameRing::Json(entry)}});
}

void TControlWaits::CellsChanged(const CellChange& change)
{
    // A wait for a write waits for a master's.
    if (ByCell.empty() || (change.Origin != ChangeOrigin::Master && change.Origin != ChangeOrigin::Broadcast))
        return;
    // Points at the first changed cell, so that values[i] in Written is the cell at First + i.
    const uint16_t* cells = TableCells(change.Device->Bank(), change.Table) + change.First;
    if (QThread::currentThread() == thread()) {
        Written(change, cells);
        return;
    }
    // A write served on the serial port's thread, under the engine lock:
    // its values as written, met here, unless the device went meanwhile.
    const QPointer<TSlaveDevice> device(change.Device);
    // The values are copied because the cells may be written again before the queued call runs.
    std::vector<uint16_t> values(cells, cells + change.Count);
    QMetaObject::invokeMethod(
        this,
        [this, device, change, values = std::move(values)] {
            if (device)
                Written(change, values.data());
        },
        Qt::QueuedConnection);
}

// Looks up each written cell by its key: for a write of 3 cells from 100, a wait on 102 is met at
// i = 2 with values[2]. The list leaves the index before it is queued, so a later write to the
// cell cannot meet the same waits again. It stops early once no cell is waited for.
void TControlWaits::Written(const CellChange& change, const uint16_t* values)
{
    for (int i = 0; i < change.Count && !ByCell.empty(); ++i) {
        const auto address = uint16_t(change.First + i);
        const auto found = ByCell.find(CellKey(change.Device, change.Table, address));
        if (found == ByCell.end())
            continue;
        std::unique_ptr<WaitList> met = std::move(found->second);
        ByCell.erase(found);
        Met(std::move(met), QJsonObject{{"ok", true}, {"value", int(values[i])}});
    }
}

void TControlWaits::PortChanged(bool open)
{
    // Moving from ForPort leaves it null, so a later wait for the port starts a new list. Closing
    // the port meets nothing and drops nothing.
    if (open && ForPort)
        Met(std::move(ForPort), QJsonObject{{"ok", true}});
}

// Has to run after the bus's devices change: it is what connects new devices to CellsChanged and
// drops the request counts of those no longer there.
void TControlWaits::WatchDevices()
{
    std::map<const TSlaveDevice*, uint64_t> taken;
    for (int i = 0; i < Bus.DeviceCount(); ++i) {
        TSlaveDevice* device = &Bus.Device(i);
        // Disconnected first, so a device that stays on the bus is not connected twice and heard
        // twice for each write.
        disconnect(device, &TSlaveDevice::CellsChanged, this, nullptr);
        connect(device, &TSlaveDevice::CellsChanged, this, &TControlWaits::CellsChanged, Qt::DirectConnection);
        if (const auto found = RequestsTaken.find(device); found != RequestsTaken.end())
            taken.insert(*found);
    }
    RequestsTaken = std::move(taken);
    // A wait for a device that is gone can never be met; one met already is
    // answered as it was met.
    auto removed = std::make_unique<WaitList>();
    for (auto& [number, wait] : Waits) {
        // Device turns null when the device is destroyed. DeviceKey then still finds the index
        // entry, but only as a key: it must not be followed.
        if (wait.What == Wait::Kind::Port || wait.What == Wait::Kind::Request || wait.Device || !Indexed(wait))
            continue;
        // Unlist and the insert below change lists, not Waits, so the loop over Waits goes on
        // undisturbed.
        Unlist(wait);
        wait.List = removed.get();
        wait.InList = removed->insert(removed->end(), number);
    }
    if (!removed->empty())
        Met(std::move(removed), QJsonObject{{"ok", false}, {"error", "the device was removed"}});
}

// Compares the list itself, not just the key: a key that is present may belong to waits started
// after this one was met.
bool TControlWaits::Indexed(const Wait& wait) const
{
    if (wait.What == Wait::Kind::Write) {
        const auto found = ByCell.find(CellKey(wait.DeviceKey, wait.Table, wait.Address));
        return found != ByCell.end() && found->second.get() == wait.List;
    }
    if (wait.What == Wait::Kind::Requests) {
        const auto device = ByCount.find(wait.DeviceKey);
        if (device == ByCount.end())
            return false;
        const auto found = device->second.find(wait.Target);
        return found != device->second.end() && found->second.get() == wait.List;
    }
    if (wait.What == Wait::Kind::Request)
        return ForRequest.get() == wait.List;
    return ForPort.get() == wait.List;
}
