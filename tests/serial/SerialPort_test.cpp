// The serial component on pseudo-terminal pairs: settings, queues, the link
// operations, opening and its failures, and a device that goes away.
#include "framework/Exception.h"
#include "framework/IniFile.h"
#include "serial/SerialLink.h"
#include "serial/TSeryCommDevice.h"
#include "support/PtyPair.h"
#include "support/WaitUntil.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Byte i is (i * 7 + seed) mod 256, so seed 3 gives 3, 10, 17 and so on. As 7 shares no factor
// with 256, any 256 bytes in a row hold each value once, and a byte that is lost, doubled or
// swapped with its neighbour shows when the result is compared with what was sent.
QByteArray Pattern(int size, int seed = 0)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) & 0xFF);
    return bytes;
}

// The pointer borrows the array's own storage: it holds only while the array lives and is not
// changed, so a caller keeps the QByteArray in a variable across the write.
const uint8_t* Bytes(const QByteArray& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

// Takes what the receive queue gets until `count` bytes came or the timeout ran out.
QByteArray ReadQueue(TSeryCommDevice& device, int count, int timeoutMs = 3000)
{
    QByteArray got;
    WaitUntil(
        [&] {
            uint8_t buffer[4096];
            // Asks for no more than is still missing, so bytes beyond `count` stay in the queue
            // for a later read. With 5000 wanted, the first round asks for at most 4096 and the
            // next for what is left. The explicit qsizetype is needed because the two arguments
            // have different integer types.
            const int n = device.Read(buffer, int(std::min<qsizetype>(sizeof buffer, count - got.size())));
            got.append(reinterpret_cast<const char*>(buffer), n);
            return got.size() >= count;
        },
        timeoutMs);
    // After a timeout this is shorter than `count`, or empty. Nothing is reported here; the
    // caller's comparison with the expected bytes shows the shortfall.
    return got;
}

// Waits until bytes wait in the device's input for whoever opens it next.
bool WaitUntilReadable(const QString& device, int timeoutMs = 3000)
{
    // O_NOCTTY keeps the terminal from becoming the test program's controlling terminal. The
    // descriptor is only polled and never read, so the bytes found are still there for the next
    // open.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    // poll also returns 1 when a descriptor has only a hang-up or an error to report, so the
    // POLLIN bit is checked as well. A timeout gives 0 and reads as false.
    const bool readable = ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
    ::close(fd);
    return readable;
}

// A settings folder of the test's own whose [Ports] maps COM42 to the slave
// side of a pty; the test plays the far end.
class SerialPty : public ::testing::Test {
protected:
    static constexpr int PortNo = 42;

    // A fatal failure here makes googletest skip the test body, so no test runs without its
    // folder. The port is only named at this point: each test opens it itself, after any settings
    // it needs, because changing a setting closes an open port.
    void SetUp() override
    {
        ASSERT_TRUE(Folder.isValid());
        Device.SetPortMapFile(MapFile());
        MapPort(PortNo, Pty.SlavePath());
        Device.SetPortNo(PortNo);
    }

    QString MapFile() const { return Folder.filePath(QStringLiteral("modbus_cfg.ini")); }
    void MapPort(int n, const QString& device)
    {
        // Writes an entry such as COM42=<slave path> under [Ports]. Calling it again with the same
        // number replaces the path, which is how a test moves a COM name to another device.
        TIniFile(MapFile()).WriteString(QStringLiteral("Ports"), QStringLiteral("COM%1").arg(n), device);
    }

    // SetActive reports a failed open by throwing, which is turned into a test failure here. The
    // ASSERT macros return from this helper only, not from the test that called it.
    void Open()
    {
        ASSERT_NO_THROW(Device.SetActive(true));
        ASSERT_TRUE(Device.Active());
    }

    // Members are destroyed in reverse order, so the folder with the port map goes last, after the
    // device that was told to use it.
    QTemporaryDir Folder;
    PtyPair Pty;
    TSeryCommDevice Device;  // after Pty: closes the port before the pty goes
};

}  // namespace

// ---- settings without a port ----

TEST(SeryCommSettings, StartsWithTheDesignedPortAndLine)
{
    TSeryCommDevice device;
    EXPECT_FALSE(device.Active());
    EXPECT_EQ(device.PortNo(), 7);
    EXPECT_EQ(device.PortName(), QStringLiteral("COM7"));
    // Index 12 of BaudRateTable is 115200, so this and the next line must agree. Baud is a
    // position in the table, BaudRate is bits per second.
    EXPECT_EQ(device.Baud(), 12);
    EXPECT_EQ(device.BaudRate(), 115200);
    EXPECT_EQ(device.DataBits(), QSerialPort::Data8);
    EXPECT_EQ(device.Parity(), QSerialPort::NoParity);
    EXPECT_EQ(device.StopBits(), QSerialPort::OneStop);
    EXPECT_EQ(device.FlowControl(), QSerialPort::NoFlowControl);
    EXPECT_EQ(device.FlowMode(), TSeryCommDevice::Flow::None);
    EXPECT_EQ(device.InBufSize(), 8192);
    EXPECT_EQ(device.OutBufSize(), 8192);
}

