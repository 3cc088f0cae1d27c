// The headless run against what can go wrong around it: a monitor reader that
// falls behind or goes away, an output that fails, the signals a terminal or
// a supervisor sends, a master that asks faster than a late device answers,
// and a save target that cannot be written.
#include "HeadlessProcess.h"
#include "ModbusMaster.h"
#include "RawPort.h"
#include "serial/PortLocks.h"
#include "registers/DeviceFile.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"
#include "support/QtPrinters.h"
#include "support/WaitUntil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/types.h>

namespace {

// Device 17 with 125 holding registers listed: a read of them all is a reply
// of 255 bytes, a monitor line of about 800, so that a pipe of 64 KiB and the
// program's queue (TSlaveEngine::MonitorQueueBytes) fill in a few hundred
// requests.
QByteArray WideDevice(const char* extra = "")
{
    QByteArray rows;
    for (int i = 0; i < 125; ++i)
        rows += (i ? ", " : "") + QByteArray("{\"address\": ") + QByteArray::number(i) +
                ", \"value\": " + QByteArray::number(1000 + i) + "}";
    return R"({"format": "varnel-device", "version": 2, "busMode": true, "devices": [{"deviceAddress": 17)" +
           QByteArray(extra) + R"(, "holdingRegisters": [)" + rows + "]}]}";
}

QStringList Arguments(HeadlessProcess& slave, bool monitor = true)
{
    QStringList arguments = {QStringLiteral("--headless"), QStringLiteral("--device"), slave.PathOf("device.json"),
                             QStringLiteral("--port"),     slave.Pair.SlavePath(),     QStringLiteral("--save-on-exit"),
                             slave.PathOf("saved.json")};
    if (monitor)
        arguments << QStringLiteral("--monitor");
    return arguments;
}

// The holding register 0 the saved device holds; -1 when there is no save.
int SavedRegisterZero(HeadlessProcess& slave)
{
    try {
        const BusDescription saved = ReadDeviceFile(slave.PathOf("saved.json"));
        for (const DeviceRow& row : saved.Devices.at(0).Rows[TSlaveDevice::HoldingRegisters]) {
            if (row.Address == 0)
                return row.Value;
        }
    } catch (...) {
    }
    return -1;
}

// Reads all 125 registers `count` times; every read must be answered.
void ReadWide(ModbusMaster& master, int count)
{
    for (int i = 0; i < count; ++i) {
        const MasterResult read = master.ReadHolding(0, 125);
        ASSERT_TRUE(read.Ok()) << "request " << i << ": " << ::testing::PrintToString(read);
    }
}

// Enough wide reads to fill the pipe (64 KiB) and the program's queue behind
// it (TSlaveEngine::MonitorQueueBytes, 256 KiB), at 800 bytes a read.
constexpr int Overflowing = (64 + 256) * 1024 / 800 + 100;

class HeadlessOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Slave.Prepare()) << Slave.Failure.toStdString();
        ASSERT_TRUE(Slave.WriteFile("device.json", WideDevice()));
    }
    // Starts the slave with its stdout into the reader, which runs `program`.
    void StartInto(const QString& program, const QStringList& arguments)
    {
        Slave.Program.setStandardOutputProcess(&Reader);
        Slave.Run(Arguments(Slave));
        Reader.start(program, arguments);
        ASSERT_TRUE(Reader.waitForStarted(10000));
        ASSERT_TRUE(Slave.WaitForReady()) << Slave.Stderr().toStdString();
    }
    ~HeadlessOutput() override
    {
        StopChild(Slave.Program);
        StopChild(Reader);
    }

    HeadlessProcess Slave;
    QProcess Reader;
};

