// What the GUI thread and the port's thread share, driven from one thread:
// the receive queue's chunk record as bytes are taken in pieces, as the queue
// fills and as it is emptied, and when a write may go straight to the device,
// on a real pseudo-terminal. The ring itself is ByteRing_test's; bytes
// crossing threads on a port are SerialPort_test's.
#include "serial/SerialChannel.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One call on the receive side and what it must give. The stamps stand for
// a scripted clock: only which stamp comes out with which bytes matters.
struct RxStep {
    enum Kind { Put, Take, Chunk, Resize, Start } Kind;
    std::string Bytes;  // Put: offered; Take, Chunk: expected out
    int Count;          // Put: expected taken; Take, Chunk: asked for; Resize: size
    uint64_t Stamp;     // Put: arrival; Chunk: expected, when bytes come out
    int CountAfter;     // Rx.Count() afterwards
};

RxStep Put(const std::string& bytes, uint64_t stamp, int taken, int countAfter)
{
    return {RxStep::Put, bytes, taken, stamp, countAfter};
}
RxStep Take(int asked, const std::string& expected, int countAfter)
{
    return {RxStep::Take, expected, asked, 0, countAfter};
}
RxStep Chunk(int asked, const std::string& expected, uint64_t stamp, int countAfter)
{
    return {RxStep::Chunk, expected, asked, stamp, countAfter};
}
RxStep ResizeTo(int size)
{
    return {RxStep::Resize, std::string(), size, 0, 0};
}
RxStep StartSession()
{
    return {RxStep::Start, std::string(), 0, 0, 0};
}

struct RxCase {
    const char* Name;
    int QueueSize;
    std::vector<RxStep> Steps;
};

void RunRxCase(const RxCase& c)
{
    SerialChannel channel(c.QueueSize);
    for (size_t i = 0; i < c.Steps.size(); ++i) {
        const RxStep& s = c.Steps[i];
        SCOPED_TRACE(testing::Message() << c.Name << ", step " << i);
        std::vector<uint8_t> out(size_t(std::max(s.Count, 0)) + 8, uint8_t('#'));
        switch (s.Kind) {
        case RxStep::Put:
            EXPECT_EQ(channel.PutReceived(reinterpret_cast<const uint8_t*>(s.Bytes.data()), int(s.Bytes.size()), s.Stamp),
                      s.Count);
            break;
        case RxStep::Take: {
            const int n = channel.TakeReceived(out.data(), s.Count);
            EXPECT_EQ(std::string(out.begin(), out.begin() + n), s.Bytes);
            break;
        }
        case RxStep::Chunk: {
            uint64_t stamp = ~uint64_t(0);
            const int n = channel.TakeChunk(out.data(), s.Count, stamp);
            EXPECT_EQ(std::string(out.begin(), out.begin() + n), s.Bytes);
            if (n > 0) {
                EXPECT_EQ(stamp, s.Stamp);
            }
            break;
        }
        case RxStep::Resize:
            channel.ResizeRx(s.Count);
            EXPECT_EQ(channel.Rx.Size(), s.Count);
            break;
        case RxStep::Start: channel.StartSession(-1); break;
        }
        EXPECT_EQ(channel.Rx.Count(), s.CountAfter);
    }
}

}  // namespace

TEST(SerialChannel, ChunksKeepTheirStampsAcrossPartialTakes)
{
    const RxCase cases[] = {
        {"a byte take across a chunk's end leaves the next chunk's rest its stamp",
         64,
         {Put("abc", 100, 3, 3), Put("de", 200, 2, 5), Put("fgh", 300, 3, 8), Take(4, "abcd", 4), Chunk(9, "e", 200, 3),
          Chunk(9, "fgh", 300, 0), Chunk(9, "", 0, 0)}},
        {"part of a chunk taken leaves the rest its stamp",
         64,
         {Put("abcdef", 100, 6, 6), Put("gh", 200, 2, 8), Chunk(2, "ab", 100, 6), Chunk(3, "cde", 100, 3),
          Take(2, "fg", 1), Chunk(9, "h", 200, 0)}},
        {"a chunk take stops at the chunk's end however much is asked",
         64,
         {Put("ab", 100, 2, 2), Put("cd", 200, 2, 4), Chunk(100, "ab", 100, 2), Chunk(100, "cd", 200, 0)}},
        {"taking everything leaves no record behind",
         64,
         {Put("ab", 100, 2, 2), Put("cd", 200, 2, 4), Take(10, "abcd", 0), Put("ef", 300, 2, 2), Chunk(9, "ef", 300, 0)}},
    };
    for (const RxCase& c : cases)
        RunRxCase(c);
}

// A queue of 8 holds 7 bytes. The record must count what the queue took, not
// what was offered, or every later chunk comes out with the wrong stamp.
TEST(SerialChannel, AFullQueueDropsBytesAndRecordsOnlyWhatItTook)
{
    const RxCase cases[] = {
        {"a chunk cut short, then one that finds no room",
         8,
         {Put("abcde", 100, 5, 5), Put("fghij", 200, 2, 7), Put("k", 300, 0, 7), Chunk(9, "abcde", 100, 2),
          Chunk(9, "fg", 200, 0), Chunk(9, "", 0, 0), Put("xy", 400, 2, 2), Chunk(9, "xy", 400, 0)}},
        {"room made by a take goes to the next chunk",
         6,
         {Put("abcd", 100, 4, 4), Take(3, "abc", 1), Put("efgh", 200, 4, 5), Put("i", 300, 0, 5), Chunk(9, "d", 100, 4),
          Chunk(9, "efgh", 200, 0)}},
    };
    for (const RxCase& c : cases)
        RunRxCase(c);
}

