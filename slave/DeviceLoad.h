#pragma once
// Between device files and the bus: what the bus serves, as a file holds it,
// and devices built from a file's description.

#include "registers/DeviceFile.h"
#include "registers/RegisterBank.h"
#include "registers/RowBehaviour.h"
#include "registers/TableListing.h"

#include <memory>
#include <vector>

class TSlaveBus;
class TSlaveDevice;

// What a device serves, as a file holds it: its settings (of its faults the
// lasting ones; those set for a number of requests pass), every row of its
// lists with the value of its table cell (a row with a form: its form and
// all its registers), and every other cell no row covers that is not 0. A
// row whose key is no address raises EDeviceFile naming the list and row
// (the lists already take each address once), and so does a device address
// that is not one.
DeviceDescription DescribeDevice(TSlaveDevice& device);
// Every device of the bus, its bus mode and its gateway exception.
BusDescription DescribeBus(TSlaveBus& bus);
// DescribeBus, then WriteDeviceFile: whatever is refused, EDeviceFile names
// the file.
void SaveDeviceFile(const QString& path, TSlaveBus& bus);

// A device at one moment, as plain copies (its settings, its cells, what its
// lists say of its tables, its behaviours with the seeds in use): taken
// between two requests in about a millisecond, it is described elsewhere
// while the device serves on. DescribeDevice is its description.
struct DeviceSnapshot {
    DeviceDescription Settings;  // the settings; no rows, no cells
    std::unique_ptr<RegisterBank> Cells;
    TableListing Listings[DeviceTables];
    std::vector<MovingRow> Moving;
};
struct BusSnapshot {
    bool BusMode = false;
    bool GatewayException = false;
    std::vector<DeviceSnapshot> Devices;
};
// The copies; whatever DescribeDevice and DescribeBus refuse, they refuse.
DeviceSnapshot SnapshotDevice(TSlaveDevice& device);
BusSnapshot SnapshotBus(TSlaveBus& bus);
// SnapshotBus, its refusal naming path as SaveDeviceFile's does.
BusSnapshot SnapshotForSave(const QString& path, TSlaveBus& bus);
// What a file holds of the copies; touches no device, refuses nothing.
DeviceDescription DescribeSnapshot(const DeviceSnapshot& taken);
BusDescription DescribeSnapshot(const BusSnapshot& taken);

// A device as described: the settings, each row added as an imported row,
// each cell stored.
std::unique_ptr<TSlaveDevice> BuildDevice(const DeviceDescription& description);
// The same into a new device whose lists are empty; its cells are stored as
// changes of origin Load.
void FillDevice(TSlaveDevice& device, const DeviceDescription& description);
// Replaces the bus's devices with the described ones, and the line's
// gateway exception. Bus mode is the host's to apply: it decides how bytes
// reach the bus. The new devices are built with the engine lock let go
// (EngineLock::LetGo): a request meanwhile is served by the devices the bus
// has, and the replacement itself is one step under the lock.
void LoadDevices(TSlaveBus& bus, const BusDescription& description);