TEST(SeryCommSettings, BaudIndexSelectsTheTableRateAndReadsBack)
{
    // The rates are written out again rather than taken from BaudRateTable, so that a reordered or
    // edited table fails here. Callers select by position: index 6 has to remain 9600 and index 12
    // has to remain 115200.
    const int expectedTable[15] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                   19200, 38400, 56000, 57600, 115200, 128000, 256000};
    TSeryCommDevice device;
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(BaudRateTable[i], expectedTable[i]);
        device.SetBaud(i);
        EXPECT_EQ(device.BaudRate(), expectedTable[i]);
        EXPECT_EQ(device.Baud(), i);
    }
}

TEST(SeryCommSettings, RatesOutsideTheTable)
{
    struct Case {
        const char* name;
        std::function<void(TSeryCommDevice&)> set;
        int rate;
        int baud;
    };
    // An index outside 0 to 14 and a typed rate of 0 both fall back to 115200. A positive rate
    // that is not in the table is kept, but Baud then answers 12, the same as for 115200, so only
    // BaudRate tells the two apart. A typed rate that is in the table gets its own index: 9600
    // reads back as 6.
    const Case cases[] = {
        {"index 15", [](TSeryCommDevice& d) { d.SetBaud(15); }, 115200, 12},
        {"index -1", [](TSeryCommDevice& d) { d.SetBaud(-1); }, 115200, 12},
        {"typed 250000", [](TSeryCommDevice& d) { d.SetBaudRate(250000); }, 250000, 12},
        {"typed 0", [](TSeryCommDevice& d) { d.SetBaudRate(0); }, 115200, 12},
        {"typed table rate", [](TSeryCommDevice& d) { d.SetBaudRate(9600); }, 9600, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSeryCommDevice device;
        // Starts from 110 baud. A new device already has 115200, so without this step a call that
        // was ignored would look the same as one that fell back to the default.
        device.SetBaud(0);
        c.set(device);
        EXPECT_EQ(device.BaudRate(), c.rate);
        EXPECT_EQ(device.Baud(), c.baud);
    }
}

TEST(SeryCommSettings, PortNumberAndName)
{
    struct Case {
        const char* name;
        std::function<void(TSeryCommDevice&)> set;
        int portNo;
        const char* portName;
    };
    // Number and name follow each other only where one can be made from the other. 3 gives COM3
    // and COM12 gives 12, but 0 and -4 are stored as the number while the name stays COM7, and a
    // device path is stored as the name while the number stays 7.
    const Case cases[] = {
        {"number 3", [](TSeryCommDevice& d) { d.SetPortNo(3); }, 3, "COM3"},
        {"number 0 keeps the name", [](TSeryCommDevice& d) { d.SetPortNo(0); }, 0, "COM7"},
        {"negative number keeps the name", [](TSeryCommDevice& d) { d.SetPortNo(-4); }, -4, "COM7"},
        {"COM name sets the number", [](TSeryCommDevice& d) { d.SetPortName("COM12"); }, 12, "COM12"},
        {"device path keeps the number", [](TSeryCommDevice& d) { d.SetPortName("/dev/ttyUSB0"); }, 7, "/dev/ttyUSB0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSeryCommDevice device;
        c.set(device);
        EXPECT_EQ(device.PortNo(), c.portNo);
        EXPECT_EQ(device.PortName(), QString::fromLatin1(c.portName));
    }
}

// QSerialPort has no value for both kinds of flow control at once, so the combined mode reads as
// HardwareControl. Handing that value back through SetFlowControl gives plain RtsCts: a round trip
// through the QSerialPort type loses the XonXoff half.
TEST(SeryCommSettings, FlowControlBothReadsAsHardwareToQSerialPort)
{
    TSeryCommDevice device;
    device.SetFlowMode(TSeryCommDevice::Flow::RtsCtsXonXoff);
    EXPECT_EQ(device.FlowControl(), QSerialPort::HardwareControl);
    device.SetFlowControl(QSerialPort::SoftwareControl);
    EXPECT_EQ(device.FlowMode(), TSeryCommDevice::Flow::XonXoff);
    device.SetFlowControl(QSerialPort::HardwareControl);
    EXPECT_EQ(device.FlowMode(), TSeryCommDevice::Flow::RtsCts);
}

// ---- queues without a port ----

TEST(SeryCommQueue, TransmitQueueHoldsOneByteLessThanItsSizeAndDropsTheRest)
{
    struct Case {
        int size;
        int offered;
        int taken;
    };
    // The port is closed, so nothing drains the queue and Write's result is exactly what was
    // stored. A queue of 4096 takes 4095 of 5000 bytes and drops 905; one of size 2 takes 1 of 3.
    // Write reports this by its count, not by an exception.
    const Case cases[] = {{4096, 5000, 4095}, {4096, 4095, 4095}, {8192, 100, 100}, {2, 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TSeryCommDevice device;
        device.SetOutBufSize(c.size);
        const QByteArray data = Pattern(c.offered);
        EXPECT_EQ(device.Write(Bytes(data), c.offered), c.taken);
        EXPECT_EQ(device.OutQueueCount(), c.taken);
        // Only the cases that filled the queue get here. The one with 100 bytes in a queue of 8192
        // still has room and would take another byte.
        if (c.taken == c.size - 1) {
            const uint8_t more = 1;
            EXPECT_EQ(device.Write(&more, 1), 0) << "a full queue takes nothing";
        }
    }
}

TEST(SeryCommQueue, ReadOnAnEmptyQueueReturnsNothingAtOnce)
{
    TSeryCommDevice device;
    uint8_t buffer[16];
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0);
    // A timeout of zero makes the wait a plain check. It has to come back false even though no
    // port was ever opened.
    EXPECT_FALSE(device.WaitForReceived(0));
    uint8_t byte = 0;
    EXPECT_FALSE(CommReadByte(device, byte));
}

// 8192 is the size a new device already has, so setting it again must not disturb the 10 waiting
// bytes. Going to 4096 discards them, although they would fit in the smaller queue.
TEST(SeryCommQueue, NewSizeEmptiesTheQueueAndTheSameSizeKeepsIt)
{
    TSeryCommDevice device;
    const QByteArray data = Pattern(10);
    device.Write(Bytes(data), 10);
    device.SetOutBufSize(8192);
    EXPECT_EQ(device.OutQueueCount(), 10);
    device.SetOutBufSize(4096);
    EXPECT_EQ(device.OutQueueCount(), 0);
    EXPECT_EQ(device.OutBufSize(), 4096);
    device.SetInBufSize(5000);
    EXPECT_EQ(device.InBufSize(), 5000);
}

// CommSend and Write differ on a closed port: Write stores the bytes in the transmit queue, while
// CommSend drops the whole frame. The zero count below holds only for CommSend.
TEST(SeryCommLink, ClosedPortDropsSendsAndReadsNothing)
{
    TSeryCommDevice device;
    const uint8_t frame[] = {1, 3, 0, 0, 0, 1};
    CommSend(device, frame, sizeof frame);
    EXPECT_EQ(device.OutQueueCount(), 0) << "nothing is queued while closed";
}

// ---- on a pty ----

TEST_F(SerialPty, BytesTravelBothWays)
{
    Open();
    // The length is given because the third byte is zero: built from the literal alone, the array
    // would end after two bytes. 0x03 is also a terminal's usual interrupt character, so its
    // arrival shows that the line passes control bytes through as data.
    Pty.WriteFarEnd(QByteArray("\x01\x03\x00\x10", 4));
    QByteArray got;
    ASSERT_TRUE(WaitUntil([&] {
        uint8_t b;
        // Drains whatever is there in each round, since the four bytes may come in several
        // arrivals. Surplus bytes would be collected too and then fail the comparison below.
        while (CommReadByte(Device, b))
            got.append(char(b));
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, QByteArray("\x01\x03\x00\x10", 4));

    const uint8_t reply[] = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};
    CommSend(Device, reply, sizeof reply);
    EXPECT_EQ(Pty.ReadFarEnd(sizeof reply), QByteArray(reinterpret_cast<const char*>(reply), sizeof reply));
}

TEST_F(SerialPty, WaitForReceivedWakesWhenAByteArrives)
{
    // This thread processes no events while it waits: the byte gets into the
    // queue through the component's own thread alone.
    Open();
    // Shows that the queue is empty before the far end writes, so the wait below can only succeed
    // through the new byte.
    EXPECT_FALSE(Device.WaitForReceived(0));
    Pty.WriteFarEnd("x");
    EXPECT_TRUE(Device.WaitForReceived(10000));
    uint8_t b = 0;
    EXPECT_TRUE(CommReadByte(Device, b));
    EXPECT_EQ(b, 'x');
}

TEST_F(SerialPty, ReceiveQueueKeepsTheOldestBytesWhenFull)
{
    // Has to come before Open, as changing a queue size closes an open port.
    Device.SetInBufSize(4096);
    Open();
    const QByteArray sent = Pattern(5000, 3);
    Pty.WriteFarEnd(sent);
    // A queue of 4096 is full at 4095 bytes, so 905 of the 5000 sent find no room. The comparison
    // with sent.left(4095) then shows that the newcomers were dropped and nothing already queued
    // was overwritten.
    ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() == 4095; }));
    QByteArray got(5000, '\0');
    got.resize(Device.Read(reinterpret_cast<uint8_t*>(got.data()), 5000));
    EXPECT_EQ(got, sent.left(4095));
}

