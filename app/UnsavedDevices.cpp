#include "app/UnsavedDevices.h"

#include "framework/KeyValueRows.h"
#include "slave/SlaveBus.h"

#include <algorithm>

namespace {

bool HoldsText(const TKeyValueRows& rows, int first, int last)
{
    for (int position = first; position <= last; ++position) {
        if (!rows.Cell(TKeyValueRows::KeyColumn, position).isEmpty() ||
            !rows.Cell(TKeyValueRows::ValueColumn, position).isEmpty())
            return true;
    }
    return false;
}

bool OperatorsChange(ChangeOrigin origin)
{
    return origin == ChangeOrigin::Operator || origin == ChangeOrigin::Import;
}

}  // namespace

TUnsavedDevices::TUnsavedDevices(TSlaveBus& bus, QObject* parent) : QObject(parent), Bus(bus)
{
    WatchDevices();
    connect(&Bus, &TSlaveBus::DevicesChanged, this, [this] {
        WatchDevices();
        Mark();
    });
}

void TUnsavedDevices::Mark()
{
    if (Changed)
        return;
    Changed = true;
    emit StateChanged();
}

void TUnsavedDevices::Saved(const QString& file)
{
    if (!Changed && file == LastFile)
        return;
    Changed = false;
    LastFile = file;
    emit StateChanged();
}

// Each device once, however often the devices change; a device that went
// takes its connections with it.
void TUnsavedDevices::WatchDevices()
{
    Watched.erase(std::remove_if(Watched.begin(), Watched.end(), [](const auto& device) { return !device; }),
                  Watched.end());
    for (int i = 0; i < Bus.DeviceCount(); ++i) {
        TSlaveDevice* device = &Bus.Device(i);
        if (std::find(Watched.begin(), Watched.end(), device) != Watched.end())
            continue;
        Watched.emplace_back(device);
        // Heard where the cells change: a master's write, served on the
        // serial port's thread, is passed over there and posts nothing to
        // this thread; the operator's changes are made on this one.
        connect(
            device, &TSlaveDevice::CellsChanged, this,
            [this](const CellChange& change) {
                if (OperatorsChange(change.Origin))
                    Mark();
            },
            Qt::DirectConnection);
        for (int table = 0; table < 4; ++table)
            WatchRows(device->Rows(TSlaveDevice::Table(table)));
    }
}

// Rows are inserted empty and filled by a store; imported rows come with
// their texts, and a row removed with text in it is gone from the file.
void TUnsavedDevices::WatchRows(TKeyValueRows& rows)
{
    const auto markIfText = [this, &rows](const QModelIndex&, int first, int last) {
        if (HoldsText(rows, first + 1, last + 1))
            Mark();
    };
    connect(&rows, &QAbstractItemModel::rowsInserted, this, markIfText);
    connect(&rows, &QAbstractItemModel::rowsAboutToBeRemoved, this, markIfText);
    // A row's tag is its type and word order, chosen in its menu.
    connect(&rows, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                if (roles.contains(TKeyValueRows::TagRole))
                    Mark();
            });
}
