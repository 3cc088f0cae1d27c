#pragma once
// The captions the window makes from what it shows: a device as the
// operator reads it ("设备 17", "设备 17 (meter 3)"), the main window's title
// with the device file and its mark of unsaved changes, the fault window's
// title and the warning of faults left on.

#include <QString>

#include <vector>

class TSlaveDevice;
class TSlaveBus;

// "设备 17", or "设备 17 (meter 3)" with a name; a field that holds no device
// address shows as typed, quoted.
QString DeviceCaption(const TSlaveDevice& device);
// "Varnel", "Varnel - /path/devices.json", each with " *" while the devices
// differ from that file (or, before any, from how the window started), and
// then the listeners the window serves, if any ("Varnel - /path/devices.json
// - tcp 127.0.0.1:1502").
QString MainWindowTitle(const QString& deviceFile, bool unsaved, const QString& listeners = QString());
// "故障注入 - 设备 2".
QString FaultWindowTitle(const TSlaveDevice& device);
// "故障注入中: 设备 2, 设备 5": the devices with a fault on, in the bus's
// order; empty when none has.
QString FaultsOnText(const TSlaveBus& bus);