// The port's thread reads the device itself, each arrival once: a second
// reader of the descriptor would take some of the bytes, or wake to find
// nothing and close the port as lost. Every open reads its own descriptor,
// and a send that fills the line (the rest left to QSerialPort's buffer)
// changes nothing of it.
TEST_F(SerialPty, EachOpenReceivesEveryByteOnceAndInOrder)
{
    // Sends 20 pieces of 37 bytes, 740 in all, and waits for each to reach the queue before the
    // next, so the port's thread has to wake again and again. The queue is not read in between,
    // which is why the awaited count keeps growing.
    const auto receive = [&](int seed) {
        QByteArray sent;
        for (int i = 0; i < 20; ++i) {
            const QByteArray piece = Pattern(37, seed + i);
            Pty.WriteFarEnd(piece);
            sent += piece;
            ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() >= sent.size(); })) << i;
        }
        EXPECT_EQ(ReadQueue(Device, int(sent.size())), sent);
        EXPECT_TRUE(Device.Active());
    };
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE(session);
        Open();
        // The seeds of the pieces never repeat: session 0 uses 0 to 19 and then 20 to 39, session
        // 1 starts at 40. Bytes left over from another round or session would therefore not match.
        receive(session * 40);
        const QByteArray reply = Pattern(8000, session);  // more than the pty takes at once
        // 8000 bytes fit the default queue, which holds 8191, so Write takes them all at once even
        // though the line is slower to accept them.
        ASSERT_EQ(Device.Write(Bytes(reply), int(reply.size())), int(reply.size()));
        EXPECT_EQ(Pty.ReadFarEnd(int(reply.size()), 10000), reply);
        receive(session * 40 + 20);
        // The next round needs this close, because opening a port that is already open does
        // nothing and would keep the old descriptor.
        ASSERT_NO_THROW(Device.SetActive(false));
    }
}

