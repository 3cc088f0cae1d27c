// The built program run headless, as a test bench or a CI job runs it: no
// display, a device file, the slave end of a socat pair, a libmodbus master
// on the other end.
#include "HeadlessProcess.h"
#include "ModbusMaster.h"
#include "SlaveProcess.h"
#include "registers/DeviceFile.h"
#include "slave/SlaveDevice.h"
#include "support/FrameHelpers.h"
#include "support/QtPrinters.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <modbus.h>

#include <csignal>
#include <functional>

#include <sys/stat.h>
#include <sys/types.h>

namespace {

using Values = std::vector<uint16_t>;

// A device in all four lists, at the edges of the tables too, in a file of
// version 1: one device, its keys at the top.
const QByteArray TestDevice = R"({
  "format": "varnel-device", "version": 1, "deviceAddress": 17, "busMode": true,
  "coils": [{"address": 0, "value": 1}, {"address": 1, "value": 0}, {"address": 2, "value": 1},
            {"address": 65535, "value": 1}],
  "discreteInputs": [{"address": 5, "value": 1}, {"address": 6, "value": 1}],
  "holdingRegisters": [{"address": 0, "value": 100}, {"address": 1, "value": 65535}, {"address": 10, "value": 1234}],
  "inputRegisters": [{"address": 65534, "value": 250}, {"address": 65535, "value": 8000}]
})";

// The parameter is the reception under test; the two instantiations below run the same body once
// for each.
class HeadlessSlave : public ::testing::TestWithParam<ReceptionMode> {};

