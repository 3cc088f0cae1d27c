#include "slave/DeviceLoad.h"

#include "framework/EngineLock.h"
#include "framework/NumericText.h"
#include "framework/QuotedText.h"
#include "registers/RegisterRows.h"
#include "slave/Behaviours.h"
#include "slave/SlaveBus.h"

#include <algorithm>
#include <unordered_map>

namespace {

// The path and the operation stay empty, as a device doesn't know its file; SaveDeviceFile catches
// the exception and fills both in.
[[noreturn]] void Refuse(const QString& place, const QString& reason)
{
    throw EDeviceFile(QString(), place, reason, QString());
}

}  // namespace

DeviceSnapshot SnapshotDevice(TSlaveDevice& device)
{
    DeviceSnapshot taken;
    DeviceDescription& described = taken.Settings;
    const QString addressText = device.DeviceAddressText();
    int32_t deviceAddress = 0;
    if (!TryStrToInt(addressText, deviceAddress))
        Refuse(QStringLiteral("the device address"), InvalidIntegerMessage(addressText));
    if (!device.DeviceAddressValid())
        Refuse(QStringLiteral("the device address"), QStringLiteral("%1 is outside %2 to %3")
                                                         .arg(deviceAddress)
                                                         .arg(int(LowestDeviceAddress))
                                                         .arg(int(HighestDeviceAddress)));
    described.Name = device.Name();
    described.DeviceAddress = device.DeviceAddress();
    described.AddressCheck = device.AddressCheckOn();
    described.Protocol = device.Protocol();
    described.MoreAddressesText = device.MoreAddressesText();
    described.Identity = device.Identification();
    // The lasting faults: faults set for a number of requests pass, and a
    // run from the file serves as this one does once they have passed.
    described.Faults = device.LastingFaults();
    // A seed drawn at random is kept once something draws from it, so that
    // the run can be replayed from the file.
    if (described.Faults.DrawsAtRandom())
        described.Faults.Seed = device.LastingFaultSeed();

    // Every refusal is found here, in row order, so that describing the
    // copy cannot fail.
    for (int table = 0; table < DeviceTables; ++table) {
        const TableListing& listing = device.Listing(TSlaveDevice::Table(table));
        int position = 0;
        for (const int32_t rowAddress : listing.RowAddresses) {
            ++position;
            if (rowAddress == TableListing::NoAddress) {
                // Only a row without an address reads its texts: one that
                // holds nothing (a row the operator added and left) is
                // passed over, and a refusal names what another holds.
                const TKeyValueRows& rows = device.Rows(TSlaveDevice::Table(table));
                const QString key = rows.Cell(TKeyValueRows::KeyColumn, position);
                if (key.isEmpty() && rows.Cell(TKeyValueRows::ValueColumn, position).isEmpty())
                    continue;
                int32_t number = 0;
                Refuse(QStringLiteral("%1 row %2").arg(DeviceListName(table)).arg(position),
                       TryStrToInt(key, number) ? AddressOutOfRangeMessage(number)
                                                : QStringLiteral("its address %1 is not a number").arg(QuotedText(key)));
            }
            if (listing.Forms.empty())
                continue;
            // The list refuses a form that runs past the last register; a
            // tag set around it is named rather than read past the table.
            const ValueFormat format = listing.FormAt(uint16_t(rowAddress));
            try {
                if (!format.Plain())
                    CheckFits(format, uint16_t(rowAddress));
            } catch (const ETypedValue& refused) {
                Refuse(QStringLiteral("%1 row %2").arg(DeviceListName(table)).arg(position), refused.Message);
            }
        }
        taken.Listings[table] = listing;
    }
    taken.Cells = std::make_unique<RegisterBank>(device.Bank());
    // A random value's seed drawn at random is kept, as the faults' is, so
    // that the run can be replayed from the file.
    taken.Moving = device.Behaviours().Rows();
    for (size_t i = 0; i < taken.Moving.size(); ++i) {
        Behaviour& what = taken.Moving[i].What;
        if (what.Kind == BehaviourKind::Random && !what.Seed)
            what.Seed = device.Behaviours().SeedInUse(i);
    }
    return taken;
}

DeviceDescription DescribeSnapshot(const DeviceSnapshot& taken)
{
    DeviceDescription described = taken.Settings;
    const std::vector<MovingRow>& moving = taken.Moving;
    // Each row's behaviour found by its place, not by a walk of them all.
    std::unordered_map<uint32_t, const Behaviour*> movingAt;
    movingAt.reserve(moving.size());
    for (const MovingRow& row : moving)
        movingAt.emplace(uint32_t(row.Table) << 16 | row.Address, &row.What);
    const auto behaviourAt = [&](int table, uint16_t address) -> std::optional<Behaviour> {
        const auto found = movingAt.find(uint32_t(table) << 16 | address);
        return found == movingAt.end() ? std::nullopt : std::optional<Behaviour>(*found->second);
    };
    for (int table = 0; table < DeviceTables; ++table) {
        const uint16_t* cells = TableCells(*taken.Cells, table);
        const TableListing& listing = taken.Listings[table];
        std::vector<bool> listed(TableSize, false);
        std::vector<DeviceRow>& written = described.Rows[table];
        written.reserve(listing.RowAddresses.size());
        for (const int32_t rowAddress : listing.RowAddresses) {
            // The copy kept only rows that hold nothing without an address.
            if (rowAddress == TableListing::NoAddress)
                continue;
            const auto address = uint16_t(rowAddress);
            const ValueFormat format = listing.FormAt(address);
            if (format.Plain()) {
                listed[address] = true;
                written.push_back({address, cells[address]});
                if (!moving.empty())
                    written.back().Moves = behaviourAt(table, address);
                continue;
            }
            const int covered = format.Registers();
            for (int at = address; at < address + covered; ++at)
                listed[size_t(at)] = true;
            written.push_back({address, 0, format, std::vector<uint16_t>(cells + address, cells + address + covered),
                               moving.empty() ? std::nullopt : behaviourAt(table, address)});
        }
        // A value a master wrote where no row looks is the device's too;
        // cells next to each other make one run.
        std::vector<CellRun>& runs = described.Cells[table];
        for (int address = 0; address < TableSize;) {
            if (cells[address] == 0 || listed[size_t(address)]) {
                ++address;
                continue;
            }
            int end = address;
            while (end < TableSize && cells[end] != 0 && !listed[size_t(end)])
                ++end;
            runs.push_back({uint16_t(address), std::vector<uint16_t>(cells + address, cells + end)});
            address = end;
        }
    }
    return described;
}

