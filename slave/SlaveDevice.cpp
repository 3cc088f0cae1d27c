#include "slave/SlaveDevice.h"

#include "framework/EngineClock.h"
#include "framework/NumericText.h"
#include "slave/Behaviours.h"

#include <algorithm>
#include <functional>
#include <utility>

TSlaveDevice::TSlaveDevice(QObject* parent) : QObject(parent), Cells(std::make_unique<RegisterBank>())
{
    for (int table = 0; table < 4; ++table) {
        List& list = Lists[table];
        list.Rows = std::make_unique<TKeyValueRows>();
        const bool bits = table == Coils || table == DiscreteInputs;
        std::function<bool()> valuesInHex;
        if (!bits)
            valuesInHex = [this, table] { return ValuesHex[table]; };
        auto store = [this, table](uint16_t first, const uint16_t* words, int count, ChangeOrigin origin) {
            return Store(Table(table), first, words, count, origin);
        };
        list.Operations =
            std::make_unique<RegisterRowTable>(TableCells(*Cells, table), *list.Rows, ImportedRows[table], bits,
                                               std::move(valuesInHex), &Listings[table], std::move(store));
        // Once after a run of changes (the HEX box rewrites every key), as
        // the window's next event: a step between is harmless.
        const auto unlisted = [this, table] {
            if (std::exchange(RowsCheckDue[table], true))
                return;
            QMetaObject::invokeMethod(
                this,
                [this, table] {
                    RowsCheckDue[table] = false;
                    EndUnlistedBehaviours(Table(table));
                },
                Qt::QueuedConnection);
        };
        connect(list.Rows.get(), &QAbstractItemModel::rowsRemoved, this, unlisted);
        connect(list.Rows.get(), &QAbstractItemModel::modelReset, this, unlisted);
        connect(list.Rows.get(), &QAbstractItemModel::dataChanged, this,
                [unlisted](const QModelIndex& first, const QModelIndex&, const QList<int>& roles) {
                    if (first.column() == TKeyValueRows::KeyColumn || roles.contains(TKeyValueRows::TagRole))
                        unlisted();
                });
    }
    // The lists are views: they hear of every change, and show it later.
    // Heard where the change is made (a master's write in bus mode, on the
    // serial port's thread under the engine lock), which marks the cells and
    // asks the list's thread for one refresh: no event a write.
    connect(
        this, &TSlaveDevice::CellsChanged, this,
        [this](const CellChange& change) { Lists[change.Table].Operations->CellsChanged(change.First, change.Count); },
        Qt::DirectConnection);
    Moving = std::make_unique<DeviceBehaviours>(*this, SteadyClock::Instance());
}

void TSlaveDevice::UseClock(EngineClock& clock)
{
    const std::vector<MovingRow> rows = Moving->Rows();
    const bool paused = Moving->Paused();
    Moving.reset();
    Moving = std::make_unique<DeviceBehaviours>(*this, clock);
    Moving->Set(rows);
    if (paused)
        Moving->Pause();
}

TSlaveDevice::~TSlaveDevice() = default;

void TSlaveDevice::EndUnlistedBehaviours(Table table)
{
    if (!Moving || Moving->Rows().empty())
        return;
    RegisterRowTable& rows = *Lists[table].Operations;
    std::vector<std::pair<uint16_t, ValueFormat>> ended;
    std::vector<std::pair<std::pair<uint16_t, ValueFormat>, Behaviour>> reformed;
    for (const MovingRow& row : Moving->Rows()) {
        if (row.Table != table)
            continue;
        const int position = rows.RowOf(row.Address);
        if (position == 0) {
            ended.emplace_back(row.Address, row.Format);
            continue;
        }
        const ValueFormat format = rows.FormatAt(position);
        if (format != row.Format)
            reformed.push_back({{row.Address, format}, row.What});
    }
    if (!ended.empty())
        Moving->SetRowsTo(table, ended, std::nullopt);
    // A row given another type takes its behaviour on in that type; one the
    // type cannot hold (a text, a step too wide) ends.
    for (const auto& [row, what] : reformed) {
        if (!Moving->SetRowsTo(table, {row}, what).isEmpty())
            Moving->SetRowsTo(table, {row}, std::nullopt);
    }
}

void TSlaveDevice::SetDeviceAddressText(const QString& text)
{
    AddressText = text;
    const uint8_t was = Address;
    // Cleared first so that text which fails the check leaves 0. Going from 5 to 300 gives 0 and
    // signals; from 300 to 248 stays 0 and is silent.
    Address = 0;
    int32_t number = 0;
    if (TryStrToInt(text, number) && number >= LowestDeviceAddress && number <= HighestDeviceAddress)
        Address = uint8_t(number);
    if (Address != was)
        emit AnsweringChanged();
}