// Served as the file says, in either reception: the device file asks for bus
// mode, and --polled is taken over it. The master runs at 19200 bit/s, even
// parity, as the program's line is set.
TEST_P(HeadlessSlave, ServesTheDeviceFileToALibmodbusMaster)
{
    const bool bus = GetParam() == ReceptionMode::Bus;
    HeadlessProcess slave;
    ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
    ASSERT_TRUE(slave.WriteFile("device.json", TestDevice));
    QStringList arguments = {QStringLiteral("--headless"), QStringLiteral("--device"), slave.PathOf("device.json"),
                             QStringLiteral("--port"),     slave.Pair.SlavePath(),     QStringLiteral("--baud=19200"),
                             QStringLiteral("--parity"),   QStringLiteral("even")};
    if (!bus)
        arguments << QStringLiteral("--polled");
    slave.Run(arguments);
    ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
    EXPECT_EQ(QString::fromUtf8(slave.Stderr()).trimmed(),
              QStringLiteral("listening on %1, 19200 8E1, device 17%2")
                  .arg(slave.Pair.SlavePath(), bus ? QStringLiteral(", bus mode") : QString()));

    ModbusMaster master(slave.Pair.MasterPath(), 17, 2000, 19200, 'E');
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    struct Case {
        const char* Name;
        std::function<MasterResult(ModbusMaster&)> Call;
        Values Expected;
    };
    const Case cases[] = {
        {"coils 0 to 3", [](ModbusMaster& m) { return m.ReadCoils(0, 4); }, {1, 0, 1, 0}},
        {"the last coil", [](ModbusMaster& m) { return m.ReadCoils(65535, 1); }, {1}},
        {"discrete inputs 4 to 7", [](ModbusMaster& m) { return m.ReadDiscreteInputs(4, 4); }, {0, 1, 1, 0}},
        {"holding registers 0 to 1", [](ModbusMaster& m) { return m.ReadHolding(0, 2); }, {100, 65535}},
        {"holding registers 9 to 11", [](ModbusMaster& m) { return m.ReadHolding(9, 3); }, {0, 1234, 0}},
        {"the last input registers", [](ModbusMaster& m) { return m.ReadInputRegisters(65533, 3); }, {0, 250, 8000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const MasterResult result = c.Call(master);
        ASSERT_TRUE(result.Ok()) << ::testing::PrintToString(result) << "\n" << slave.Stderr().toStdString();
        EXPECT_EQ(result.Values, c.Expected);
    }
    // Device 1, the address at start, is not this device any more.
    master.SetSlave(1);
    master.SetResponseTimeout(300);
    EXPECT_EQ(master.ReadHolding(0, 1).Errno, ETIMEDOUT);
    EXPECT_TRUE(slave.Running());
}

// Two suites instead of one with two values, so that the test's full name says Polled or Bus and
// not just an index.
INSTANTIATE_TEST_SUITE_P(Polled, HeadlessSlave, ::testing::Values(ReceptionMode::Polled));
INSTANTIATE_TEST_SUITE_P(Bus, HeadlessSlave, ::testing::Values(ReceptionMode::Bus));

// Each request and its reply are on stdout before the next request is sent,
// in the traffic monitor's words, with the time of day.
TEST(Headless, MonitorLinesComeAsTheRequestsCome)
{
    HeadlessProcess slave;
    ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
    ASSERT_TRUE(slave.WriteFile("device.json", TestDevice));
    slave.Run({QStringLiteral("--headless"), QStringLiteral("--monitor"), QStringLiteral("--device"),
               slave.PathOf("device.json"), QStringLiteral("--port"), slave.Pair.SlavePath()});
    ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
    ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    // The ready line goes to stderr, so stdout is still empty before the first request. The line
    // count below relies on starting from 0.
    EXPECT_TRUE(slave.StdoutLines().isEmpty());

    // Twelve characters of time, such as 12:34:56.789, and a tab: the 13 characters that mid(13)
    // cuts off below before the rest is compared.
    const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\t"));
    // A frame on a monitor line: its bytes with the CRC, computed here bit by bit.
    const auto line = [](const char* direction, const char* frame, const char* words) {
        // Builds what follows the time: direction, frame and words, separated by tabs. The frame
        // is given without its CRC, which WithCrc appends.
        return QStringLiteral("%1\t%2\t%3")
            .arg(QLatin1String(direction), QString::fromStdString(Spaced(WithCrc(frame))), QString::fromUtf8(words));
    };
    struct Case {
        std::function<MasterResult(ModbusMaster&)> Call;
        QString Request;
        QString Reply;
    };
    // The values can be checked by hand: 04 D2 is 1234, the value listed for register 10, and 12
    // 34 is 4660. Coils 0 to 2 hold 1, 0, 1 and are packed from the lowest bit up, which gives 05.
    // The reply to function 06 repeats the request, so both lines of that case carry the same
    // bytes.
    const Case cases[] = {
        {[](ModbusMaster& m) { return m.ReadHolding(10, 1); },
         line("RX", "11 03 00 0A 00 01", "device 17, function 03, start 10, quantity 1: answered"),
         line("TX", "11 03 02 04 D2", "device 17, function 03, 2 data bytes")},
        {[](ModbusMaster& m) { return m.WriteRegister(1, 0x1234); },
         line("RX", "11 06 00 01 12 34", "device 17, function 06, address 1, value 4660: answered"),
         line("TX", "11 06 00 01 12 34", "device 17, function 06, address 1, value 4660")},
        {[](ModbusMaster& m) { return m.ReadCoils(0, 3); },
         line("RX", "11 01 00 00 00 03", "device 17, function 01, start 0, quantity 3: answered"),
         line("TX", "11 01 01 05", "device 17, function 01, 1 data bytes")},
    };
    // Grows by two with each case, one line for the request and one for its reply.
    int expectedLines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Request.toStdString());
        ASSERT_TRUE(c.Call(master).Ok());
        expectedLines += 2;
        // The wait must succeed before the next request goes out, so output held back until a
        // buffer fills or the run ends would fail here.
        ASSERT_TRUE(WaitUntil([&] { return slave.StdoutLines().size() >= expectedLines; }, 5000))
            << slave.Stdout().toStdString();
        const QStringList lines = slave.StdoutLines();
        // The wait above is also content with more lines than expected; this check catches a
        // surplus line, and it keeps the two indexes below in range.
        ASSERT_EQ(lines.size(), expectedLines);
        const QString request = lines[expectedLines - 2];
        const QString reply = lines[expectedLines - 1];
        EXPECT_TRUE(stamp.match(request).hasMatch()) << request.toStdString();
        EXPECT_TRUE(stamp.match(reply).hasMatch()) << reply.toStdString();
        EXPECT_EQ(request.mid(13), c.Request);
        EXPECT_EQ(reply.mid(13), c.Reply);
    }
}

