#pragma once
// The device file: the simulated devices of one line in one JSON text, so
// that the window can keep them and a headless run (a test bench, a CI job)
// can serve them.
//
//   {
//     "format": "varnel-device",
//     "version": 2,
//     "busMode": true,                   reception on arrival, 3.5-character silences
//     "devices": [                       1 to 247 devices, no two answering one address
//       {
//         "name": "meter 1",             for the operator's eyes; may be empty
//         "deviceAddress": 17,           1 to 247
//         "addressCheck": false,         the listed-address check
//         "moreFunctions": false,        the protocol additions (ProtocolOptions.h)
//         "broadcast": false,
//         "moreAddresses": "2, 5-8",     as ParseAddressList reads it
//         "identity": {"vendor": "Varnel", "product": "Varnel", "version": "1.1", "serverId": "Varnel V1.1"},
//         "faults": {                    the faults committed on purpose (FaultInjection.h)
//           "seed": 12345,               0 to 4294967295: the percentages' generator starts from it
//           "noReply":   {"on": false, "rate": "every", "nth": 2, "percent": 50, "functions": []},
//           "delay":     {... the rule ..., "ms": 500, "random": false, "minMs": 100, "maxMs": 1000},
//           "exception": {... the rule ..., "code": 4},
//           "corrupt":   {... the rule ..., "how": "badCrc", "cutBytes": 1, "changedByteAt": 2},
//           "split":     {... the rule ..., "gapMs": 50, "at": 0}
//         },
//         "coils":            [{"address": 0, "value": 1}, ...],   values 0 or 1
//         "discreteInputs":   [...],                               values 0 or 1
//         "holdingRegisters": [{"address": 10, "value": 1234}],    values 0 to 65535
//         "inputRegisters":   [...],
//         "cells": {                     cells that hold a value and that no row lists
//           "holdingRegisters": [{"address": 300, "value": 4321}], ...
//         }
//       }
//     ]
//   }
//
// "format" and "version" are required; every other key may be left out and
// then has its value at start (device 1, everything off, no rows, the
// program's identity; a rule's parameters as FaultSettings has them; one
// device). Numbers are JSON whole numbers. Rates are "every", "everyNth",
// "percent"; corruptions "badCrc", "otherDevice", "cutShort", "changedByte".
// An address is listed at most once in a list, and a cell is either listed
// or in "cells". An identity text is at most 64 bytes. A key the format does
// not know is refused, so a misspelt key never goes unnoticed; so is a key
// given twice in one object, of which only one could be read.
//
// Version 1 files hold one device, its keys at the top beside "busMode" and
// without "name", "identity" and "cells"; they are read as one device.
// Files are written as version 2.
//
// A file is read and checked whole before anything changes: a refused file
// raises EDeviceFile naming the place (a key, or a list and row) and the
// reason. Text from the file and the file's name appear in messages as
// QuotedText and EscapedText show them.

#include "framework/Exception.h"
#include "modbus/FaultInjection.h"
#include "modbus/ProtocolOptions.h"
#include "modbus/RequestDispatcher.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

constexpr int DeviceFileVersion = 2;
// The most devices a file holds, and a line carries: one for every device
// address.
constexpr int MaxDeviceCount = HighestDeviceAddress;
extern const char* const DeviceFileFormat;  // "varnel-device"
// Four full lists written with every row on a line of its own stay far below.
constexpr qint64 DeviceFileMaxBytes = 64 * 1024 * 1024;

struct DeviceRow {
    uint16_t Address = 0;
    uint16_t Value = 0;

    bool operator==(const DeviceRow& other) const { return Address == other.Address && Value == other.Value; }
};

// The tables of a device in file order: coils, discrete inputs, holding
// registers, input registers.
constexpr int DeviceTables = 4;

struct DeviceDescription {
    QString Name;
    int DeviceAddress = 1;
    bool AddressCheck = false;
    ProtocolOptions Protocol;
    QString MoreAddressesText;  // the list as written; Protocol.MoreAddresses is what it reads as
    DeviceIdentity Identity = ProgramIdentity();
    FaultSettings Faults;
    std::vector<DeviceRow> Rows[DeviceTables];
    // The cells no row lists that are not 0, by address.
    std::vector<DeviceRow> Cells[DeviceTables];

    // The device address and the added ones, sorted, each once.
    std::vector<uint8_t> AnsweredAddresses() const;
};

struct BusDescription {
    bool BusMode = false;
    bool BusModeGiven = false;  // the file names "busMode" (a headless run takes bus mode without)
    std::vector<DeviceDescription> Devices{1};  // at least one
};

// The name of a list in the file, by table: "coils" ...
QString DeviceListName(int table);

// A device file refused, or devices that cannot be written as one. Place is
// where ("key \"busMode\"", "devices item 2, holdingRegisters row 3", "line 2,
// column 7"), reason what is wrong there; File is empty until the file is
// known.
class EDeviceFile : public Exception {
public:
    EDeviceFile(QString file, QString place, QString reason, const QString& verb);

    QString File;
    QString Place;
    QString Reason;
};

// A device's "faults" object (path: its key path in messages, such as
// "devices[1].faults"); raises EJsonRefusal naming the place and the reason.
FaultSettings ParseFaultsObject(const QJsonObject& object, const QString& path = QString());

// Reads the devices from a text; raises EDeviceFile (no file named) when any
// part of it is refused.
BusDescription ParseDeviceFile(const QByteArray& text);
// The text of the devices, version 2: every key written, one row a line;
// a fault seed only when the settings hold one.
// ParseDeviceFile reads it back as it was.
QByteArray DeviceFileText(const BusDescription& bus);

// Reads and checks a whole file (a regular file, below DeviceFileMaxBytes);
// EDeviceFile names the file, the place and the reason.
BusDescription ReadDeviceFile(const QString& path);
// Replaces the file whole, or leaves it as it was and raises EDeviceFile
// naming the file and the reason.
void WriteDeviceFile(const QString& path, const BusDescription& bus);
