#pragma once
// The device file: the simulated devices of one line in one JSON text, so
// that the window can keep them and a headless run (a test bench, a CI job)
// can serve them.
//
//   {
//     "format": "varnel-device",
//     "version": 3,
//     "busMode": true,                   reception on arrival, 3.5-character silences
//     "gatewayException": true,          Modbus TCP: exception 0B for a unit id of no device; written when on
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
//           "split":     {... the rule ..., "gapMs": 50, "at": 0},
//           "close":     {... the rule ..., "when": "afterReply"}   TCP only; written when not as at start
//         },
//         "coils":            [{"address": 0, "value": 1}, ...],   values 0 or 1
//         "discreteInputs":   [...],                               values 0 or 1
//         "holdingRegisters": [{"address": 10, "value": 1234},     values 0 to 65535
//                              {"address": 20, "type": "f32", "order": "CDAB", "value": 230.5},
//                              {"address": 30, "type": "text", "registers": 5, "pad": "space",
//                               "order": "ABCD", "value": "SN-00042"}],
//         "inputRegisters":   [...],
//         "cells": {                     cells that hold a value and that no row covers
//           "holdingRegisters": [{"address": 300, "value": 4321},
//                                {"address": 400, "hex": "04d2ffff0001"}],   a run: 400, 401, 402
//           "coils":            [{"address": 8, "bits": "1101"}], ...        a run: 8 to 11
//         }
//       }
//     ]
//   }
//
// "format" and "version" are required; every other key may be left out and
// then has its value at start (device 1, everything off, no rows, the
// program's identity; a rule's parameters as FaultSettings has them; one
// device). Numbers are JSON whole numbers. Rates are "every", "everyNth",
// "percent"; corruptions "badCrc", "otherDevice", "cutShort", "changedByte";
// a connection closed "beforeReply" or "afterReply".
// An address is listed at most once in a list, and a cell is either listed
// or in "cells".
//
// A row of the register lists may give its value a form (TypedValue.h):
// "type" u16 (the plain cell, the default), i16, u32, i32, f32, u64, i64,
// f64 or text; "order" ABCD (the default), CDAB, BADC or DCBA; a text takes
// "registers" (1 to 125, required) and "pad" ("nul", the default, or
// "space"), which no other type takes. Such a row covers all the registers
// of its value, and no other row or cell may list one of them; none may run
// past 65535. Its "value" is a JSON number, or a string: a text is always
// one, and so are "nan", "inf" and "-inf"; an integer may be given as a
// string too (decimal, or hexadecimal after "0x"), which is how a u64 above
// 9223372036854775807 is written, since a JSON number that large is read as
// a double. Instead of "value", a row may give "words", its registers from
// its address up as whole numbers 0 to 65535: a save writes them for a
// value its text would not give back bit for bit (a float NaN with a
// payload, a text whose bytes are no UTF-8 or hold a NUL before other
// bytes), so a restart serves exactly what was saved. Coils and discrete
// inputs take none of these keys. A plain row is written without them.
//
// A row of a list may have a behaviour, a value that moves by itself
// (RowBehaviour.h): "behaviour": {"kind": "count", "everyMs": 100, "step": 1,
// "min": 0, "max": 100, "wrap": true}, or "onRead": true instead of
// "everyMs". The kinds and their keys: count (step, min, max, wrap), ramp
// (min, max, periodMs, shape "sawtooth" or "triangle"), wave (amplitude,
// offset, periodMs), random (min, max, walk, seed), toggle (none; coils and
// discrete inputs), time (since "start" or "unix"), follow (table: a list's
// name, address, delayMs, scale, offset; no everyMs nor onRead). These
// numbers may have fractions. A behaviour that does not fit its row, or a
// loop of follows, is refused. A row with one is never written in a run.
//
// An identity text is at most 64 bytes. A key the format does not know is
// refused, so a misspelt key never goes unnoticed; so is a key given twice
// in one object, of which only one could be read.
//
// A run (version 3) stands for cells, or plain rows, at addresses one after
// the other from its "address" up: "hex" gives registers, four hexadecimal
// digits each (either case), "bits" coils or discrete inputs, a '0' or '1'
// each; it is not empty, does not run past 65535 and takes no key but its
// address. In a list its cells are plain rows, in the list's order; a
// message names it as one row of the list, as it is one item of the text.
// A save writes every run of two or more cells of "cells" as a run, and
// MinRowRun or more plain rows of a list as one, so that a bus of 247
// devices whose every cell holds a value is a file of about 162 MB (a cell
// one object a line would be 2.8 GB); a list in any other order, or of typed
// rows, is written a row a line.
//
// Version 1 files hold one device, its keys at the top beside "busMode" and
// without "name", "identity" and "cells"; they are read as one device.
// Version 2 files are version 3 without runs. Files are written as version
// 3, so that a program that reads only version 2 refuses them by their
// version rather than by a key it does not know.
//
// A file is read and checked whole before anything changes: a refused file
// raises EDeviceFile naming the place (a key, or a list and row) and the
// reason. Text from the file and the file's name appear in messages as
// QuotedText and EscapedText show them.