// SIGTERM and SIGINT end the run at once with 0, and --save-on-exit holds
// what the master wrote, to listed addresses and to others; the device file
// of version 1 is saved as version 2.
TEST(Headless, ASignalEndsTheRunWithZeroAndTheSavedDeviceHoldsTheMastersWrites)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        HeadlessProcess slave;
        ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
        ASSERT_TRUE(slave.WriteFile("device.json", TestDevice));
        const QString saved = slave.PathOf("saved.json");
        slave.Run({QStringLiteral("--headless"), QStringLiteral("--device"), slave.PathOf("device.json"),
                   QStringLiteral("--port"), slave.Pair.SlavePath(), QStringLiteral("--save-on-exit"), saved});
        ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
        {
            ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
            ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
            ASSERT_TRUE(master.WriteRegister(10, 4321).Ok());
            ASSERT_TRUE(master.WriteRegisters(0, {7, 8}).Ok());
            ASSERT_TRUE(master.WriteCoil(1, true).Ok());
            ASSERT_TRUE(master.WriteRegister(20, 99).Ok());  // listed nowhere
        }
        ASSERT_FALSE(QFile::exists(saved));
        ASSERT_EQ(::kill(pid_t(slave.Program.processId()), signal), 0);
        ASSERT_TRUE(slave.WaitForExit()) << "still running";
        EXPECT_EQ(slave.Program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(slave.Program.exitCode(), 0) << slave.Stderr().toStdString();

        QFile file(saved);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll().contains("\"version\": 3,"));
        BusDescription bus;
        ASSERT_NO_THROW(bus = ReadDeviceFile(saved));
        EXPECT_TRUE(bus.BusMode);
        ASSERT_EQ(bus.Devices.size(), 1u);
        const DeviceDescription& device = bus.Devices.front();
        EXPECT_EQ(device.DeviceAddress, 17);
        EXPECT_EQ(device.Rows[TSlaveDevice::HoldingRegisters], (std::vector<DeviceRow>{{0, 7}, {1, 8}, {10, 4321}}));
        EXPECT_EQ(device.Cells[TSlaveDevice::HoldingRegisters], (std::vector<CellRun>{{20, {99}}}));
        EXPECT_EQ(device.Rows[TSlaveDevice::Coils], (std::vector<DeviceRow>{{0, 1}, {1, 1}, {2, 1}, {65535, 1}}));
        EXPECT_EQ(device.Rows[TSlaveDevice::InputRegisters], (std::vector<DeviceRow>{{65534, 250}, {65535, 8000}}));
        for (const int table : {TSlaveDevice::Coils, TSlaveDevice::DiscreteInputs, TSlaveDevice::InputRegisters})
            EXPECT_TRUE(device.Cells[table].empty()) << DeviceListName(table).toStdString();
    }
}