TEST_F(SerialPty, LargeTransmissionArrivesInOrder)
{
    Open();
    // 8191 bytes are the most that the default queue of 8192 can hold, so a single Write takes
    // everything without a loss.
    const QByteArray sent = Pattern(8191, 5);
    ASSERT_EQ(Device.Write(Bytes(sent), int(sent.size())), 8191);
    EXPECT_EQ(Pty.ReadFarEnd(int(sent.size()), 10000), sent);
    EXPECT_TRUE(WaitUntil([&] { return Device.OutQueueCount() == 0; }));
}

// Whatever waited for the port before an open belongs to requests that are
// over (a close and open in the middle of a busy poll answered old requests
// late): the master's bytes that came while the port was closed, bytes
// received before a close and not read, and bytes written while closed. After
// the open only what comes and what is written from then on travels.
TEST_F(SerialPty, AnOpenStartsClean)
{
    const QByteArray stale("stale request");
    struct Case {
        const char* Name;
        std::function<void()> BeforeOpen;  // runs with the port closed
    };
    // Each case checks that its stale bytes really are waiting, in the device or in one of the
    // queues, before the port is opened. Without those checks a case could pass merely because the
    // bytes had not arrived yet.
    const Case cases[] = {
        {"the master wrote while the port was closed",
         [&] {
             Pty.WriteFarEnd(stale);
             ASSERT_TRUE(WaitUntilReadable(Pty.SlavePath())) << "the bytes wait in the device";
         }},
        {"bytes came before a close and were not read",
         [&] {
             Open();
             Pty.WriteFarEnd(stale);
             ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() == int(stale.size()); }));
             Device.SetActive(false);
         }},
        {"the program wrote while the port was closed",
         [&] {
             ASSERT_EQ(Device.Write(Bytes(stale), int(stale.size())), int(stale.size()));
             ASSERT_EQ(Device.OutQueueCount(), int(stale.size()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Closes the port that the previous case left open, so that each BeforeOpen starts from
        // the same state. In the first round the port is closed already and this does nothing.
        ASSERT_NO_THROW(Device.SetActive(false));
        c.BeforeOpen();
        // Taken before Open so that it is a lower limit for the stamp checked below. A record kept
        // from an earlier session would carry a smaller time, even if its bytes had been cleared.
        const uint64_t openedAt = TSeryCommDevice::MonotonicUs();
        Open();
        EXPECT_EQ(Device.InQueueCount(), 0);
        EXPECT_EQ(Device.OutQueueCount(), 0);

        // Stale bytes would come before these, so each side's first bytes tell.
        Pty.WriteFarEnd("fresh");
        ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() >= 5; }));
        QByteArray chunk(64, '\0');
        uint64_t stamp = 0;
        chunk.resize(Device.ReadChunk(reinterpret_cast<uint8_t*>(chunk.data()), 64, stamp));
        EXPECT_EQ(chunk, QByteArray("fresh"));
        EXPECT_GE(stamp, openedAt) << "a chunk record from before the open";
        EXPECT_EQ(Device.InQueueCount(), 0);

        const QByteArray reply("reply");
        EXPECT_EQ(Device.Write(Bytes(reply), int(reply.size())), int(reply.size()));
        EXPECT_EQ(Pty.ReadFarEnd(int(reply.size())), reply);
    }
}