DeviceDescription DescribeDevice(TSlaveDevice& device)
{
    return DescribeSnapshot(SnapshotDevice(device));
}

BusSnapshot SnapshotBus(TSlaveBus& bus)
{
    BusSnapshot taken;
    taken.BusMode = bus.BusMode();
    taken.GatewayException = bus.Devices().GatewayException();
    taken.Devices.reserve(size_t(bus.DeviceCount()));
    for (int i = 0; i < bus.DeviceCount(); ++i) {
        try {
            taken.Devices.push_back(SnapshotDevice(bus.Device(i)));
        } catch (const EDeviceFile& refused) {
            if (bus.DeviceCount() == 1)
                throw;
            // With several, the place names the device too.
            const QString device = TSlaveBus::DeviceTitle(bus.Device(i));
            throw EDeviceFile(QString(), device + QStringLiteral(", ") + refused.Place, refused.Reason, QString());
        }
    }
    return taken;
}

BusDescription DescribeSnapshot(const BusSnapshot& taken)
{
    BusDescription described;
    described.BusMode = taken.BusMode;
    described.GatewayException = taken.GatewayException;
    described.Devices.clear();
    for (const DeviceSnapshot& device : taken.Devices)
        described.Devices.push_back(DescribeSnapshot(device));
    return described;
}

BusDescription DescribeBus(TSlaveBus& bus)
{
    return DescribeSnapshot(SnapshotBus(bus));
}

BusSnapshot SnapshotForSave(const QString& path, TSlaveBus& bus)
{
    try {
        return SnapshotBus(bus);
    } catch (const EDeviceFile& refused) {
        throw EDeviceFile(path, refused.Place, refused.Reason, QStringLiteral("save"));
    }
}

void SaveDeviceFile(const QString& path, TSlaveBus& bus)
{
    WriteDeviceFile(path, DescribeSnapshot(SnapshotForSave(path, bus)));
}

std::unique_ptr<TSlaveDevice> BuildDevice(const DeviceDescription& description)
{
    auto device = std::make_unique<TSlaveDevice>();
    FillDevice(*device, description);
    return device;
}

void FillDevice(TSlaveDevice& device, const DeviceDescription& description)
{
    device.SetName(description.Name);
    device.SetDeviceAddressText(QString::number(description.DeviceAddress));
    device.SetAddressCheck(description.AddressCheck);
    device.SetProtocolOptions(description.Protocol, description.MoreAddressesText);
    device.SetIdentity(description.Identity);
    device.SetFaults(description.Faults);
    for (int table = 0; table < DeviceTables; ++table) {
        RegisterRowTable& rows = device.RowTable(TSlaveDevice::Table(table));
        // Keys as an import writes them, values in decimal: the value form
        // follows the list's HEX box as soon as the row is stored. The
        // numbers go to the cells as they are.
        for (const DeviceRow& row : description.Rows[table]) {
            if (row.Format.Plain())
                rows.AppendImportedWords(HexText(row.Address), row.Format, {row.Value});
            else
                rows.AppendImportedWords(HexText(row.Address), row.Format, row.Words);
        }
        for (const CellRun& run : description.Cells[table])
            device.Store(TSlaveDevice::Table(table), run.Address, run.Values.data(), int(run.Values.size()),
                         ChangeOrigin::Load);
    }
    std::vector<MovingRow> moving;
    for (int table = 0; table < DeviceTables; ++table) {
        for (const DeviceRow& row : description.Rows[table]) {
            if (row.Moves)
                moving.push_back({table, row.Address, row.Format, *row.Moves});
        }
    }
    if (!moving.empty() || !device.Behaviours().Rows().empty()) {
        const QString message = device.Behaviours().Set(moving);
        if (!message.isEmpty())
            Refuse(QStringLiteral("behaviours"), message);
    }
}

void LoadDevices(TSlaveBus& bus, const BusDescription& description)
{
    std::vector<std::unique_ptr<TSlaveDevice>> devices;
    {
        // Most of a load's time (of 65 536 rows, about 120 ms of 130), and no
        // request reaches these devices before they replace the bus's: it is
        // served meanwhile from the devices as they are, whole.
        const EngineLock::LetGo building;
        devices.reserve(description.Devices.size());
        for (const DeviceDescription& device : description.Devices)
            devices.push_back(BuildDevice(device));
    }
    std::vector<std::unique_ptr<TSlaveDevice>> gone = bus.ReplaceDevices(std::move(devices));
    bus.Devices().SetGatewayException(description.GatewayException);
    // The devices replaced (of 65 536 rows, about 10 ms to destroy) are no
    // request's any more.
    const EngineLock::LetGo destroying;
    gone.clear();
}