std::vector<uint8_t> TSlaveDevice::AnsweredAddresses() const
{
    return Options.AnsweredAddresses(Address);
}

void TSlaveDevice::SetProtocolOptions(const ProtocolOptions& options, const QString& moreAddressesText)
{
    Options = options;
    AddressesText = moreAddressesText.trimmed();
    emit AnsweringChanged();
}

void TSlaveDevice::SetFaults(const FaultSettings& settings, int forRequests)
{
    FaultRequestsLeft = std::max(forRequests, 0);
    if (FaultRequestsLeft == 0)
        Lasting = settings;
    ApplyFaults(settings);
}

void TSlaveDevice::RequestTaken()
{
    if (FaultRequestsLeft > 0 && --FaultRequestsLeft == 0)
        ApplyFaults(Lasting);
}

void TSlaveDevice::ApplyFaults(const FaultSettings& settings)
{
    const bool wasOn = FaultPlan.Active();
    FaultPlan.SetSettings(settings);
    if (FaultPlan.Active() != wasOn)
        emit FaultsChanged(FaultPlan.Active());
    emit FaultSettingsChanged();
}

void TSlaveDevice::Serve(uint8_t address, const uint8_t* pdu, uint32_t length, DispatchResult& result)
{
    SlaveContext slave{Tables(), *this, ReplyData, &Options, &Identity, address};
    // The dispatcher stores a master's write into the tables and tells each
    // cell through the write-backs; the cells of one request are one span of
    // one table, reported once it is served.
    Serving = true;
    Written = CellChange{this, 0, 0, 0, address == 0 ? ChangeOrigin::Broadcast : ChangeOrigin::Master};
    try {
        DispatchPdu(slave, pdu, length, address == 0, result);
    } catch (...) {
        Serving = false;
        if (Written.Count > 0)
            Report(Written);
        throw;
    }
    Serving = false;
    if (Written.Count > 0)
        Report(Written);
    // Functions 1 to 4 read a span: function, first (2 bytes), count (2).
    if (length >= 5 && result.ReplyLength > 0 && pdu[0] >= 1 && pdu[0] <= 4 && result.Reply[0] == pdu[0]) {
        static constexpr int TableOfFunction[] = {Coils, DiscreteInputs, HoldingRegisters, InputRegisters};
        Moving->CellsRead(TableOfFunction[pdu[0] - 1], uint16_t(pdu[1] << 8 | pdu[2]), pdu[3] << 8 | pdu[4]);
    }
}

bool TSlaveDevice::Store(Table table, uint16_t first, const uint16_t* words, int count, ChangeOrigin origin)
{
    if (table < Coils || table > InputRegisters || count <= 0 || int(first) + count > TableSize)
        return false;
    uint16_t* cells = TableCells(*Cells, table) + first;
    if (table == Coils || table == DiscreteInputs) {
        for (int i = 0; i < count; ++i)
            cells[i] = uint16_t(words[i] != 0);
    } else {
        std::copy(words, words + count, cells);
    }
    Report(CellChange{this, table, first, count, origin});
    return true;
}

void TSlaveDevice::Report(const CellChange& change)
{
    emit CellsChanged(change);
}

DataTables TSlaveDevice::Tables()
{
    return TablesOf(*Cells);
}

bool TSlaveDevice::IsCoilListed(uint16_t address)
{
    return Listings[Coils].Listed(address);
}
bool TSlaveDevice::IsDiscreteListed(uint16_t address)
{
    return Listings[DiscreteInputs].Listed(address);
}
bool TSlaveDevice::IsHoldingListed(uint16_t address)
{
    return Listings[HoldingRegisters].Listed(address);
}
bool TSlaveDevice::IsInputRegListed(uint16_t address)
{
    return Listings[InputRegisters].Listed(address);
}

void TSlaveDevice::ShowCoilValue(uint16_t address, uint16_t value)
{
    CellWrittenBack(Coils, address, value);
}

void TSlaveDevice::ShowHoldingValue(uint16_t address, uint16_t value)
{
    CellWrittenBack(HoldingRegisters, address, value);
}

void TSlaveDevice::CellWrittenBack(Table table, uint16_t address, uint16_t)
{
    // The dispatcher stored the cell; a write-back only tells of it.
    if (!Serving) {
        Report(CellChange{this, table, address, 1, ChangeOrigin::Master});
        return;
    }
    // A request writes its cells in order, from its first: the span grows.
    if (Written.Count == 0) {
        Written.Table = table;
        Written.First = address;
    }
    if (Written.Table == table && address >= Written.First)
        Written.Count = std::max(Written.Count, int(address - Written.First) + 1);
}