TEST_F(SerialPty, OpeningWhenOpenAndClosingWhenClosedDoNothing)
{
    Open();
    EXPECT_NO_THROW(Device.SetActive(true));
    EXPECT_TRUE(Device.Active());
    Device.SetActive(false);
    EXPECT_NO_THROW(Device.SetActive(false));
    EXPECT_FALSE(Device.Active());
}

TEST_F(SerialPty, EveryLineSettingClosesAnOpenPortAndLeavesItClosed)
{
    struct Case {
        const char* name;
        std::function<void(TSeryCommDevice&)> change;
        std::function<bool(const TSeryCommDevice&)> taken;
    };
    // Each entry pairs a setter with a check that its value was stored, so closing the port must
    // not cost the new setting. The first entry sets the number the port already has, and that
    // closes it too.
    const Case cases[] = {
        {"port number", [](TSeryCommDevice& d) { d.SetPortNo(PortNo); },
         [](const TSeryCommDevice& d) { return d.PortNo() == PortNo; }},
        {"port name", [](TSeryCommDevice& d) { d.SetPortName("COM3"); },
         [](const TSeryCommDevice& d) { return d.PortName() == "COM3"; }},
        {"baud index", [](TSeryCommDevice& d) { d.SetBaud(6); },
         [](const TSeryCommDevice& d) { return d.BaudRate() == 9600; }},
        {"baud rate", [](TSeryCommDevice& d) { d.SetBaudRate(250000); },
         [](const TSeryCommDevice& d) { return d.BaudRate() == 250000; }},
        {"data bits", [](TSeryCommDevice& d) { d.SetDataBits(QSerialPort::Data7); },
         [](const TSeryCommDevice& d) { return d.DataBits() == QSerialPort::Data7; }},
        {"parity", [](TSeryCommDevice& d) { d.SetParity(QSerialPort::EvenParity); },
         [](const TSeryCommDevice& d) { return d.Parity() == QSerialPort::EvenParity; }},
        {"stop bits", [](TSeryCommDevice& d) { d.SetStopBits(QSerialPort::TwoStop); },
         [](const TSeryCommDevice& d) { return d.StopBits() == QSerialPort::TwoStop; }},
        {"flow control", [](TSeryCommDevice& d) { d.SetFlowControl(QSerialPort::SoftwareControl); },
         [](const TSeryCommDevice& d) { return d.FlowControl() == QSerialPort::SoftwareControl; }},
        {"flow mode", [](TSeryCommDevice& d) { d.SetFlowMode(TSeryCommDevice::Flow::RtsCtsXonXoff); },
         [](const TSeryCommDevice& d) { return d.FlowMode() == TSeryCommDevice::Flow::RtsCtsXonXoff; }},
        {"receive queue", [](TSeryCommDevice& d) { d.SetInBufSize(4096); },
         [](const TSeryCommDevice& d) { return d.InBufSize() == 4096; }},
        {"transmit queue", [](TSeryCommDevice& d) { d.SetOutBufSize(4096); },
         [](const TSeryCommDevice& d) { return d.OutBufSize() == 4096; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back what would spoil a later case: the port name case leaves COM3, which is not
        // mapped to the pty. The other settings are left as they are, so later opens also run with
        // 7 data bits, even parity and two stop bits.
        Device.SetPortNo(PortNo);
        Device.SetBaud(DefaultBaudIndex);
        Device.SetFlowMode(TSeryCommDevice::Flow::None);
        Open();
        c.change(Device);
        EXPECT_FALSE(Device.Active());
        EXPECT_TRUE(c.taken(Device));
    }
}

TEST_F(SerialPty, OpensAtEveryRateOfTheTableAndATypedOne)
{
    std::vector<int> rates(std::begin(BaudRateTable), std::end(BaudRateTable));
    rates.push_back(250000);
    for (int rate : rates) {
        SCOPED_TRACE(rate);
        Device.SetBaudRate(rate);
        // Caught by hand instead of with ASSERT_NO_THROW, so that a refused rate is recorded with
        // the port's own message and the remaining rates are still tried.
        try {
            Device.SetActive(true);
        } catch (const ESerialError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_TRUE(Device.Active());
        // Only the low byte of the rate is sent: 9600 is 0x2580 and gives 0x80, 115200 gives 0.
        // The value is just a marker, expected unchanged at the far end.
        const uint8_t b = uint8_t(rate);
        CommSend(Device, &b, 1);
        EXPECT_EQ(Pty.ReadFarEnd(1), QByteArray(1, char(b)));
        Device.SetActive(false);
    }
}

TEST_F(SerialPty, OpensWithEveryFlowControl)
{
    for (auto flow : {TSeryCommDevice::Flow::None, TSeryCommDevice::Flow::RtsCts, TSeryCommDevice::Flow::XonXoff,
                      TSeryCommDevice::Flow::RtsCtsXonXoff}) {
        SCOPED_TRACE(int(flow));
        Device.SetFlowMode(flow);
        Open();
        Device.SetActive(false);
    }
}

TEST_F(SerialPty, NothingIsSentOnOpen)
{
    Open();
    const uint8_t marker = 0x5A;
    CommSend(Device, &marker, 1);
    // Any byte sent by the open itself would reach the far end ahead of the marker and be read in
    // its place.
    EXPECT_EQ(Pty.ReadFarEnd(1), QByteArray(1, char(marker))) << "the first byte at the far end is ours";
}

TEST_F(SerialPty, OpenFailuresNameThePortAndTheDevice)
{
    const QString missing = Folder.filePath(QStringLiteral("no-such-device"));
    MapPort(43, missing);
    struct Case {
        QString portName;
        QString message;
    };
    const QString advice = QStringLiteral("plug it in or pick another port "
                                          "(USB adapters are listed by name in /dev/serial/by-id/)");
    // The three names take different ways to a device. COM43 has an entry in the map, COM200 has
    // none and falls back to /dev/ttyS199, one less than its number, and a path is used as it
    // stands. For a path the message leaves out the part in parentheses, as name and device are
    // the same.
    const Case cases[] = {
        {"COM43", QStringLiteral("Cannot open COM43 (%1): the device does not exist; %2.").arg(missing, advice)},
        {"COM200", QStringLiteral("Cannot open COM200 (/dev/ttyS199): the device does not exist; %1.").arg(advice)},
        {missing, QStringLiteral("Cannot open %1: the device does not exist; %2.").arg(missing, advice)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portName.toStdString());
        Device.SetPortName(c.portName);
        try {
            Device.SetActive(true);
            ADD_FAILURE() << "opened";
        } catch (const ESerialError& e) {
            EXPECT_EQ(e.Message, c.message);
        }
        EXPECT_FALSE(Device.Active());
    }
}

TEST_F(SerialPty, APortHeldByAnotherOpenIsReportedInUse)
{
    Open();
    // Uses the same map file and number, so both objects aim at the same slave path. The refusal
    // must leave the first one open, which the last check confirms.
    TSeryCommDevice other;
    other.SetPortMapFile(MapFile());
    other.SetPortNo(PortNo);
    try {
        other.SetActive(true);
        ADD_FAILURE() << "opened twice";
    } catch (const ESerialError& e) {
        EXPECT_EQ(e.Message, QStringLiteral("Cannot open COM42 (%1): the port is in use by another program; "
                                            "close that program or pick another port.")
                                 .arg(Pty.SlavePath()));
    }
    EXPECT_FALSE(other.Active());
    EXPECT_TRUE(Device.Active());
}

TEST_F(SerialPty, ADeviceThatGoesAwayLeavesThePortClosedAndItOpensAgainLater)
{
    Open();
    QSignalSpy lost(&Device, &TSeryCommDevice::ConnectionLost);
    Pty.WriteFarEnd("a");
    // Waits for the byte but does not read it. It stays unread across the loss so that the checks
    // further down can show it is no longer delivered.
    ASSERT_TRUE(Device.WaitForReceived(10000));

    // Hang up: the master side goes (dup2 closes it and leaves the descriptor
    // number valid for PtyPair to close later).
    const int null = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    ASSERT_GE(::dup2(null, Pty.MasterFd()), 0);
    ::close(null);

    EXPECT_TRUE(WaitUntil([&] { return !Device.Active(); }, 10000));
    // Waited for separately from Active, since the state and the signal need not change at the
    // same moment.
    ASSERT_TRUE(WaitUntil([&] { return lost.count() == 1; }, 10000));
    // Qt reports the hang-up as a read error (no detail) or, when its read
    // fails first, as a resource error with the system's text.
    const QString message = lost.at(0).at(0).toString();
    const QString expected =
        QStringLiteral("COM42 (%1) was closed: the device stopped working or was removed").arg(Pty.SlavePath());
    EXPECT_TRUE(message == expected + QLatin1Char('.') || message == expected + QStringLiteral(" (Input/output error)."))
        << message.toStdString();
    EXPECT_NO_THROW(Device.SetActive(false));
    uint8_t b = 0;
    EXPECT_FALSE(CommReadByte(Device, b));

    // The adapter is back (under another name here) and the port opens again.
    PtyPair back;
    // Only the map entry changes; the port number is not set again. The open below therefore works
    // only if COM42 is looked up in the map at each open instead of the earlier path being kept.
    MapPort(PortNo, back.SlavePath());
    Open();
    back.WriteFarEnd("z");
    EXPECT_EQ(ReadQueue(Device, 1), QByteArray("z")) << "what came before the loss is gone";
    const uint8_t reply = 'y';
    CommSend(Device, &reply, 1);
    EXPECT_EQ(back.ReadFarEnd(1), QByteArray("y"));
}

// A line that hangs up (a modem's carrier gone, the terminal hung up) reads
// as the end of its input rather than failing: the port closes as lost all
// the same, once, and nothing read before the hang-up is taken after it.
TEST_F(SerialPty, AHungUpLineLeavesThePortClosedAsLost)
{
    Open();
    QSignalSpy lost(&Device, &TSeryCommDevice::ConnectionLost);
    Pty.WriteFarEnd("a");
    ASSERT_TRUE(Device.WaitForReceived(10000));
    // Linux allows this request only to a process with administrator rights (CAP_SYS_ADMIN).
    // Elsewhere the test stops here with the error number.
    ASSERT_EQ(::ioctl(Pty.SlaveFd(), TIOCVHANGUP), 0) << "hang-up refused: " << errno;

    EXPECT_TRUE(WaitUntil([&] { return !Device.Active(); }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return lost.count() == 1; }, 10000));
    // Success means the condition stays false, so this line always costs the full 200 ms when the
    // test passes.
    EXPECT_FALSE(WaitUntil([&] { return lost.count() > 1; }, 200)) << "reported lost more than once";
    EXPECT_EQ(lost.at(0).at(0).toString(),
              QStringLiteral("COM42 (%1) was closed: the device stopped working or was removed.").arg(Pty.SlavePath()));
    EXPECT_NO_THROW(Device.SetActive(false));
}

// A port that is open cannot be opened a second time, so the second device succeeds only if
// leaving the inner block released the first one. No SetActive(false) is called: the destructor
// has to do it.
TEST_F(SerialPty, DestructionClosesThePort)
{
    {
        TSeryCommDevice first;
        first.SetPortMapFile(MapFile());
        first.SetPortNo(PortNo);
        ASSERT_NO_THROW(first.SetActive(true));
    }
    TSeryCommDevice second;
    second.SetPortMapFile(MapFile());
    second.SetPortNo(PortNo);
    EXPECT_NO_THROW(second.SetActive(true)) << "the first one let go of the port";
}

// ---- arrival chunks and direct writes ----

// Reads the queue chunk by chunk: the text of each chunk and its stamp.
std::vector<std::pair<QByteArray, uint64_t>> ReadChunks(TSeryCommDevice& device, int bufferSize = 512)
{
    std::vector<std::pair<QByteArray, uint64_t>> chunks;
    QByteArray buffer(bufferSize, '\0');
    uint64_t stamp = 0;
    // ReadChunk returns 0 once the queue is empty, which ends the loop. data() is called anew in
    // each round because left(n) can share the buffer's storage when a chunk fills it; data() then
    // detaches the buffer, so the next read does not overwrite a chunk already stored.
    while (const int n = device.ReadChunk(reinterpret_cast<uint8_t*>(buffer.data()), bufferSize, stamp))
        chunks.emplace_back(buffer.left(n), stamp);
    return chunks;
}

TEST_F(SerialPty, ReceivedBytesKeepTheChunkTheyCameInAndItsArrivalTime)
{
    Open();
    const uint64_t beforeFirst = TSeryCommDevice::MonotonicUs();
    Pty.WriteFarEnd("abc");
    // The second text is written only after the first is in the queue. This keeps the two apart as
    // separate arrivals and makes `beforeSecond` an upper limit for the first stamp.
    ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() == 3; }));
    const uint64_t beforeSecond = TSeryCommDevice::MonotonicUs();
    Pty.WriteFarEnd("defg");
    ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() == 7; }));

    const auto chunks = ReadChunks(Device);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].first, QByteArray("abc"));
    EXPECT_EQ(chunks[1].first, QByteArray("defg"));
    EXPECT_GE(chunks[0].second, beforeFirst);
    EXPECT_LT(chunks[0].second, beforeSecond) << "stamped when it arrived, not when it was read";
    EXPECT_GE(chunks[1].second, beforeSecond);
    EXPECT_EQ(Device.InQueueCount(), 0);
}

