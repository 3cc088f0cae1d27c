#include "slave/ControlWaits.h"

#include "slave/ControlFields.h"
#include "slave/ControlValues.h"
#include "registers/RegisterBank.h"

#include <algorithm>

TControlWaits::TControlWaits(TSlaveBus& bus, QObject* parent) : QObject(parent), Bus(bus)
{
    DeadlineAlarm = Bus.Clock().NewAlarm([this] { TimeUp(); });
}

std::optional<QJsonObject> TControlWaits::Start(uint64_t client, ControlFields& fields, const QJsonValue& id,
                                                bool portOpen)
{
    Wait wait;
    wait.What =
        Wait::Kind(fields.Choice("for", {QStringLiteral("write"), QStringLiteral("requests"), QStringLiteral("port")}));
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
    }
    const std::optional<int> timeoutMs = fields.OptionalInt("timeoutMs", 0, MaxWaitMs);
    fields.RefuseUnknown(QStringLiteral("wait"));
    if (wait.What == Wait::Kind::Port && portOpen)
        return QJsonObject{{"ok", true}};
    if (const auto own = OfClient.find(client); own != OfClient.end() && own->second.size() >= MaxWaitsPerClient)
        Refuse(QStringLiteral("%1 waits of this connection are pending; no more are taken").arg(MaxWaitsPerClient));

    wait.DeviceKey = wait.Device.data();
    if (wait.What == Wait::Kind::Requests)
        wait.Target = RequestsTaken[wait.DeviceKey] + count;
    wait.Client = client;
    wait.Id = id;
    const uint64_t number = ++LastWait;
    Wait& kept = Waits.emplace(number, std::move(wait)).first->second;
    WaitList& list = ListFor(kept);
    kept.List = &list;
    kept.InList = list.insert(list.end(), number);
    WaitList& own = OfClient[client];
    kept.OfClient = own.insert(own.end(), number);
    if (timeoutMs) {
        const uint64_t deadline = Bus.Clock().NowUs() + uint64_t(*timeoutMs) * 1000;
        kept.Deadline = ByDeadline.emplace(deadline, number);
        if (!ArmedFor || deadline < *ArmedFor)
            ArmDeadline();
    }
    return std::nullopt;
}

TControlWaits::WaitList& TControlWaits::ListFor(const Wait& wait)
{
    std::unique_ptr<WaitList>* slot = &ForPort;
    if (wait.What == Wait::Kind::Write)
        slot = &ByCell[CellKey(wait.DeviceKey, wait.Table, wait.Address)];
    else if (wait.What == Wait::Kind::Requests)
        slot = &ByCount[wait.DeviceKey][wait.Target];
    if (!*slot)
        *slot = std::make_unique<WaitList>();
    return **slot;
}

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
    } else if (ForPort.get() == list) {
        ForPort.reset();
    }
}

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
    if (!DueQueued) {
        DueQueued = true;
        QMetaObject::invokeMethod(
            this, [this] { AnswerDue(true); }, Qt::QueuedConnection);
    }
}

void TControlWaits::AnswerDue(bool bounded)
{
    DueQueued = false;
    const Clock::time_point start = Clock::now();
    int done = 0;
    while (!DueWork.empty()) {
        if (bounded && (done >= SliceAnswers || Clock::now() - start >= std::chrono::milliseconds(SliceMs)))
            break;
        // An answer may drop its client (its queue full): that only queues
        // more work, behind this.
        Due& due = DueWork.front();
        if (due.Met) {
            if (due.Met->empty()) {
                DueWork.pop_front();
                continue;
            }
            Finish(due.Met->front(), due.Answer);
        } else if (due.TimeUpBy) {
            if (ByDeadline.empty() || ByDeadline.begin()->first > *due.TimeUpBy) {
                DueWork.pop_front();
                continue;
            }
            Finish(ByDeadline.begin()->second, QJsonObject{{"ok", false}, {"error", "timeout"}});
        } else {
            const uint64_t client = *due.ClientGone;
            const auto own = OfClient.find(client);
            if (own == OfClient.end()) {
                GoneClients.erase(client);
                DueWork.pop_front();
                continue;
            }
            Finish(own->second.front(), std::nullopt);
        }
        ++done;
    }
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

void TControlWaits::CellsChanged(const CellChange& change)
{
    // A wait for a write waits for a master's.
    if (ByCell.empty() || (change.Origin != ChangeOrigin::Master && change.Origin != ChangeOrigin::Broadcast))
        return;
    const uint16_t* cells = TableCells(change.Device->Bank(), change.Table);
    for (int i = 0; i < change.Count; ++i) {
        const auto address = uint16_t(change.First + i);
        const auto found = ByCell.find(CellKey(change.Device, change.Table, address));
        if (found == ByCell.end())
            continue;
        std::unique_ptr<WaitList> met = std::move(found->second);
        ByCell.erase(found);
        Met(std::move(met), QJsonObject{{"ok", true}, {"value", int(cells[address])}});
    }
}

void TControlWaits::PortChanged(bool open)
{
    if (open && ForPort)
        Met(std::move(ForPort), QJsonObject{{"ok", true}});
}

void TControlWaits::WatchDevices()
{
    std::map<const TSlaveDevice*, uint64_t> taken;
    for (int i = 0; i < Bus.DeviceCount(); ++i) {
        TSlaveDevice* device = &Bus.Device(i);
        disconnect(device, &TSlaveDevice::CellsChanged, this, nullptr);
        connect(device, &TSlaveDevice::CellsChanged, this, &TControlWaits::CellsChanged);
        if (const auto found = RequestsTaken.find(device); found != RequestsTaken.end())
            taken.insert(*found);
    }
    RequestsTaken = std::move(taken);
    // A wait for a device that is gone can never be met; one met already is
    // answered as it was met.
    auto removed = std::make_unique<WaitList>();
    for (auto& [number, wait] : Waits) {
        if (wait.What == Wait::Kind::Port || wait.Device || !Indexed(wait))
            continue;
        Unlist(wait);
        wait.List = removed.get();
        wait.InList = removed->insert(removed->end(), number);
    }
    if (!removed->empty())
        Met(std::move(removed), QJsonObject{{"ok", false}, {"error", "the device was removed"}});
}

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
    return ForPort.get() == wait.List;
}
