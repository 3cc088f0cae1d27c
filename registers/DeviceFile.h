#pragma once
// The device file: a whole simulated device in one JSON text, so that the
// window can keep it and a headless run (a test bench, a CI job) can serve it.
//
//   {
//     "format": "varnel-device",
//     "version": 1,
//     "deviceAddress": 17,             1 to 247
//     "addressCheck": false,           the listed-address check
//     "busMode": true,                 reception on arrival, 3.5-character silences
//     "moreFunctions": false,          the protocol additions (ProtocolOptions.h)
//     "broadcast": false,
//     "moreAddresses": "2, 5-8",       as ParseAddressList reads it
//     "faults": {                      the faults committed on purpose (FaultInjection.h)
//       "noReply":   {"on": false, "rate": "every", "nth": 2, "percent": 50, "functions": []},
//       "delay":     {... the rule ..., "ms": 500, "random": false, "minMs": 100, "maxMs": 1000},
//       "exception": {... the rule ..., "code": 4},
//       "corrupt":   {... the rule ..., "how": "badCrc", "cutBytes": 1, "changedByteAt": 2},
//       "split":     {... the rule ..., "gapMs": 50, "at": 0}
//     },
//     "coils":            [{"address": 0, "value": 1}, ...],   values 0 or 1
//     "discreteInputs":   [...],                               values 0 or 1
//     "holdingRegisters": [{"address": 10, "value": 1234}],    values 0 to 65535
//     "inputRegisters":   [...]
//   }
//
// "format" and "version" are required; every other key may be left out and
// then has its value at start (device 1, everything off, no rows; a rule's
// parameters as FaultSettings has them). Numbers are JSON whole numbers.
// Rates are "every", "everyNth", "percent"; corruptions "badCrc",
// "otherDevice", "cutShort", "changedByte". An address is listed at most once
// in a list. A key the format does not know is refused, so a misspelt key
// never goes unnoticed.
//
// A file is read and checked whole before anything changes: a refused file
// raises EDeviceFile naming the place (a key, or a list and row) and the
// reason, and leaves the device as it was.

#include "framework/Exception.h"
#include "modbus/FaultInjection.h"
#include "modbus/ProtocolOptions.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class TSlaveEngine;

constexpr int DeviceFileVersion = 1;
extern const char* const DeviceFileFormat;  // "varnel-device"
// Four full lists written with every row on a line of its own stay far below.
constexpr qint64 DeviceFileMaxBytes = 64 * 1024 * 1024;

struct DeviceRow {
    uint16_t Address = 0;
    uint16_t Value = 0;

    bool operator==(const DeviceRow& other) const { return Address == other.Address && Value == other.Value; }
};

struct DeviceDescription {
    int DeviceAddress = 1;
    bool AddressCheck = false;
    bool BusMode = false;
    ProtocolOptions Protocol;
    QString MoreAddressesText;  // the list as written; Protocol.MoreAddresses is what it reads as
    FaultSettings Faults;
    std::vector<DeviceRow> Rows[4];  // in TSlaveEngine::Table order
};

// The name of a list in the file, by TSlaveEngine::Table: "coils" ...
QString DeviceListName(int table);

// A device file refused, or a device that cannot be written as one. Place is
// where ("key \"busMode\"", "holdingRegisters row 3", "line 2, column 7"),
// reason what is wrong there; File is empty until the file is known.
class EDeviceFile : public Exception {
public:
    EDeviceFile(QString file, QString place, QString reason, const QString& verb);

    QString File;
    QString Place;
    QString Reason;
};

// Reads a device from its text; raises EDeviceFile (no file named) when any
// part of it is refused.
DeviceDescription ParseDevice(const QByteArray& text);
// The text of a device: every key written, one row a line. ParseDevice reads
// it back as it was.
QByteArray DeviceText(const DeviceDescription& device);

// Reads and checks a whole file (a regular file, below DeviceFileMaxBytes);
// EDeviceFile names the file, the place and the reason.
DeviceDescription ReadDeviceFile(const QString& path);
// Replaces the file whole, or leaves it as it was and raises EDeviceFile
// naming the file and the reason.
void WriteDeviceFile(const QString& path, const DeviceDescription& device);

// What the engine serves, as a device: its settings, and every row of its
// lists with the value of its table cell. moreAddressesText is the list of
// more addresses as the host holds it. A row whose key is no address raises
// EDeviceFile naming the list and row (the lists already take each address
// once), and a device address that is not one raises it too.
DeviceDescription DescribeDevice(TSlaveEngine& engine, const QString& moreAddressesText);
// DescribeDevice, then WriteDeviceFile: whatever is refused, EDeviceFile
// names the file.
void SaveDeviceFile(const QString& path, TSlaveEngine& engine, const QString& moreAddressesText);

// Replaces the engine's rows with the device's: each list emptied, every cell
// of the four tables 0, then each row added as an imported row.
void LoadDeviceRows(TSlaveEngine& engine, const DeviceDescription& device);
// Sets the device address, the address check, the protocol additions and the
// faults. Bus mode is the host's to apply: it decides how bytes reach the engine.
void ApplyDeviceSettings(TSlaveEngine& engine, const DeviceDescription& device);