#include "framework/Exception.h"
#include "modbus/FaultInjection.h"
#include "modbus/ProtocolOptions.h"
#include "modbus/RequestDispatcher.h"
#include "registers/RowBehaviour.h"
#include "registers/TypedValue.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

constexpr int DeviceFileVersion = 3;
// The most devices a file holds, and a line carries: one for every device
// address.
constexpr int MaxDeviceCount = HighestDeviceAddress;
extern const char* const DeviceFileFormat;  // "varnel-device"
// Above the largest file a save writes of a bus whose every cell holds a
// value: 247 devices x (2 x 65536 bits + 2 x 65536 x 4 digits) = 162 MB, and
// full lists of rows in address order take as little. A save whose text
// would be this long or longer (lists of tens of thousands of rows out of
// address order on many devices) is refused rather than written.
constexpr qint64 DeviceFileMaxBytes = 256 * 1024 * 1024;
// The fewest plain rows, at addresses one after the other, that a save
// writes as one run; shorter stretches stay a row a line, as they are typed.
constexpr size_t MinRowRun = 16;

// A row, or a cell. A plain row (and every cell) holds Value; a row with
// another form holds its registers in Words, from Address up, and Value is 0.
struct DeviceRow {
    uint16_t Address = 0;
    uint16_t Value = 0;
    ValueFormat Format = {};
    std::vector<uint16_t> Words = {};
    // A value that moves by itself (a row of a list only).
    std::optional<Behaviour> Moves = {};

    bool operator==(const DeviceRow& other) const
    {
        return Address == other.Address && Value == other.Value && Format == other.Format && Words == other.Words &&
               Moves == other.Moves;
    }
};

// Cells at addresses one after the other, from Address up (a run of one is
// a single cell).
struct CellRun {
    uint16_t Address = 0;
    std::vector<uint16_t> Values = {};

    bool operator==(const CellRun& other) const { return Address == other.Address && Values == other.Values; }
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
    // The cells no row lists that are not 0, by address: runs of cells next
    // to each other.
    std::vector<CellRun> Cells[DeviceTables];

    // The device address and the added ones, sorted, each once.
    std::vector<uint8_t> AnsweredAddresses() const;
};

struct BusDescription {
    bool BusMode = false;
    bool BusModeGiven = false;                  // the file names "busMode" (a headless run takes bus mode without)
    bool GatewayException = false;              // Modbus TCP: a unit id of no device gets exception 0B
    std::vector<DeviceDescription> Devices{1};  // at least one
};

// The name of a list in the file, by table: "coils" ...
QString DeviceListName(int table);
// How a message names a device of a file: "devices[2]", the second device
// as the file lists them (items count from 1, as in every key path of a
// message), with its name when it has one: devices[2] ("pump").
QString DeviceReference(int item, const QString& name);

// A device file refused, or devices that cannot be written as one. Place is
// where ("key \"busMode\"", "devices[2] (\"pump\"), holdingRegisters row 3", "line 2,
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

// A row's "behaviour" object for the row of `table` at `address` of form
// `format`, checked against the row alone; raises EJsonRefusal naming the
// field after `place`, the behaviour's ("holdingRegisters row 3, behaviour"
// gives "holdingRegisters row 3, behaviour everyMs: 10 to 3600000").
Behaviour ParseBehaviourObject(const QJsonValue& value, int table, uint16_t address, const ValueFormat& format,
                               const QString& place);

// Reads the devices from a text; raises EDeviceFile (no file named) when any
// part of it is refused.
BusDescription ParseDeviceFile(const QByteArray& text);
// The text of the devices, version 3: every key written, one row or run a
// line; a fault seed only when the settings hold one.
// ParseDeviceFile reads it back as it was.
QByteArray DeviceFileText(const BusDescription& bus);

// Reads and checks a whole file (a regular file, below DeviceFileMaxBytes);
// EDeviceFile names the file, the place and the reason.
BusDescription ReadDeviceFile(const QString& path);
// Replaces the file whole, or leaves it as it was and raises EDeviceFile
// naming the file and the reason (a text of DeviceFileMaxBytes or more among
// them, which could not be loaded again).
void WriteDeviceFile(const QString& path, const BusDescription& bus);