TEST_F(SerialPty, ByteReadsAndChunkReadsShareOneQueue)
{
    struct Case {
        const char* Name;
        int BytesReadFirst;  // with Read, before the chunks
        int ChunkBuffer;
        std::vector<QByteArray> Chunks;  // what ReadChunk gives afterwards
    };
    // With "abc" and "de" queued, reading 4 bytes first uses up the whole first chunk and the "d",
    // leaving "e". A buffer of 2 gives "ab", then "c" alone: a chunk read stops at the end of an
    // arrival even when the buffer has room for more.
    const Case cases[] = {
        {"chunks as they came", 0, 512, {"abc", "de"}},
        {"a byte read takes from the oldest chunk", 2, 512, {"c", "de"}},
        {"a read across a chunk's end", 4, 512, {"e"}},
        {"a small buffer splits a chunk", 0, 2, {"ab", "c", "de"}},
    };
    // One open serves all the cases. Each of them reads the queue until it is empty, so the counts
    // of 3 and 5 start from zero every time.
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Pty.WriteFarEnd("abc");
        ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() == 3; }));
        Pty.WriteFarEnd("de");
        ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() == 5; }));
        QByteArray first(c.BytesReadFirst, '\0');
        ASSERT_EQ(Device.Read(reinterpret_cast<uint8_t*>(first.data()), c.BytesReadFirst), c.BytesReadFirst);
        std::vector<QByteArray> texts;
        for (const auto& [text, stamp] : ReadChunks(Device, c.ChunkBuffer))
            texts.push_back(text);
        EXPECT_EQ(texts, c.Chunks);
    }
}