// Whatever goes wrong ends the run with a message on stderr and a code that
// is not 0: 2 for a command line that is not understood, 1 for the rest.
TEST(Headless, FailuresEndTheRunWithAMessageAndAnExitCode)
{
    struct Case {
        const char* Name;
        std::function<QStringList(HeadlessProcess&)> Arguments;
        bool SignalWhenReady;  // the failure comes at the end of the run
        int ExitCode;
        std::function<QString(HeadlessProcess&)> Message;  // what stderr holds
    };
    const QByteArray malformed = R"({"format": "varnel-device", "version": 1, "coils": [{"address": 0, "value": 3}]})";
    const QByteArray twoDevices =
        R"({"format": "varnel-device", "version": 2, "devices": [{"deviceAddress": 4}, {"deviceAddress": 9}]})";
    const Case cases[] = {
        {"unknown option",
         [](HeadlessProcess&) {
             return QStringList{"--headless", "--frobnicate"};
         },
         false, 2, [](HeadlessProcess&) { return QStringLiteral("varnel: unknown option '--frobnicate'"); }},
        {"a headless option without --headless",
         [](HeadlessProcess& p) {
             return QStringList{"--port", p.Pair.SlavePath()};
         },
         false, 2, [](HeadlessProcess&) { return QStringLiteral("varnel: --port is for a run with --headless"); }},
        {"missing port",
         [](HeadlessProcess& p) {
             return QStringList{"--headless", "--port", p.PathOf("missing")};
         },
         false, 1,
         [](HeadlessProcess& p) {
             return QStringLiteral("Cannot open %1: the device does not exist").arg(p.PathOf("missing"));
         }},
        {"malformed device file",
         [](HeadlessProcess& p) {
             return QStringList{"--headless", "--device", p.PathOf("bad.json"), "--port", p.Pair.SlavePath()};
         },
         false, 1,
         [](HeadlessProcess& p) {
             return QStringLiteral("Cannot load %1: coils row 1, value: 3 is not 0 or 1").arg(p.PathOf("bad.json"));
         }},
        {"missing device file",
         [](HeadlessProcess& p) {
             return QStringList{"--headless", "--device", p.PathOf("none.json"), "--port", p.Pair.SlavePath()};
         },
         false, 1,
         [](HeadlessProcess& p) {
             return QStringLiteral("Cannot load %1: No such file or directory").arg(p.PathOf("none.json"));
         }},
        // The file's name holds %2, shown as it is.
        {"--address with a device file of two devices",
         [](HeadlessProcess& p) {
             return QStringList{"--headless", "--device", p.PathOf("two%2.json"), "--address",
                                "5",          "--port",   p.Pair.SlavePath()};
         },
         false, 1,
         [](HeadlessProcess& p) {
             return QStringLiteral("--address applies to a device file of one device; %1 holds 2")
                 .arg(p.PathOf("two%2.json"));
         }},
        // A save target that cannot be written is refused at start, before
        // the port is opened, not after a run of hours.
        {"save into a folder that does not exist",
         [](HeadlessProcess& p) {
             return QStringList{"--headless", "--port", p.Pair.SlavePath(), "--save-on-exit", p.PathOf("no/out.json")};
         },
         false, 1,
         [](HeadlessProcess& p) {
             return QStringLiteral("Cannot save %1: the folder %2 does not exist")
                 .arg(p.PathOf("no/out.json"), p.PathOf("no"));
         }},
        {"save onto a folder",
         [](HeadlessProcess& p) {
             return QStringList{"--headless", "--port", p.Pair.SlavePath(), "--save-on-exit", p.Dir.path()};
         },
         false, 1, [](HeadlessProcess& p) { return QStringLiteral("Cannot save %1: it is a folder").arg(p.Dir.path()); }},
        {"save into a named pipe, which would wait for a reader at the end",
         [](HeadlessProcess& p) {
             return QStringList{"--headless", "--port", p.Pair.SlavePath(), "--save-on-exit", p.PathOf("fifo")};
         },
         false, 1,
         [](HeadlessProcess& p) { return QStringLiteral("Cannot save %1: it is a named pipe").arg(p.PathOf("fifo")); }},
        // The folder "gone" is there at start and removed while the run serves.
        {"save into a folder removed during the run",
         [](HeadlessProcess& p) {
             QDir(p.Dir.path()).mkdir(QStringLiteral("gone"));
             return QStringList{"--headless", "--port", p.Pair.SlavePath(), "--save-on-exit", p.PathOf("gone/out.json")};
         },
         true, 1, [](HeadlessProcess& p) { return QStringLiteral("Cannot save %1: ").arg(p.PathOf("gone/out.json")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HeadlessProcess slave;
        ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
        ASSERT_TRUE(slave.WriteFile("bad.json", malformed));
        ASSERT_TRUE(slave.WriteFile("two%2.json", twoDevices));
        ASSERT_EQ(::mkfifo(QFile::encodeName(slave.PathOf("fifo")).constData(), 0600), 0);
        slave.Run(c.Arguments(slave));
        if (c.SignalWhenReady) {
            ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
            QDir(slave.PathOf("gone")).removeRecursively();
            ::kill(pid_t(slave.Program.processId()), SIGTERM);
        }
        ASSERT_TRUE(slave.WaitForExit()) << "still running";
        EXPECT_EQ(slave.Program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(slave.Program.exitCode(), c.ExitCode);
        EXPECT_TRUE(QString::fromUtf8(slave.Stderr()).contains(c.Message(slave))) << slave.Stderr().toStdString();
        EXPECT_TRUE(slave.Stdout().isEmpty()) << slave.Stdout().toStdString();
        if (!c.SignalWhenReady) {
            EXPECT_FALSE(slave.Stderr().contains("listening on")) << "refused only after the port was open";
        }
    }
}

// Without --port the port of the settings file serves, COMn through [Ports]
// as the window finds it, at the file's bit rate; --port COMn the same way.
TEST(Headless, ThePortComesFromTheSettingsFileAsTheWindowFindsIt)
{
    struct Case {
        const char* Name;
        QStringList Arguments;
    };
    const Case cases[] = {
        {"no --port", {QStringLiteral("--headless")}},
        {"--port COM3", {QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("com3")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HeadlessProcess slave;
        ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
        ASSERT_TRUE(slave.WriteFile("modbus_cfg.ini", "[Main]\r\nPortNo=3\r\nBaud=6\r\n[Ports]\r\nCOM3=" +
                                                          slave.Pair.SlavePath().toLocal8Bit() + "\r\n"));
        slave.Run(c.Arguments);
        ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
        EXPECT_TRUE(
            QString::fromUtf8(slave.Stderr())
                .contains(QStringLiteral("on COM3 (%1), 9600 8N1, device 1, bus mode\n").arg(slave.Pair.SlavePath())))
            << slave.Stderr().toStdString();
        ModbusMaster master(slave.Pair.MasterPath(), 1, 2000, 9600);
        ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
        const MasterResult read = master.ReadHolding(0, 2);
        EXPECT_TRUE(read.Ok()) << ::testing::PrintToString(read);
        EXPECT_EQ(read.Values, (Values{0, 0}));
    }
}

// A headless run takes bus mode unless --polled or the device file's
// "busMode": false asks for the polled timing; a device whose faults draw at
// random names its seed in the ready line.
TEST(Headless, BusModeUnlessAskedForPolledAndTheSeedOfARandomFault)
{
    const auto file = [](const char* top, const char* device17) {
        return QByteArray(R"({"format": "varnel-device", "version": 2)") + top +
               R"(, "devices": [{"deviceAddress": 17)" + device17 + "}]}";
    };
    const char* const percent = R"(, "faults": {"noReply": {"on": true, "rate": "percent", "percent": 20)";
    struct Case {
        const char* Name;
        QByteArray File;  // empty: no --device
        QStringList More;
        QString Ready;        // after "listening on PORT, 115200 8N1, "
        bool ByLink = false;  // the port opened by a link whose name holds %2, shown as it is
    };
    const Case cases[] = {
        {"no device file", {}, {}, QStringLiteral("device 1, bus mode")},
        {"a file without busMode", file("", ""), {}, QStringLiteral("device 17, bus mode")},
        {"a file with busMode false", file(R"(, "busMode": false)", ""), {}, QStringLiteral("device 17")},
        {"--polled over busMode true",
         file(R"(, "busMode": true)", ""),
         {QStringLiteral("--polled")},
         QStringLiteral("device 17")},
        {"a seeded percentage",
         file("", (QByteArray(percent) + R"(}, "seed": 12345})").constData()),
         {},
         QStringLiteral("device 17, bus mode, fault seed 12345")},
        {"a fault on every request draws nothing",
         file("", R"(, "faults": {"noReply": {"on": true}, "seed": 5})"),
         {},
         QStringLiteral("device 17, bus mode")},
        {"a seeded random delay of the second device",
         R"({"format": "varnel-device", "version": 2, "devices": [{"deviceAddress": 17}, {"deviceAddress": 30,
            "faults": {"seed": 4294967295, "delay": {"on": true, "random": true, "minMs": 1, "maxMs": 2}}}]})",
         {},
         QStringLiteral("devices 17, 30, bus mode, fault seed 4294967295 for device 30")},
        {"a port by a link named port%2", {}, {}, QStringLiteral("device 1, bus mode"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HeadlessProcess slave;
        ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
        const QString port = c.ByLink ? slave.PathOf("port%2") : slave.Pair.SlavePath();
        if (c.ByLink) {
            ASSERT_TRUE(QFile::link(slave.Pair.SlavePath(), port));
        }
        QStringList arguments = {QStringLiteral("--headless"), QStringLiteral("--port"), port, QStringLiteral("--baud"),
                                 QStringLiteral("115200")};
        if (!c.File.isEmpty()) {
            ASSERT_TRUE(slave.WriteFile("device.json", c.File));
            arguments << QStringLiteral("--device") << slave.PathOf("device.json");
        }
        slave.Run(arguments + c.More);
        ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
        EXPECT_EQ(QString::fromUtf8(slave.Stderr()).trimmed(),
                  QStringLiteral("listening on %1, 115200 8N1, %2").arg(port, c.Ready));
    }
}

// Without a seed, the one drawn is printed and saved: a run from the saved
// file strikes the same requests as the first.
TEST(Headless, TheSeedDrawnIsPrintedAndSavedAndReplaysTheRun)
{
    // The faults carry no "seed" here, so the program has to draw one.
    const QByteArray device = R"({"format": "varnel-device", "version": 2, "devices": [{"deviceAddress": 17,
        "faults": {"exception": {"on": true, "rate": "percent", "percent": 30, "code": 6}}}]})";
    // Which of 40 reads got the injected exception, as "x" and ".".
    const auto struck = [](HeadlessProcess& slave) {
        // The master exists only during the call, so it has let go of the port by the time the
        // caller ends the slave.
        ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
        std::string pattern;
        // The empty text tells of a failed connection; the check for 40 characters catches it in
        // the first run, the comparison of the patterns in the second.
        if (!master.Connected())
            return pattern;
        // The same read, one at a time, so character n of either pattern belongs to request n of
        // its run.
        for (int i = 0; i < 40; ++i) {
            const MasterResult read = master.ReadHolding(0, 1);
            pattern += read.Ok() ? '.' : 'x';
        }
        return pattern;
    };
    HeadlessProcess first;
    ASSERT_TRUE(first.Prepare()) << first.Failure.toStdString();
    ASSERT_TRUE(first.WriteFile("device.json", device));
    first.Run({QStringLiteral("--headless"), QStringLiteral("--device"), first.PathOf("device.json"),
               QStringLiteral("--port"), first.Pair.SlavePath(), QStringLiteral("--save-on-exit"),
               first.PathOf("saved.json")});
    ASSERT_TRUE(first.WaitForReady()) << first.Stderr().toStdString();
    // The pattern is tied to the end of stderr, so the digits are those that close the ready line.
    const QRegularExpressionMatch seed =
        QRegularExpression(QStringLiteral(", fault seed (\\d+)\n$")).match(QString::fromUtf8(first.Stderr()));
    ASSERT_TRUE(seed.hasMatch()) << first.Stderr().toStdString();
    const std::string pattern = struck(first);
    ASSERT_EQ(pattern.size(), 40u);
    ASSERT_TRUE(first.EndWith(SIGTERM)) << first.Stderr().toStdString();
    BusDescription saved;
    ASSERT_NO_THROW(saved = ReadDeviceFile(first.PathOf("saved.json")));
    // Read as unsigned, since a seed may go up to 4294967295, beyond the range of an int.
    EXPECT_EQ(saved.Devices.at(0).Faults.Seed, seed.captured(1).toUInt());

    QFile savedFile(first.PathOf("saved.json"));
    ASSERT_TRUE(savedFile.open(QIODevice::ReadOnly));
    // The second run shares nothing with the first but the bytes of the saved file: it has its own
    // folder, port and process.
    HeadlessProcess second;
    ASSERT_TRUE(second.Prepare()) << second.Failure.toStdString();
    ASSERT_TRUE(second.WriteFile("device.json", savedFile.readAll()));
    second.Run({QStringLiteral("--headless"), QStringLiteral("--device"), second.PathOf("device.json"),
                QStringLiteral("--port"), second.Pair.SlavePath()});
    ASSERT_TRUE(second.WaitForReady()) << second.Stderr().toStdString();
    // The seed now comes from the file; a run that drew a new one would end its ready line with
    // another number.
    EXPECT_TRUE(second.Stderr().endsWith(", fault seed " + seed.captured(1).toUtf8() + "\n"))
        << second.Stderr().toStdString();
    // Equal patterns mean that the draws start again from the seed and do not go on from where the
    // first run stopped. Chance hardly explains them: at 30 percent two independent draws agree
    // with 0.3 x 0.3 + 0.7 x 0.7 = 0.58, and 40 in a row with about 3 in ten billion.
    EXPECT_EQ(struck(second), pattern);
}

