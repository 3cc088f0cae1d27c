// Values over several registers on the line: the headless program serves a
// device file whose rows give their values a type and a word order, and a
// libmodbus master reads each one and decodes it its own way (libmodbus's
// float functions for the four orders, integers put together here); then it
// writes a float with one request and the save at the end holds the float.
#include "HeadlessProcess.h"
#include "ModbusMaster.h"
#include "registers/DeviceFile.h"
#include "slave/SlaveDevice.h"
#include "support/QtPrinters.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <modbus.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Registers = std::vector<uint16_t>;

// The bytes of a value, most significant first (A B C D ...), from its
// registers as the order lays them out: the master's own reading of the
// four orders, for any width.
std::vector<uint8_t> ValueBytes(const uint16_t* registers, int count, const char* order)
{
    std::vector<uint16_t> words(registers, registers + count);
    const bool swapWords = std::strcmp(order, "CDAB") == 0 || std::strcmp(order, "DCBA") == 0;
    const bool swapBytes = std::strcmp(order, "BADC") == 0 || std::strcmp(order, "DCBA") == 0;
    if (swapWords)
        std::reverse(words.begin(), words.end());
    std::vector<uint8_t> bytes;
    for (const uint16_t word : words) {
        const uint8_t high = uint8_t(word >> 8);
        const uint8_t low = uint8_t(word & 0xFF);
        bytes.push_back(swapBytes ? low : high);
        bytes.push_back(swapBytes ? high : low);
    }
    return bytes;
}

uint64_t Unsigned(const uint16_t* registers, int count, const char* order)
{
    uint64_t value = 0;
    for (const uint8_t byte : ValueBytes(registers, count, order))
        value = value << 8 | byte;
    return value;
}

