// Several devices on one line: the headless program serves a device file of
// three devices on the slave end of a socat pair, a libmodbus master on the
// other end talks to each, in both receptions.
#include "HeadlessProcess.h"
#include "ModbusMaster.h"
#include "SlaveProcess.h"
#include "registers/DeviceFile.h"
#include "support/QtPrinters.h"
#include "support/WaitUntil.h"

#include <QFile>
#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace {

using Values = std::vector<uint16_t>;

// One device of the file: rows for holding registers 0 to 2, coils 0 and 1
// and input register 0, and whatever else `extra` says (raw JSON keys).
struct Device {
    const char* Name;
    int Address;
    Values Holding;  // 0 to 2
    Values Coils;    // 0 and 1
    uint16_t Input;  // input register 0
    QByteArray Extra;
};

QByteArray Rows(const Values& values)
{
    QByteArray text;
    for (size_t i = 0; i < values.size(); ++i)
        text += QByteArray(i ? ", " : "") + "{\"address\": " + QByteArray::number(int(i)) +
                ", \"value\": " + QByteArray::number(values[i]) + "}";
    return "[" + text + "]";
}

QByteArray FileOf(const std::vector<Device>& devices, bool busMode = false)
{
    QByteArray text = R"({"format": "varnel-device", "version": 2, "busMode": )" +
                      QByteArray(busMode ? "true" : "false") + R"(, "devices": [)";
    for (size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        text += QByteArray(i ? ",\n  " : "\n  ") + "{\"name\": \"" + d.Name +
                "\", \"deviceAddress\": " + QByteArray::number(d.Address) +
                ", \"holdingRegisters\": " + Rows(d.Holding) + ", \"coils\": " + Rows(d.Coils) +
                ", \"inputRegisters\": " + Rows({d.Input}) + (d.Extra.isEmpty() ? "" : ", " + d.Extra) + "}";
    }
    return text + "\n]}\n";
}

// Three meters with tables of their own: the first and the last take
// broadcasts, the last answers at 31 and 32 too.
std::vector<Device> Meters()
{
    return {
        {"meter A", 3, {301, 302, 303}, {1, 0}, 3000, R"("broadcast": true)"},
        {"meter B", 17, {1701, 1702, 1703}, {0, 1}, 17000, {}},
        {"meter C", 30, {3001, 3002, 3003}, {1, 1}, 30000, R"("broadcast": true, "moreAddresses": "31-32")"},
    };
}

class HeadlessDevices : public ::testing::TestWithParam<ReceptionMode> {
protected:
    QString ModeOption() const
    {
        return GetParam() == ReceptionMode::Bus ? QStringLiteral("--bus-mode") : QStringLiteral("--polled");
    }

    // Serves the file with the options and waits for the ready line.
    static void Serve(HeadlessProcess& slave, const QByteArray& file, const QStringList& options)
    {
        ASSERT_TRUE(slave.ServeDevice(file, options)) << slave.Failure.toStdString();
    }

    // Reads the device at `address` and compares with what the device holds.
    static void ExpectTables(ModbusMaster& master, int address, const Device& device)
    {
        SCOPED_TRACE(::testing::Message() << "device " << address);
        master.SetSlave(address);
        const MasterResult holding = master.ReadHolding(0, 3);
        ASSERT_TRUE(holding.Ok()) << ::testing::PrintToString(holding);
        EXPECT_EQ(holding.Values, device.Holding);
        EXPECT_EQ(master.ReadCoils(0, 2).Values, device.Coils);
        EXPECT_EQ(master.ReadInputRegisters(0, 1).Values, Values{device.Input});
    }
};

