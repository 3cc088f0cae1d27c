#pragma once
// The device, cells and values a control request names
// (slave/ControlChannel.h): the device by its address, the tables by name, a
// range of cells, the form named by "type", and a typed value as JSON holds
// it, both ways. A refusal is ERefused (ControlFields.h),
// naming the field or the item of "values".

#include "registers/TypedValue.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

class ControlFields;
class TSlaveBus;
class TSlaveDevice;

// The device a request names by an address it answers at.
TSlaveDevice& NamedDevice(TSlaveBus& bus, ControlFields& fields);

// The tables by the names the device file gives its lists.
QStringList TableNames();
bool BitTable(int table);

// A range of cells: address + count may reach the table's end, not pass it.
void RefusePastEnd(const char* key, int address, int count);

// The form a get or set names with "type" (and "order", "registers" and
// "pad" for text); none for the plain 16-bit cells, u16 included.
std::optional<ValueFormat> NamedFormat(ControlFields& fields, int table);

// A typed value as an answer holds it: a number where JSON keeps it exactly
// (integers up to 32 bits, finite floats), else the text DecodeValue gives
// (64-bit integers, NaN and the infinities, text).
QJsonValue TypedJson(const ValueFormat& format, const uint16_t* registers);

// A plain cell's value of a set, 0 to highest; literal is the number as the
// line writes it, item its place in "values" from 0.
uint16_t PlainValue(const QJsonValue& value, const QByteArray& literal, qsizetype item, int highest);

// The registers of one typed value of a set: a JSON number, or a text as
// EncodeValue reads it ("0xFFFFFFFF", "nan", the text of a text). literal is
// the number as the line writes it.
std::vector<uint16_t> TypedRegisters(const ValueFormat& format, const QJsonValue& value, const QByteArray& literal,
                                     qsizetype item);
