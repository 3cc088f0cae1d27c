#pragma once
// Between device files and the bus: what the bus serves, as a file holds it,
// and devices built from a file's description.

#include "registers/DeviceFile.h"

#include <memory>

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

// A device as described: the settings, each row added as an imported row,
// each cell stored.
std::unique_ptr<TSlaveDevice> BuildDevice(const DeviceDescription& description);
// The same into a new device whose lists are empty; its cells are stored as
// changes of origin Load.
void FillDevice(TSlaveDevice& device, const DeviceDescription& description);
// Replaces the bus's devices with the described ones, and the line's
// gateway exception. Bus mode is the host's to apply: it decides how bytes
// reach the bus.
void LoadDevices(TSlaveBus& bus, const BusDescription& description);