// --monitor-format json through a real line: one object a line, the time in
// ISO 8601 with microseconds, each reply and both parts of a split one tied
// to their request by its sequence number, the faults listed.
TEST(HeadlessJsonMonitor, EachReplyAndEachPartCarriesItsRequestsNumber)
{
    HeadlessProcess slave;
    ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
    // Reads (03) are split after 3 bytes; writes (06) are answered whole.
    ASSERT_TRUE(slave.WriteFile("device.json", R"({"format": "varnel-device", "version": 2, "devices": [
        {"deviceAddress": 17, "holdingRegisters": [{"address": 0, "value": 4660}],
         "faults": {"split": {"on": true, "functions": [3], "gapMs": 5, "at": 3}}}]})"));
    slave.Run({QStringLiteral("--headless"), QStringLiteral("--monitor"), QStringLiteral("--monitor-format"),
               QStringLiteral("json"), QStringLiteral("--device"), slave.PathOf("device.json"),
               QStringLiteral("--port"), slave.Pair.SlavePath()});
    ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
    ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    const MasterResult read = master.ReadHolding(0, 1);
    ASSERT_TRUE(read.Ok()) << ::testing::PrintToString(read);
    EXPECT_EQ(read.Values, std::vector<uint16_t>{4660}) << "the master joins the parts";
    ASSERT_TRUE(master.WriteRegister(1, 7).Ok());
    master.SetSlave(99);
    master.SetResponseTimeout(200);
    EXPECT_FALSE(master.ReadHolding(0, 1).Ok()) << "no device 99";

    ASSERT_TRUE(WaitUntil([&] { return slave.StdoutLines().size() >= 6; }, 5000)) << slave.Stdout().toStdString();
    const QStringList lines = slave.StdoutLines();
    ASSERT_EQ(lines.size(), 6) << slave.Stdout().toStdString();
    const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z$"));
    struct Expected {
        int Seq;
        const char* Dir;
        int Device;
        int Function;
        QByteArray Bytes;
        const char* Outcome;  // rx only
        int Part;             // tx only
        int Parts;
        QStringList Faults;
    };
    const QByteArray reply = WithCrc("11 03 02 12 34");
    const Expected expected[] = {
        {1, "rx", 17, 3, WithCrc("11 03 00 00 00 01"), "answered", 0, 0, {QStringLiteral("split")}},
        {1, "tx", 17, 3, reply.left(3), nullptr, 1, 2, {QStringLiteral("split")}},
        {1, "tx", 17, 3, reply.mid(3), nullptr, 2, 2, {QStringLiteral("split")}},
        {2, "rx", 17, 6, WithCrc("11 06 00 01 00 07"), "answered", 0, 0, {}},
        {2, "tx", 17, 6, WithCrc("11 06 00 01 00 07"), nullptr, 1, 1, {}},
        {3, "rx", 99, 3, WithCrc("63 03 00 00 00 01"), "other-device", 0, 0, {}},
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(lines[i].toStdString());
        QJsonParseError error;
        const QJsonObject line = QJsonDocument::fromJson(lines[i].toUtf8(), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        const Expected& e = expected[i];
        EXPECT_TRUE(iso.match(line.value(QStringLiteral("time")).toString()).hasMatch());
        EXPECT_EQ(line.value(QStringLiteral("seq")).toInt(), e.Seq);
        EXPECT_EQ(line.value(QStringLiteral("dir")).toString(), QLatin1String(e.Dir));
        EXPECT_EQ(line.value(QStringLiteral("device")).toInt(), e.Device);
        EXPECT_EQ(line.value(QStringLiteral("function")).toInt(), e.Function);
        EXPECT_EQ(line.value(QStringLiteral("bytes")).toString().toLatin1(), e.Bytes.toHex());
        if (e.Outcome)
            EXPECT_EQ(line.value(QStringLiteral("outcome")).toString(), QLatin1String(e.Outcome));
        else
            EXPECT_EQ(line.value(QStringLiteral("part")).toInt() * 10 + line.value(QStringLiteral("parts")).toInt(),
                      e.Part * 10 + e.Parts);
        EXPECT_EQ(line.value(QStringLiteral("faults")).toVariant().toStringList(), e.Faults);
    }
}

