// The samples in examples/ load as the README says: the register lists
// import, and the device file is a device.
#include "registers/CsvImport.h"
#include "registers/DeviceFile.h"
#include "slave/SlaveDevice.h"
#include "support/TableFixture.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(Examples, EachSampleListImportsIntoItsTable)
{
    using Row = std::pair<const char*, const char*>;
    struct Case {
        const char* File;
        bool Bits;
        std::vector<Row> Rows;  // keys as the import writes them, the cells' values in decimal
        std::vector<std::pair<uint16_t, uint16_t>> Cells;
    };
    const Case cases[] = {
        {"coils.csv", true, {{"0x0000", "1"}, {"0x0001", "0"}, {"0x0002", "1"}, {"0x0010", "1"}}, {{0, 1}, {16, 1}}},
        {"discrete_inputs.csv", true, {{"0x0000", "0"}, {"0x0001", "1"}, {"0x0008", "1"}}, {{1, 1}, {8, 1}}},
        {"holding_registers.csv",
         false,
         {{"0x0000", "100"}, {"0x0001", "255"}, {"0x0002", "65535"}, {"0x000A", "1234"}, {"0x0020", "65535"}},
         {{0, 100}, {1, 255}, {10, 1234}, {32, 65535}}},
        {"input_registers.csv", false, {{"0x0000", "250"}, {"0x0001", "8000"}, {"0x0002", "42"}}, {{1, 8000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        TableFixture t(c.Bits);
        ASSERT_NO_THROW(ImportCsvFile(QStringLiteral(EXAMPLES_DIR "/") + QString::fromLatin1(c.File), &t.Table));
        ASSERT_EQ(t.Rows.RowCount(), int(c.Rows.size()));
        EXPECT_EQ(t.Count, int(c.Rows.size()));
        for (size_t i = 0; i < c.Rows.size(); ++i) {
            EXPECT_EQ(t.Key(int(i) + 1), Q(c.Rows[i].first));
            EXPECT_EQ(t.Value(int(i) + 1), Q(c.Rows[i].second));
        }
        for (const auto& [address, value] : c.Cells)
            EXPECT_EQ(t.Cells[address], value) << address;
    }
}

// The meter sample gives its holding registers types and word orders: a
// voltage and a current as floats with their words swapped (230.5 is
// 43 66 80 00, -1.5 BF C0 00 00), an energy counter (123456 is 00 01 E2 40)
// and a serial number.
TEST(Examples, TheMeterSampleGivesEachRowItsForm)
{
    TableFixture t(false);
    ASSERT_NO_THROW(ImportCsvFile(QStringLiteral(EXAMPLES_DIR "/meter_registers.csv"), &t.Table));
    ASSERT_EQ(t.Rows.RowCount(), 5);
    const char* const tags[] = {"f32 CDAB", "f32 CDAB", "u32 CDAB", "text 5 space", ""};
    const char* const values[] = {"230.5", "-1.5", "123456", "SN-00042", "1"};
    for (int position = 1; position <= 5; ++position) {
        EXPECT_EQ(t.Rows.Tag(position), Q(tags[position - 1])) << position;
        EXPECT_EQ(t.Value(position), Q(values[position - 1])) << position;
    }
    const std::vector<uint16_t> registers = {0x8000, 0x4366, 0x0000, 0xBFC0, 0xE240, 0x0001};
    EXPECT_EQ(std::vector<uint16_t>(t.Cells.get(), t.Cells.get() + 6), registers);
    EXPECT_EQ(std::vector<uint16_t>(t.Cells.get() + 16, t.Cells.get() + 21),
              (std::vector<uint16_t>{0x534E, 0x2D30, 0x3030, 0x3432, 0x2020}));
    EXPECT_TRUE(t.Table.IsListed(20)) << "the serial number covers 16 to 20";
    EXPECT_FALSE(t.Table.IsListed(21));
}

// The device the README's example for automated tests serves: device 17 in
// bus mode, holding registers 0 to 3 holding 100 to 400 and register 10 1234.
TEST(Examples, TheSampleDeviceIsTheOneTheReadmeDescribes)
{
    BusDescription bus;
    ASSERT_NO_THROW(bus = ReadDeviceFile(QStringLiteral(EXAMPLES_DIR "/device.json")));
    EXPECT_TRUE(bus.BusMode);
    ASSERT_EQ(bus.Devices.size(), 1u);
    const DeviceDescription& device = bus.Devices[0];
    EXPECT_EQ(device.DeviceAddress, 17);
    EXPECT_FALSE(device.AddressCheck);
    EXPECT_FALSE(device.Faults.AnyOn());
    EXPECT_EQ(device.Rows[TSlaveDevice::HoldingRegisters],
              (std::vector<DeviceRow>{{0, 100}, {1, 200}, {2, 300}, {3, 400}, {10, 1234}}));
    EXPECT_EQ(device.Rows[TSlaveDevice::Coils], (std::vector<DeviceRow>{{0, 1}, {1, 0}, {2, 1}}));
    EXPECT_EQ(device.Rows[TSlaveDevice::DiscreteInputs], (std::vector<DeviceRow>{{0, 1}, {1, 1}}));
    EXPECT_EQ(device.Rows[TSlaveDevice::InputRegisters], (std::vector<DeviceRow>{{0, 250}, {1, 8000}}));
}

}  // namespace