TEST_F(SerialPty, ArrivalsAreReportedOnlyWhileAskedFor)
{
    QSignalSpy arrivals(&Device, &TSeryCommDevice::BytesArrived);
    Open();
    Pty.WriteFarEnd("q");
    ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() == 1; }));
    // Runs the event loop for a while, so that a report still on its way would be delivered and
    // counted before the check for none.
    QTest::qWait(20);
    EXPECT_EQ(arrivals.count(), 0) << "off, as at start";

    Device.SetArrivalNotify(true);
    Pty.WriteFarEnd("r");
    ASSERT_TRUE(WaitUntil([&] { return arrivals.count() == 1; }));
    // Reports do not pile up: bytes that come before the receiver has read
    // the queue ride on the report already on its way or on one more.
    for (int i = 0; i < 20; ++i)
        Pty.WriteFarEnd("s");
    ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() == 22; }));
    QTest::qWait(20);
    // The queue is never read in this test, so it holds q, r and 20 times s, 22 bytes. The report
    // for r is the first; the 20 later bytes can add between one report, if they are merged, and
    // 20, if each has its own. That gives the limits 2 and 21.
    EXPECT_LE(arrivals.count(), 21);
    EXPECT_GE(arrivals.count(), 2);

    Device.SetArrivalNotify(false);
    const int before = int(arrivals.count());
    Pty.WriteFarEnd("t");
    ASSERT_TRUE(WaitUntil([&] { return Device.InQueueCount() == 23; }));
    QTest::qWait(20);
    EXPECT_EQ(arrivals.count(), before);
}

// Many writes, some going straight to the device and some waiting in the
// queue while the far end does not read: the far end gets them in order.
TEST_F(SerialPty, WritesKeepTheirOrderWhateverPathTheyTake)
{
    Open();
    QByteArray sent;
    QByteArray received;
    for (int i = 0; i < 80; ++i) {  // 7760 bytes: the transmit queue alone could hold them
        const QByteArray piece = Pattern(97, i);
        ASSERT_EQ(Device.Write(Bytes(piece), int(piece.size())), int(piece.size())) << i;
        sent += piece;
        if (i == 39)
            received += Pty.ReadFarEnd(1000, 10000);  // the far end reads a part meanwhile
    }
    // Asks for whatever is missing from the total, so it also makes up for a first read that
    // returned fewer than 1000 bytes.
    received += Pty.ReadFarEnd(int(sent.size() - received.size()), 20000);
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(WaitUntil([&] { return Device.OutQueueCount() == 0; }));
}