// A reader that never reads: the slave answers every request all the same,
// and SIGTERM ends the run with 0 and the save, the lines still queued given
// up after a moment.
TEST_F(HeadlessOutput, AReaderThatNeverReadsHoldsNothingUp)
{
    ASSERT_NO_FATAL_FAILURE(StartInto(QStringLiteral("sleep"), {QStringLiteral("1000")}));
    ModbusMaster master(Slave.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    ASSERT_NO_FATAL_FAILURE(ReadWide(master, Overflowing));
    ASSERT_TRUE(master.WriteRegister(0, 4321).Ok()) << "after the pipe and the queue filled";
    ASSERT_TRUE(Slave.EndWith(SIGTERM)) << Slave.Stderr().toStdString();
    EXPECT_EQ(SavedRegisterZero(Slave), 4321);
}

// A reader that stops reading (SIGSTOP) and goes on later (SIGCONT) loses
// the lines that did not fit, and a line says how many, in the place where
// they are missing; the lines after it come whole.
TEST_F(HeadlessOutput, ALineTellsOfTheLinesDroppedWhileTheReaderLagged)
{
    ASSERT_NO_FATAL_FAILURE(StartInto(QStringLiteral("cat"), {}));
    ASSERT_EQ(::kill(pid_t(Reader.processId()), SIGSTOP), 0);
    ModbusMaster master(Slave.Pair.MasterPath(), 17, 2000);
    ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
    ASSERT_NO_FATAL_FAILURE(ReadWide(master, Overflowing));
    ASSERT_EQ(::kill(pid_t(Reader.processId()), SIGCONT), 0);

    QByteArray seen;
    const auto lines = [&] {
        seen += Reader.readAllStandardOutput();
        return QString::fromUtf8(seen).split(u'\n', Qt::SkipEmptyParts);
    };
    // The note goes out before the first line that finds room once the reader
    // reads again. Writes of 1, 2, 3 ... are asked until the reply line of
    // one comes through: that is the last line of the run, and every line
    // before it is out or counted in a note.
    int writes = 0;
    const auto replyOut = [&](int value) {
        const QString reply = QStringLiteral("device 17, function 06, address 0, value %1").arg(value);
        return lines().filter(QStringLiteral("\tTX\t")).filter(reply).size() == 1;
    };
    while (writes < 20 && (writes == 0 || !replyOut(writes))) {
        ++writes;
        ASSERT_TRUE(master.WriteRegister(0, uint16_t(writes)).Ok());
        WaitUntil([&] { return replyOut(writes); }, 2000);
    }
    ASSERT_TRUE(replyOut(writes)) << seen.right(2000).toStdString();
    int dropped = 0;
    int notes = 0;
    const auto counted = [&] {
        const QStringList got = lines();
        dropped = 0;
        notes = 0;
        for (const QString& note : got.filter(QStringLiteral(" lines dropped: the output was not read in time"))) {
            const QStringList fields = note.split(u'\t');
            EXPECT_EQ(fields.size(), 4) << note.toStdString();
            EXPECT_EQ(fields.value(1), QStringLiteral("--"));
            dropped += fields.value(3).section(u' ', 0, 0).toInt();
            ++notes;
        }
        return int(got.filter(QStringLiteral("\tRX\t")).size() + got.filter(QStringLiteral("\tTX\t")).size()) + dropped;
    };
    EXPECT_EQ(counted(), 2 * (Overflowing + writes)) << "lines out or counted";
    EXPECT_GT(dropped, 0);
    EXPECT_GE(notes, 1);
    EXPECT_TRUE(lines().last().endsWith(QStringLiteral(", value %1").arg(writes))) << lines().last().toStdString();
    ASSERT_TRUE(Slave.EndWith(SIGTERM)) << Slave.Stderr().toStdString();
    EXPECT_EQ(SavedRegisterZero(Slave), writes);
}

// An output that fails is reported once on stderr; the slave serves on, and
// SIGTERM ends the run with 0 and the save.
TEST_F(HeadlessOutput, AClosedOrFullOutputIsReportedOnceAndServingGoesOn)
{
    struct Case {
        const char* Name;
        bool Head;  // | head -1; else > /dev/full
        const char* Reason;
    };
    const Case cases[] = {{"| head -1: the reader goes after one line", true, "Broken pipe"},
                          {"> /dev/full: every write fails", false, "No space left on device"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HeadlessProcess slave;
        ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
        ASSERT_TRUE(slave.WriteFile("device.json", WideDevice()));
        QProcess head;
        if (c.Head)
            slave.Program.setStandardOutputProcess(&head);
        else
            slave.Program.setStandardOutputFile(QStringLiteral("/dev/full"));
        slave.Run(Arguments(slave));
        if (c.Head) {
            head.start(QStringLiteral("head"), {QStringLiteral("-1")});
            ASSERT_TRUE(head.waitForStarted(10000));
        }
        ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
        {
            ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
            ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
            ASSERT_NO_FATAL_FAILURE(ReadWide(master, 3));
            if (c.Head) {
                ASSERT_TRUE(head.waitForFinished(10000));
                EXPECT_EQ(head.readAllStandardOutput().count('\n'), 1);
            }
            const QString report =
                QStringLiteral("monitor output failed: %1; serving goes on without it").arg(QString::fromUtf8(c.Reason));
            // Lines after the reader has gone: one of them meets the closed pipe.
            ASSERT_NO_FATAL_FAILURE(ReadWide(master, 3));
            ASSERT_TRUE(WaitUntil([&] { return slave.Stderr().contains(report.toUtf8()); }, 5000))
                << slave.Stderr().toStdString();
            ASSERT_NO_FATAL_FAILURE(ReadWide(master, 3));
            ASSERT_TRUE(master.WriteRegister(0, 555).Ok());
            EXPECT_EQ(QString::fromUtf8(slave.Stderr()).count(QStringLiteral("monitor output failed")), 1)
                << slave.Stderr().toStdString();
        }
        ASSERT_TRUE(slave.EndWith(SIGTERM)) << slave.Stderr().toStdString();
        EXPECT_EQ(SavedRegisterZero(slave), 555);
        StopChild(head);
    }
}

// SIGHUP (the terminal or the session went away) ends the run as SIGTERM
// does: exit 0, the save, the port's lock file removed. SIGQUIT keeps its
// default and SIGKILL cannot be caught: the run ends where it stands, no
// save, the lock file stays; the next run on the port finds its process
// gone and opens the port all the same.
TEST(HeadlessSignals, SighupSavesSigquitAndSigkillLeaveAStaleLockTheNextRunTakesOver)
{
    struct Case {
        int Signal;
        const char* Name;
        bool Saves;
    };
    const Case cases[] = {{SIGHUP, "SIGHUP", true}, {SIGQUIT, "SIGQUIT", false}, {SIGKILL, "SIGKILL", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HeadlessProcess slave;
        ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
        ASSERT_TRUE(slave.WriteFile("device.json", WideDevice()));
        slave.Run(Arguments(slave, false));
        ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
        const QString lock = QStringLiteral("/var/lock/") + PortLocks::LockFileNames(slave.Pair.SlavePath()).first();
        const bool locked = QFile::exists(lock);
        {
            ModbusMaster master(slave.Pair.MasterPath(), 17, 2000);
            ASSERT_TRUE(master.Connected()) << master.Error().toStdString();
            ASSERT_TRUE(master.WriteRegister(0, 1234).Ok());
        }
        ASSERT_EQ(::kill(pid_t(slave.Program.processId()), c.Signal), 0);
        ASSERT_TRUE(slave.WaitForExit()) << "still running";
        if (c.Saves) {
            EXPECT_EQ(slave.Program.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(slave.Program.exitCode(), 0) << slave.Stderr().toStdString();
            EXPECT_EQ(SavedRegisterZero(slave), 1234);
            EXPECT_FALSE(QFile::exists(lock)) << lock.toStdString() << " was left behind";
            continue;
        }
        EXPECT_EQ(slave.Program.exitStatus(), QProcess::CrashExit);
        EXPECT_FALSE(QFile::exists(slave.PathOf("saved.json")));
        EXPECT_EQ(QFile::exists(lock), locked) << "the lock file of a run that ended where it stood stays";
        HeadlessProcess next;
        ASSERT_TRUE(next.Dir.isValid());
        next.Dir.setAutoRemove(true);
        ASSERT_TRUE(QFile::copy(slave.Binary(), next.Binary()));
        next.Run({QStringLiteral("--headless"), QStringLiteral("--port"), slave.Pair.SlavePath()});
        ASSERT_TRUE(next.WaitForReady()) << "the stale lock kept the port: " << next.Stderr().toStdString();
        EXPECT_TRUE(next.EndWith(SIGTERM)) << next.Stderr().toStdString();
        EXPECT_FALSE(QFile::exists(lock));
    }
}

// A master that asks a device with a split fault (50 ms between the parts)
// as fast as the line carries requests, without waiting for the replies: the
// device takes a request only while fewer than two of its replies wait, the
// others are dropped and the monitor says so, and the replies that do go out
// leave in order, whole.
TEST(HeadlessBound, AMasterFasterThanALateDeviceGetsItsRequestsDropped)
{
    HeadlessProcess slave;
    ASSERT_TRUE(slave.Prepare()) << slave.Failure.toStdString();
    ASSERT_TRUE(
        slave.WriteFile("device.json", WideDevice(R"(, "faults": {"split": {"on": true, "gapMs": 50, "at": 3}})")));
    slave.Run({QStringLiteral("--headless"), QStringLiteral("--monitor"), QStringLiteral("--device"),
               slave.PathOf("device.json"), QStringLiteral("--port"), slave.Pair.SlavePath(), QStringLiteral("--baud"),
               QStringLiteral("115200")});
    ASSERT_TRUE(slave.WaitForReady()) << slave.Stderr().toStdString();
    RawPort port;
    QString error;
    ASSERT_TRUE(port.Open(slave.Pair.MasterPath(), &error)) << error.toStdString();
    port.Discard();

    // A read of register 5: 8 bytes, 0.69 ms at 115200 bit/s (86.8 us a
    // character), then the 1.75 ms of silence that ends a frame at this
    // rate: a request every 3 ms is what the line carries, about 330 a second.
    const QByteArray request = WithCrc("11 03 00 05 00 01");
    const QByteArray reply = WithCrc("11 03 02 03 ED");  // 1005
    constexpr int Requests = 300;
    for (int i = 0; i < Requests; ++i) {
        ASSERT_TRUE(port.Write(request));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // Then one for device 18, which is not there: once its line is out, the
    // stream's lines are all out too.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_TRUE(port.Write(WithCrc("12 03 00 05 00 01")));
    ASSERT_TRUE(WaitUntil([&] { return slave.Stdout().contains("device 18, function 03"); }, 10000))
        << slave.Stdout().right(2000).toStdString();
    const QStringList rx = slave.StdoutLines().filter(QStringLiteral("\tRX\t"));
    const int answered = int(rx.filter(QStringLiteral(": answered")).size());
    const int dropped = int(rx.filter(QStringLiteral(": dropped: device still answering")).size());
    // Requests that a loaded machine took in one piece would come out as
    // one frame with a bad CRC: counted as neither.
    EXPECT_LE(answered + dropped, Requests) << rx.join(u'\n').toStdString();
    EXPECT_GE(answered, TSlaveBus::MaxRepliesWaiting);
    EXPECT_GT(dropped, answered) << "a reply takes 50 ms, a request comes every 3 ms";
    // The parts of the replies taken, 50 ms apart each: all out once the last
    // has had its time.
    const QByteArray got = port.Read(answered * int(reply.size()), 5000 + answered * 100);
    EXPECT_EQ(got, reply.repeated(answered)) << got.size() << " bytes for " << answered << " replies";
    EXPECT_TRUE(slave.Running());
    EXPECT_TRUE(slave.EndWith(SIGTERM)) << slave.Stderr().toStdString();
}

}  // namespace