TEST(SerialChannel, ANewSizeAndAnOpenEmptyTheQueueAndItsRecord)
{
    const RxCase cases[] = {
        {"a new size",
         64,
         {Put("abc", 100, 3, 3), Take(1, "a", 2), ResizeTo(16), Chunk(9, "", 0, 0), Put("de", 200, 2, 2),
          Chunk(9, "de", 200, 0)}},
        {"the same size", 64, {Put("abc", 100, 3, 3), ResizeTo(64), Put("de", 200, 2, 2), Chunk(9, "de", 200, 0)}},
        {"an open",
         64,
         {Put("abc", 100, 3, 3), Put("de", 200, 2, 5), Chunk(1, "a", 100, 4), StartSession(), Take(9, "", 0),
          Put("xyz", 500, 3, 3), Chunk(9, "xyz", 500, 0)}},
    };
    for (const RxCase& c : cases)
        RunRxCase(c);
}

namespace {

// A pseudo-terminal opened as the port opens its device (raw, non-blocking):
// the channel writes to the slave, the test reads the master.
class ChannelOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(Master, 0);
        ::fcntl(Slave, F_SETFL, ::fcntl(Slave, F_GETFL) | O_NONBLOCK);
    }

    // What reached the far end before a marker the test writes to the slave
    // itself after the call under test: bytes the call sent come first, and
    // the marker shows that nothing more is on its way.
    std::string SentBeforeMarker()
    {
        const char marker = '|';
        bool markerWritten = false;  // a full line takes it once the far end has read
        std::string got;
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            if (!markerWritten)
                markerWritten = ::write(Slave, &marker, 1) == 1;
            char buffer[4096];
            const ssize_t n = ::read(Master, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, size_t(n));
                if (markerWritten && got.back() == marker) {
                    got.pop_back();
                    return got;
                }
                continue;
            }
            pollfd p{Master, POLLIN, 0};
            ::poll(&p, 1, int(std::max<qint64>(deadline.remainingTime(), 1)));
        }
        ADD_FAILURE() << "the marker did not arrive; got " << got.size() << " bytes";
        return got;
    }

    PtyPair Pty;
    const int Master = Pty.MasterFd();
    const int Slave = Pty.SlaveFd();
};

void Queue(SerialChannel& channel, const std::string& bytes)
{
    channel.Tx.Put(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
}

}  // namespace

// A direct write must never overtake bytes written earlier: none while bytes
// wait in the transmit queue or in QSerialPort's buffer, and none once the
// descriptor is given up (its number may already be another file's).
TEST_F(ChannelOnPty, ADirectWriteKeepsTheOrderOrWritesNothing)
{
    struct Case {
        const char* Name;
        std::function<void(SerialChannel&, int fd)> Before;
        std::string Written;
        int Returned;
        std::string FarEnd;
        int QueuedAfter;  // Tx.Count(): a direct write never touches the queue
    };
    const Case cases[] = {
        {"an open port with nothing waiting", [](SerialChannel& c, int fd) { c.Fd = fd; }, "reply", 5, "reply", 0},
        {"bytes wait in the transmit queue",
         [](SerialChannel& c, int fd) {
             c.Fd = fd;
             Queue(c, "older");
         },
         "reply", 0, "", 5},
        {"bytes wait in the port's own buffer",
         [](SerialChannel& c, int fd) {
             c.Fd = fd;
             c.PortBuffered = true;
         },
         "reply", 0, "", 0},
        {"the port is closed", [](SerialChannel&, int) {}, "reply", 0, "", 0},
        {"the session ended",
         [](SerialChannel& c, int fd) {
             c.StartSession(fd);
             c.EndSession();
         },
         "reply", 0, "", 0},
        {"an open drops what waited and writes again",
         [](SerialChannel& c, int fd) {
             Queue(c, "older");
             c.PortBuffered = true;
             c.StartSession(fd);
         },
         "reply", 5, "reply", 0},
        {"nothing to write", [](SerialChannel& c, int fd) { c.Fd = fd; }, "", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SerialChannel channel(64);
        c.Before(channel, Slave);
        EXPECT_EQ(channel.WriteDirect(reinterpret_cast<const uint8_t*>(c.Written.data()), int(c.Written.size())),
                  c.Returned);
        EXPECT_EQ(SentBeforeMarker(), c.FarEnd);
        EXPECT_EQ(channel.Tx.Count(), c.QueuedAfter);
    }
}

// More than the line takes at once: the count returned is exactly what went
// out, so the caller queues the right rest, and the call does not wait.
TEST_F(ChannelOnPty, AFullLineTakesPartAndSaysHowMuch)
{
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char('a' + i % 23);
    SerialChannel channel(64);
    channel.StartSession(Slave);
    const int sent = channel.WriteDirect(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, int(bytes.size())) << "a pseudo-terminal holds less than a megabyte";
    EXPECT_EQ(SentBeforeMarker(), bytes.substr(0, size_t(sent)));
}