// Each device answers at its own address, and at its added ones, with its
// own tables; an address no device answers gets no reply.
TEST_P(HeadlessDevices, EachDeviceAnswersWithItsOwnTables)
{
    HeadlessProcess slave;
    const std::vector<Device> meters = Meters();
    Serve(slave, FileOf(meters), {ModeOption()});
    if (HasFatalFailure())
        return;
    EXPECT_EQ(
        QString::fromUtf8(slave.Stderr()).trimmed(),
        QStringLiteral("listening on %1, 115200 8N1, devices 3, 17, 30%2")
            .arg(slave.Pair.SlavePath(), GetParam() == ReceptionMode::Bus ? QStringLiteral(", bus mode") : QString()));

    ModbusMaster master(slave.Pair.MasterPath(), 1, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    struct Case {
        int Address;
        const Device& Expected;
    };
    const Case cases[] = {{3, meters[0]}, {17, meters[1]}, {30, meters[2]}, {31, meters[2]}};
    for (const Case& c : cases)
        ExpectTables(master, c.Address, c.Expected);

    master.SetResponseTimeout(300);
    for (const int nobody : {1, 33}) {
        master.SetSlave(nobody);
        EXPECT_EQ(master.ReadHolding(0, 1).Errno, ETIMEDOUT) << "device " << nobody;
    }
    EXPECT_TRUE(slave.Running());
}

// A write changes the tables of the device it is for, also through an
// added address, and no other device's.
TEST_P(HeadlessDevices, AWriteChangesOnlyTheDeviceItIsFor)
{
    HeadlessProcess slave;
    std::vector<Device> meters = Meters();
    Serve(slave, FileOf(meters), {ModeOption()});
    if (HasFatalFailure())
        return;
    ModbusMaster master(slave.Pair.MasterPath(), 1, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    struct Case {
        const char* Name;
        int Address;
        size_t Device;   // the one whose registers change
        Values Written;  // from register 0
    };
    const Case cases[] = {
        {"06 to device 17", 17, 1, {4242}},
        {"16 to device 30 at its added address 32", 32, 2, {7, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        master.SetSlave(c.Address);
        const MasterResult written =
            c.Written.size() == 1 ? master.WriteRegister(0, c.Written[0]) : master.WriteRegisters(0, c.Written);
        ASSERT_TRUE(written.Ok()) << ::testing::PrintToString(written);
        std::copy(c.Written.begin(), c.Written.end(), meters[c.Device].Holding.begin());
        for (const Device& device : meters)
            ExpectTables(master, device.Address, device);
    }
}

// A broadcast write is carried out by the devices that take broadcasts and
// by no other; none answers it (the monitor shows no reply).
TEST_P(HeadlessDevices, ABroadcastWriteReachesOnlyTheDevicesThatTakeBroadcasts)
{
    HeadlessProcess slave;
    std::vector<Device> meters = Meters();
    Serve(slave, FileOf(meters), {ModeOption(), QStringLiteral("--monitor")});
    if (HasFatalFailure())
        return;
    ModbusMaster master(slave.Pair.MasterPath(), MODBUS_BROADCAST_ADDRESS, 300);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    // Whether libmodbus waits its response timeout after a broadcast depends
    // on its version; the monitor tells whether a reply went out.
    const MasterResult broadcast = master.WriteRegister(2, 999);
    EXPECT_TRUE(broadcast.Ok() || broadcast.Errno == ETIMEDOUT) << ::testing::PrintToString(broadcast);
    meters[0].Holding[2] = 999;
    meters[2].Holding[2] = 999;
    master.SetResponseTimeout(2000);
    for (const Device& device : meters)
        ExpectTables(master, device.Address, device);

    // The broadcast, then three reads of each device and their replies.
    const int lines = 1 + 3 * 3 * 2;
    ASSERT_TRUE(WaitUntil([&] { return slave.StdoutLines().size() >= lines; }, 5000)) << slave.Stdout().toStdString();
    const QStringList monitor = slave.StdoutLines();
    EXPECT_EQ(monitor.size(), lines) << slave.Stdout().toStdString();
    const QString first = monitor.front();
    EXPECT_TRUE(first.contains(QStringLiteral("\tRX\t00 06 00 02 03 E7 ")) &&
                first.endsWith(QStringLiteral(": broadcast, carried out")))
        << first.toStdString();
    EXPECT_TRUE(monitor[1].contains(QStringLiteral("\tRX\t03 03 "))) << monitor[1].toStdString();
}

// Reads registers 0 to 2 of each device in turn, with a 500 ms timeout:
// each pair is a device address and the error its read ends with, 0 for
// device 3's registers (the faulty devices' tables are left aside).
void ReadInTurn(HeadlessProcess& slave, std::initializer_list<std::pair<int, int>> reads)
{
    ModbusMaster master(slave.Pair.MasterPath(), 1, 500);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    for (const auto& [address, error] : reads) {
        SCOPED_TRACE(::testing::Message() << "device " << address);
        master.SetSlave(address);
        const MasterResult read = master.ReadHolding(0, 3);
        if (error == 0) {
            ASSERT_TRUE(read.Ok()) << ::testing::PrintToString(read);
            EXPECT_EQ(read.Values, Meters()[0].Holding);
        } else {
            EXPECT_EQ(read.Errno, error) << ::testing::PrintToString(read);
        }
    }
}

// A device that commits faults on purpose leaves the others answering as
// they do: the one before and after it on the line answers every time.
TEST_P(HeadlessDevices, AFaultyDeviceLeavesTheOthersAnswering)
{
    std::vector<Device> meters = Meters();
    meters[1].Extra = R"("faults": {"noReply": {"on": true}})";
    meters[2].Extra += R"(, "faults": {"exception": {"on": true, "code": 4}})";
    HeadlessProcess slave;
    Serve(slave, FileOf(meters), {ModeOption()});
    if (HasFatalFailure())
        return;
    ReadInTurn(slave, {{3, 0}, {17, ETIMEDOUT}, {3, 0}, {30, EMBXSFAIL}, {31, EMBXSFAIL}, {3, 0}});
    EXPECT_TRUE(slave.Running());
}

// A device that answers late holds up none of the others: the master gives
// up on it and the next device answers at once, long before the late reply.
TEST_P(HeadlessDevices, ALateDeviceHoldsUpNoOther)
{
    std::vector<Device> meters = Meters();
    meters[1].Extra = R"("faults": {"delay": {"on": true, "ms": 1500}})";
    HeadlessProcess slave;
    Serve(slave, FileOf(meters), {ModeOption()});
    if (HasFatalFailure())
        return;
    ReadInTurn(slave, {{3, 0}, {17, ETIMEDOUT}, {3, 0}, {3, 0}});
}

// --save-on-exit keeps what a master wrote where no row lists it, on each
// device, and the reception the run had; a run from the saved file serves it
// all again, in that reception.
TEST_P(HeadlessDevices, ARunFromTheSavedFileServesTheMastersWrites)
{
    const bool bus = GetParam() == ReceptionMode::Bus;
    HeadlessProcess first;
    // The file asks for the other reception; the option is taken over it.
    Serve(first, FileOf(Meters(), !bus), {ModeOption(), QStringLiteral("--save-on-exit"), first.PathOf("saved.json")});
    if (HasFatalFailure())
        return;
    {
        ModbusMaster master(first.Pair.MasterPath(), 17, 2000);
        ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
        ASSERT_TRUE(master.WriteRegister(500, 5005).Ok());
        master.SetSlave(31);  // device 30
        ASSERT_TRUE(master.WriteCoil(700, true).Ok());
    }
    ASSERT_TRUE(first.EndWith(SIGTERM)) << first.Stderr().toStdString();
    BusDescription saved;
    ASSERT_NO_THROW(saved = ReadDeviceFile(first.PathOf("saved.json")));
    ASSERT_EQ(saved.Devices.size(), 3u);
    EXPECT_EQ(saved.Devices[0].Name, QStringLiteral("meter A"));
    EXPECT_EQ(saved.Devices[2].MoreAddressesText, QStringLiteral("31-32"));

    QFile savedFile(first.PathOf("saved.json"));
    ASSERT_TRUE(savedFile.open(QIODevice::ReadOnly));
    HeadlessProcess second;
    Serve(second, savedFile.readAll(), {});
    if (HasFatalFailure())
        return;
    EXPECT_EQ(second.Stderr().trimmed().endsWith(", bus mode"), bus) << second.Stderr().toStdString();
    ModbusMaster master(second.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    struct Case {
        int Address;
        bool Coil;
        int Cell;
        uint16_t Expected;
    };
    const Case cases[] = {{17, false, 500, 5005}, {30, true, 700, 1}, {3, false, 500, 0}, {3, true, 700, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "device " << c.Address << (c.Coil ? ", coil " : ", register ") << c.Cell);
        master.SetSlave(c.Address);
        const MasterResult read = c.Coil ? master.ReadCoils(c.Cell, 1) : master.ReadHolding(c.Cell, 1);
        ASSERT_TRUE(read.Ok()) << ::testing::PrintToString(read);
        EXPECT_EQ(read.Values, Values{c.Expected});
    }
}

// The value of a cell of the full bus below: never 0, its own in each
// device, table and address.
uint16_t FullCell(int device, int table, int address)
{
    return table < 2 ? 1 : uint16_t(1 + (address * 13 + device * 101 + table) % 65535);
}

// Seven devices whose every cell holds a value, a run of cells a table,
// two of the holding registers written by a master: the save on exit loads
// again, the run from it serves the same cells, and its own save is the
// same file.
TEST(HeadlessFullBus, ASaveOfSevenFullDevicesLoadsAgainAndServesTheSameCells)
{
    constexpr int Devices = 7;
    QByteArray file = R"({"format": "varnel-device", "version": 3, "devices": [)";
    for (int d = 1; d <= Devices; ++d) {
        file += QByteArray(d > 1 ? ",\n" : "\n") + "{\"deviceAddress\": " + QByteArray::number(d) + ", \"cells\": {";
        for (int table = 0; table < 4; ++table) {
            QByteArray run;
            for (int address = 0; address < 65536; ++address)
                run += table < 2 ? QByteArray("1")
                                 : QByteArray::number(FullCell(d, table, address), 16).rightJustified(4, '0');
            file += QByteArray(table ? ", " : "") + "\"" + DeviceListName(table).toLatin1() +
                    "\": [{\"address\": 0, \"" + (table < 2 ? "bits" : "hex") + "\": \"" + run + "\"}]";
        }
        file += "}}";
    }
    file += "\n]}\n";

    HeadlessProcess first;
    ASSERT_TRUE(first.ServeDevice(file, {QStringLiteral("--save-on-exit"), first.PathOf("saved.json")}))
        << first.Failure.toStdString();
    {
        ModbusMaster master(first.Pair.MasterPath(), 3, 2000);
        ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
        ASSERT_TRUE(master.WriteRegister(40000, 0).Ok()) << "a gap in the run";
        ASSERT_TRUE(master.WriteRegister(40001, 0xBEEF).Ok());
    }
    ASSERT_TRUE(first.EndWith(SIGTERM)) << first.Stderr().toStdString();
    QFile savedFile(first.PathOf("saved.json"));
    ASSERT_TRUE(savedFile.open(QIODevice::ReadOnly));
    const QByteArray saved = savedFile.readAll();
    // 7 x (2 x 65536 bits + 2 x 65536 x 4 digits) and the keys.
    EXPECT_LT(saved.size(), Devices * 660000) << "a cell one object a line would be 80 MB";

    HeadlessProcess second;
    ASSERT_TRUE(second.ServeDevice(saved, {QStringLiteral("--save-on-exit"), second.PathOf("again.json")}))
        << second.Failure.toStdString();
    {
        ModbusMaster master(second.Pair.MasterPath(), 1, 2000);
        ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
        struct Case {
            int Device;
            int Address;
        };
        for (const Case& c : {Case{1, 0}, Case{3, 39999}, Case{5, 65535}, Case{7, 12345}}) {
            SCOPED_TRACE(::testing::Message() << "device " << c.Device << ", address " << c.Address);
            master.SetSlave(c.Device);
            const MasterResult holding = master.ReadHolding(c.Address, 1);
            ASSERT_TRUE(holding.Ok()) << ::testing::PrintToString(holding);
            EXPECT_EQ(holding.Values, Values{FullCell(c.Device, 2, c.Address)});
            const MasterResult input = master.ReadInputRegisters(c.Address, 1);
            ASSERT_TRUE(input.Ok()) << ::testing::PrintToString(input);
            EXPECT_EQ(input.Values, Values{FullCell(c.Device, 3, c.Address)});
            const MasterResult coil = master.ReadCoils(c.Address, 1);
            ASSERT_TRUE(coil.Ok()) << ::testing::PrintToString(coil);
            EXPECT_EQ(coil.Values, Values{1});
            const MasterResult discrete = master.ReadDiscreteInputs(c.Address, 1);
            ASSERT_TRUE(discrete.Ok()) << ::testing::PrintToString(discrete);
            EXPECT_EQ(discrete.Values, Values{1});
        }
        master.SetSlave(3);
        const MasterResult written = master.ReadHolding(40000, 2);
        ASSERT_TRUE(written.Ok()) << ::testing::PrintToString(written);
        EXPECT_EQ(written.Values, (Values{0, 0xBEEF}));
    }
    ASSERT_TRUE(second.EndWith(SIGTERM)) << second.Stderr().toStdString();
    QFile againFile(second.PathOf("again.json"));
    ASSERT_TRUE(againFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(againFile.readAll() == saved) << "the run from the save saves the same file";
}

INSTANTIATE_TEST_SUITE_P(Polled, HeadlessDevices, ::testing::Values(ReceptionMode::Polled));
INSTANTIATE_TEST_SUITE_P(Bus, HeadlessDevices, ::testing::Values(ReceptionMode::Bus));

}  // namespace