double Double(const uint16_t* registers, const char* order)
{
    const uint64_t bits = Unsigned(registers, 4, order);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t FloatBits(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void Serve(HeadlessProcess& slave, const QByteArray& file, const QStringList& more = {})
{
    ASSERT_TRUE(slave.ServeDevice(file, more)) << slave.Failure.toStdString();
}

QByteArray DeviceWithRows(const QByteArray& holding, const QByteArray& input = "")
{
    return R"({"format": "varnel-device", "version": 2, "devices": [{"deviceAddress": 17, "holdingRegisters": [)" +
           holding + R"(], "inputRegisters": [)" + input + "]}]}";
}

// Each type in each order, read in one request and decoded by the master.
TEST(TypedValuesOnTheLine, AMasterDecodesEveryTypeAndOrderAsTheFileHoldsIt)
{
    struct Case {
        const char* name;
        int address;
        QByteArray keys;                               // the row's keys after its address
        std::function<bool(const uint16_t*)> decoded;  // the master's reading holds the file's value
    };
    const Case cases[] = {
        {"f32 ABCD", 0, R"("type": "f32", "value": 230.5)",
         [](const uint16_t* r) { return modbus_get_float_abcd(r) == 230.5f; }},
        {"f32 CDAB", 2, R"("type": "f32", "order": "CDAB", "value": 230.5)",
         [](const uint16_t* r) { return modbus_get_float_cdab(r) == 230.5f; }},
        {"f32 BADC", 4, R"("type": "f32", "order": "BADC", "value": -1.5)",
         [](const uint16_t* r) { return modbus_get_float_badc(r) == -1.5f; }},
        {"f32 DCBA", 6, R"("type": "f32", "order": "DCBA", "value": 1e-3)",
         [](const uint16_t* r) { return modbus_get_float_dcba(r) == 1e-3f; }},
        {"u32 ABCD", 8, R"("type": "u32", "value": 4000000000)",
         [](const uint16_t* r) { return Unsigned(r, 2, "ABCD") == 4000000000u; }},
        {"i32 CDAB", 10, R"("type": "i32", "order": "CDAB", "value": -123456)",
         [](const uint16_t* r) { return int32_t(uint32_t(Unsigned(r, 2, "CDAB"))) == -123456; }},
        {"u32 BADC", 12, R"("type": "u32", "order": "BADC", "value": 123456)",
         [](const uint16_t* r) { return Unsigned(r, 2, "BADC") == 123456u; }},
        {"i32 DCBA", 14, R"("type": "i32", "order": "DCBA", "value": -2)",
         [](const uint16_t* r) { return int32_t(uint32_t(Unsigned(r, 2, "DCBA"))) == -2; }},
        {"u64 ABCD", 16, R"("type": "u64", "value": "18446744073709551614")",
         [](const uint16_t* r) { return Unsigned(r, 4, "ABCD") == 18446744073709551614ull; }},
        {"i64 CDAB", 20, R"("type": "i64", "order": "CDAB", "value": -9007199254740993)",
         [](const uint16_t* r) { return int64_t(Unsigned(r, 4, "CDAB")) == -9007199254740993ll; }},
        {"f64 BADC", 24, R"("type": "f64", "order": "BADC", "value": 1e-3)",
         [](const uint16_t* r) { return Double(r, "BADC") == 1e-3; }},
        {"f64 DCBA", 28, R"("type": "f64", "order": "DCBA", "value": "-inf")",
         [](const uint16_t* r) { return std::isinf(Double(r, "DCBA")) && Double(r, "DCBA") < 0; }},
        {"text ABCD", 32, R"("type": "text", "registers": 5, "pad": "space", "value": "SN-00042")",
         [](const uint16_t* r) {
             const std::vector<uint8_t> bytes = ValueBytes(r, 5, "ABCD");
             return std::string(bytes.begin(), bytes.end()) == "SN-00042  ";
         }},
        {"i16", 37, R"("type": "i16", "value": -2)", [](const uint16_t* r) { return int16_t(r[0]) == -2; }},
    };
    QByteArray rows;
    for (const Case& c : cases)
        rows += (rows.isEmpty() ? "" : ", ") + QByteArray("{\"address\": ") + QByteArray::number(c.address) + ", " +
                c.keys + "}";
    HeadlessProcess slave;
    Serve(slave, DeviceWithRows(rows, R"({"address": 100, "type": "f32", "order": "CDAB", "value": -230.5})"));
    if (HasFatalFailure())
        return;
    ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    const MasterResult read = master.ReadHolding(0, 38);
    ASSERT_TRUE(read.Ok()) << ::testing::PrintToString(read);
    ASSERT_EQ(read.Values.size(), 38u);
    for (const Case& c : cases) {
        EXPECT_TRUE(c.decoded(read.Values.data() + c.address))
            << c.name << ": "
            << ::testing::PrintToString(Registers(read.Values.begin() + c.address, read.Values.begin() + c.address + 4));
    }
    const MasterResult input = master.ReadInputRegisters(100, 2);
    ASSERT_TRUE(input.Ok()) << ::testing::PrintToString(input);
    EXPECT_EQ(modbus_get_float_cdab(input.Values.data()), -230.5f);
}

// A float written with one request (16) is saved as the float it makes; a
// run from the save serves the same registers.
TEST(TypedValuesOnTheLine, AFloatAMasterWritesIsSavedAsAFloat)
{
    HeadlessProcess slave;
    Serve(slave,
          DeviceWithRows(R"({"address": 40, "type": "f32", "value": 0}, {"address": 42, "type": "f32", )"
                         R"("order": "CDAB", "value": 0})"),
          {QStringLiteral("--save-on-exit"), slave.PathOf("saved.json")});
    if (HasFatalFailure())
        return;
    {
        ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
        ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
        // The master lays the words out itself: modbus_set_float_abcd of
        // libmodbus 3.1.6 swaps the bytes of each word. 230.5 is 0x43668000,
        // -0.25 0xBE800000.
        const uint32_t first = FloatBits(230.5f);
        const uint32_t second = FloatBits(-0.25f);
        ASSERT_EQ(first, 0x43668000u);
        ASSERT_TRUE(
            master
                .WriteRegisters(40, {uint16_t(first >> 16), uint16_t(first), uint16_t(second), uint16_t(second >> 16)})
                .Ok());
    }
    ASSERT_TRUE(slave.EndWith(SIGTERM)) << slave.Stderr().toStdString();

    QFile saved(slave.PathOf("saved.json"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << "no save";
    const QByteArray text = saved.readAll();
    const QJsonArray rows =
        QJsonDocument::fromJson(text).object()["devices"].toArray()[0].toObject()["holdingRegisters"].toArray();
    ASSERT_EQ(rows.size(), 2) << text.toStdString();
    EXPECT_EQ(rows[0].toObject()["type"].toString(), QStringLiteral("f32"));
    EXPECT_EQ(rows[0].toObject()["value"].toDouble(), 230.5) << text.toStdString();
    EXPECT_EQ(rows[1].toObject()["order"].toString(), QStringLiteral("CDAB"));
    EXPECT_EQ(rows[1].toObject()["value"].toDouble(), -0.25) << text.toStdString();
    EXPECT_TRUE(text.contains(R"({"address": 40, "type": "f32", "order": "ABCD", "value": 230.5})"))
        << text.toStdString();

    HeadlessProcess again;
    Serve(again, text);
    if (HasFatalFailure())
        return;
    ModbusMaster master(again.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    const MasterResult read = master.ReadHolding(40, 4);
    ASSERT_TRUE(read.Ok()) << ::testing::PrintToString(read);
    EXPECT_EQ(modbus_get_float_abcd(read.Values.data()), 230.5f);
    EXPECT_EQ(modbus_get_float_cdab(read.Values.data() + 2), -0.25f);
}

}  // namespace