// Without --headless, --device loads the file into the window at start: it
// serves the file's device, and its bus mode is saved at the close as the
// box's own would be.
TEST(WindowCommandLine, ADeviceFileGivenAtStartIsServedByTheWindow)
{
    HeadlessProcess window;
    ASSERT_TRUE(window.Prepare()) << window.Failure.toStdString();
    ASSERT_TRUE(window.WriteFile("device.json", TestDevice));
    // There is no [Options] section here, so the one found at the end must have been written by
    // the window.
    ASSERT_TRUE(window.WriteFile("modbus_cfg.ini", "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" +
                                                       window.Pair.SlavePath().toLocal8Bit() + "\r\n"));
    // The last argument selects Qt's offscreen platform, which lets the window run without a
    // display.
    window.Run({QStringLiteral("--device"), window.PathOf("device.json")}, true);
    // A short timeout, because the first reads may go out before the port is open and each of them
    // waits it out.
    ModbusMaster master(window.Pair.MasterPath(), 17, 500);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    // Declared outside the wait so that the last try is still there for the checks. The wait also
    // ends when the window exits, which saves the rest of the 15 seconds after a failed start.
    MasterResult read;
    // The window opens its port while it starts: ask until it answers.
    WaitUntil([&] { return (read = master.ReadHolding(9, 2)).Ok() || !window.Running(); }, 15000);
    ASSERT_TRUE(read.Ok()) << ::testing::PrintToString(read) << window.Stderr().toStdString();
    // Register 9 is not listed and reads 0, register 10 holds the file's 1234: the answer comes
    // from the file given on the command line.
    EXPECT_EQ(read.Values, (Values{0, 1234}));
    EXPECT_EQ(master.ReadCoils(0, 3).Values, (Values{1, 0, 1}));

    // SIGTERM must end the window in an orderly way, with exit code 0, for its settings to be
    // written at the close.
    ASSERT_EQ(::kill(pid_t(window.Program.processId()), SIGTERM), 0);
    ASSERT_TRUE(window.WaitForExit());
    EXPECT_EQ(window.Program.exitCode(), 0);
    // Opened only after the process has ended, as the settings are saved at the close.
    QFile ini(window.PathOf("modbus_cfg.ini"));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // FastReply=1 is the bus mode taken from the device file. The search includes the section's
    // name and the line ends, so the key must stand first in [Options].
    EXPECT_TRUE(ini.readAll().contains("[Options]\r\nFastReply=1\r\n"));
}

}  // namespace
