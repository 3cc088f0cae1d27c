// Every change of a device's cells, whoever makes it, is one store of the
// device reported once as a value: the table, the first address, the count
// and the origin. A table of the origins, each with the changes it gives;
// then the stores that are refused, which change nothing and report nothing.
#include "registers/CsvImport.h"
#include "slave/ControlChannel.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Table = TSlaveDevice::Table;

// The expected side of a comparison: what a CellChange carries except its device, which Watch
// checks on its own. That leaves four plain values, so a case can write its changes as bare
// braces.
struct Change {
    // 0 is coils, 1 discrete inputs, 2 holding registers and 3 input registers, as the cases below
    // pair them.
    int Table;
    int First;
    // Cells, not values: one float counts as 2.
    int Count;
    ChangeOrigin Origin;
    bool operator==(const Change& other) const
    {
        return Table == other.Table && First == other.First && Count == other.Count && Origin == other.Origin;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Change.
// Without it a failed comparison prints raw bytes.
void PrintTo(const Change& change, std::ostream* out)
{
    *out << "{table " << change.Table << ", from " << change.First << ", " << change.Count << " cells, origin "
         << int(change.Origin) << "}";
}

ValueFormat F32()
{
    ValueFormat format;
    format.Type = ValueType::F32;
    return format;
}

// Device 1 of a bus, a control channel on the bus, and what the device
// reported. Holding register 30 is listed as a float over 30 and 31.
class WritePath : public ::testing::Test {
public:
    // Watch comes last, so nothing the setup itself does to the device lands in Seen.
    WritePath()
    {
        Rows(TSlaveDevice::HoldingRegisters).AppendImported(QStringLiteral("30"), QStringLiteral("1.5"), F32());
        Device().SetProtocolOptions(Options());
        Control.Answer = [this](uint64_t, const QByteArray& line) { Answers.push_back(line); };
        Watch(Device());
    }

    static ProtocolOptions Options()
    {
        ProtocolOptions options;
        options.MoreFunctions = true;
        options.Broadcast = true;
        return options;
    }

    // The lambda keeps a reference to the device, and several devices may report into the same
    // Seen. The pointer check ties each report to the device that was watched.
    void Watch(TSlaveDevice& device)
    {
        QObject::connect(&device, &TSlaveDevice::CellsChanged, [this, &device](const CellChange& change) {
            EXPECT_EQ(change.Device, &device);
            Seen.push_back({change.Table, change.First, change.Count, change.Origin});
        });
    }

    TSlaveDevice& Device() { return Bus.Device(0); }
    RegisterRowTable& Rows(Table table) { return Device().RowTable(table); }
    // Takes the frame in hex without its checksum, which WithCrc adds, and hands it to the bus as
    // if it had arrived on the line.
    void Master(const char* hex)
    {
        const QByteArray frame = WithCrc(hex);
        Bus.ProcessRequest(Raw(frame), uint32_t(frame.size()));
    }

    // Declared before Control, which is constructed from it; members are initialised in this
    // order.
    TSlaveBus Bus;
    TControlChannel Control{Bus};
    std::vector<QByteArray> Answers;
    std::vector<Change> Seen;
};

// Make gets the fixture as a parameter because the table's lambdas capture nothing. They reach it
// through a WritePath reference, which is why the fixture's members are public: protected ones
// would not be accessible that way.
struct OriginCase {
    const char* Name;
    std::function<void(WritePath&)> Make;
    std::vector<Change> Changes;
};

// The cases run in order on one device and its cells are not reset between them. The two checks at
// the end rely on no later case writing over holding register 64 or coil 17.
TEST_F(WritePath, EachOriginGivesOneChangeWithItsSpan)
{
    const OriginCase cases[] = {
        {"master 06", [](WritePath& t) { t.Master("01 06 00 0A 00 07"); }, {{2, 10, 1, ChangeOrigin::Master}}},
        {"master 16 of three",
         [](WritePath& t) { t.Master("01 10 00 0A 00 03 06 00 01 00 02 00 03"); },
         {{2, 10, 3, ChangeOrigin::Master}}},
        {"master 05", [](WritePath& t) { t.Master("01 05 00 03 FF 00"); }, {{0, 3, 1, ChangeOrigin::Master}}},
        {"master 15 of ten coils",
         [](WritePath& t) { t.Master("01 0F 00 08 00 0A 02 FF 03"); },
         {{0, 8, 10, ChangeOrigin::Master}}},
        {"master 22", [](WritePath& t) { t.Master("01 16 00 0A 00 F2 00 25"); }, {{2, 10, 1, ChangeOrigin::Master}}},
        {"master 23: the write, not the read",
         [](WritePath& t) { t.Master("01 17 00 00 00 04 00 14 00 02 04 00 01 00 02"); },
         {{2, 20, 2, ChangeOrigin::Master}}},
        {"broadcast 16",
         [](WritePath& t) { t.Master("00 10 00 40 00 02 04 00 01 00 02"); },
         {{2, 64, 2, ChangeOrigin::Broadcast}}},
        {"a read changes nothing", [](WritePath& t) { t.Master("01 03 00 00 00 7D"); }, {}},
        {"control set of three",
         [](WritePath& t) {
             t.Control.Handle(1, R"({"cmd": "set", "device": 1, "table": "coils", "address": 5, "values": [1, 0, 1]})");
         },
         {{0, 5, 3, ChangeOrigin::Control}}},
        {"control set of a float",
         [](WritePath& t) {
             // One value, but an f32 fills registers 30 and 31, so the change counts 2.
             t.Control.Handle(
                 1,
                 R"({"cmd": "set", "device": 1, "table": "holdingRegisters", "address": 30, "type": "f32", "values": [2.5]})");
         },
         {{2, 30, 2, ChangeOrigin::Control}}},
        {"operator's edit",
         [](WritePath& t) { t.Rows(TSlaveDevice::InputRegisters).SetFromText("7", "9"); },
         {{3, 7, 1, ChangeOrigin::Operator}}},
        {"operator's edit of the float row",
         [](WritePath& t) { t.Rows(TSlaveDevice::HoldingRegisters).SetFromText("0x1E", "4.25"); },
         {{2, 30, 2, ChangeOrigin::Operator}}},
        {"CSV import of two rows",
         [](WritePath& t) {
             // 0x0200 is 512. The two rows are stored one by one, hence two changes in file order.
             ImportCsvBytes("address,value\r\n100,1\r\n0x0200,2\r\n", &t.Rows(TSlaveDevice::DiscreteInputs));
         },
         {{1, 100, 1, ChangeOrigin::Import}, {1, 512, 1, ChangeOrigin::Import}}},
    };
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Seen.clear();
        Answers.clear();
        c.Make(*this);
        // Compares order and number too, so a store reported twice fails, and the read case must
        // leave the list empty.
        EXPECT_EQ(Seen, c.Changes);
        for (const QByteArray& answer : Answers)
            EXPECT_EQ(answer, R"({"ok":true})");
    }
    EXPECT_EQ(Device().Bank().HoldingRegs[64], 1) << "the broadcast was stored";
    // The request starts at coil 8 with data FF 03: FF sets coils 8 to 15, and the low two bits of
    // 03 set 16 and 17.
    EXPECT_EQ(Device().Bank().Coils[17], 1) << "the last of the ten coils";
}

// A device file's load: each row's registers, then each run of cells no row
// covers, into a new device.
TEST_F(WritePath, ALoadGivesAChangeForEachRowAndRun)
{
    DeviceDescription description;
    description.DeviceAddress = 5;
    // The float row brings its two register words along, so it is reported as 2 cells from 20.
    description.Rows[2] = {{10, 7}, {20, 0, F32(), {0x4366, 0x8000}}};
    description.Cells[2] = {{100, {1, 2, 3}}};
    // Filled in last here but expected first: the load goes by table number, and within a table
    // rows come before runs.
    description.Rows[0] = {{3, 1}};
    TSlaveDevice device;
    // Connected before FillDevice, or the load's reports would be missed.
    Watch(device);
    FillDevice(device, description);
    EXPECT_EQ(Seen, (std::vector<Change>{{0, 3, 1, ChangeOrigin::Load},
                                         {2, 10, 1, ChangeOrigin::Load},
                                         {2, 20, 2, ChangeOrigin::Load},
                                         {2, 100, 3, ChangeOrigin::Load}}));
    EXPECT_EQ(device.Bank().HoldingRegs[102], 3);
}

// Whatever refuses a change, the cells stay as they were and nobody hears
// of it.
TEST_F(WritePath, ARefusedStoreChangesNothingAndReportsNothing)
{
    const uint16_t two[2] = {1, 2};
    const std::function<void(WritePath&)> refused[] = {
        [&two](WritePath& t) {
            // Two cells from 65535 would run past the last address.
            EXPECT_FALSE(t.Device().Store(TSlaveDevice::HoldingRegisters, 65535, two, 2, ChangeOrigin::Control));
        },
        [&two](WritePath& t) { EXPECT_FALSE(t.Device().Store(TSlaveDevice::Coils, 0, two, 0, ChangeOrigin::Control)); },
        [](WritePath& t) {
            t.Control.Handle(
                1, R"({"cmd": "set", "device": 1, "table": "holdingRegisters", "address": 65535, "values": [1, 2]})");
        },
        [](WritePath& t) {
            // 70000 does not fit in 16 bits. The valid 1 before it must not be stored either: a
            // set is taken whole or not at all.
            t.Control.Handle(
                1, R"({"cmd": "set", "device": 1, "table": "holdingRegisters", "address": 0, "values": [1, 70000]})");
        },
        [](WritePath& t) {
            EXPECT_THROW(t.Rows(TSlaveDevice::HoldingRegisters).SetFromText("30", "no float"), ETypedValue);
        },
        [](WritePath& t) { EXPECT_THROW(t.Rows(TSlaveDevice::HoldingRegisters).SetFromText("70000", "1"), Exception); },
        [](WritePath& t) {
            // The address check refuses an address no imported row lists.
            t.Device().SetAddressCheck(true);
            // 0x1F is 31, so the request covers 31 and 32, and no row covers 32.
            t.Master("01 10 00 1F 00 02 04 00 01 00 02");
            // Off again, so that the short frame that follows is not refused for its unlisted
            // address 0 instead of its length.
            t.Device().SetAddressCheck(false);
        },
        [](WritePath& t) { t.Master("01 06 00 00 00"); },  // short: exception 03
    };
    // A copy, not a reference, since the bank itself is what the refused stores might alter.
    const RegisterBank before = Device().Bank();
    int index = 0;
    for (const auto& make : refused) {
        SCOPED_TRACE(index++);
        make(*this);
        // Seen is not cleared between cases, so a stray report fails its own case and those after
        // it; the first trace number names the culprit, counted from 0.
        EXPECT_TRUE(Seen.empty());
    }
    for (const QByteArray& answer : Answers)
        EXPECT_TRUE(answer.contains(R"("ok":false)")) << answer.constData();
    const RegisterBank& after = Device().Bank();
    // Whole tables are compared, so a write that strayed to another address or table shows as
    // well.
    for (int table = 0; table < 4; ++table) {
        EXPECT_TRUE(std::equal(TableCells(before, table), TableCells(before, table) + TableSize, TableCells(after, table)))
            << "table " << table;
    }
}

}  // namespace
