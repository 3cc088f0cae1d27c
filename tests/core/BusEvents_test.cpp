// What the bus did, queued to another thread and read there: each event owns
// its bytes, so the request's buffer may be gone and the reply's parts sent
// long before the other thread looks.
#include "modbus/BusEvents.h"
#include "modbus/FrameSummary.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"
#include "support/ManualClock.h"
#include "support/RecordingLine.h"
#include "support/WaitUntil.h"

#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Heard {
    QThread* Thread;
    std::string Line;  // the JSON monitor's line, the time left out
};

TEST(BusEvents, QueuedToAnotherThreadTheyAreReadThereWhole)
{
    ManualClock clock;
    RecordingLine line(clock);
    TSlaveBus bus(clock);
    bus.SetLink(&line);
    bus.Device(0).Bank().HoldingRegs[5] = 0x002A;
    FaultSettings faults;
    faults.Split.On = true;
    faults.SplitAt = 3;
    faults.SplitGapMs = 5;
    faults.Delay.On = true;
    faults.DelayMs = 20;
    bus.Device(0).SetFaults(faults);

    QThread reader;
    QObject inReader;
    inReader.moveToThread(&reader);
    reader.start();
    QMutex lock;
    std::vector<Heard> heard;
    const auto hear = [&](const QByteArray& json) {
        QMutexLocker locked(&lock);
        heard.push_back({QThread::currentThread(), json.toStdString()});
    };
    QObject::connect(
        &bus, &TSlaveBus::FrameHandled, &inReader, [&](const HandledFrame& frame) { hear(RequestJson("T", frame)); },
        Qt::QueuedConnection);
    QObject::connect(
        &bus, &TSlaveBus::ReplySent, &inReader, [&](const SentReply& sent) { hear(ReplyJson("T", sent)); },
        Qt::QueuedConnection);

    // The reader is held until every event is out and the request's bytes
    // are overwritten.
    QSemaphore hold;
    QMetaObject::invokeMethod(
        &inReader, [&] { hold.acquire(); }, Qt::QueuedConnection);
    QByteArray request = WithCrc("01 03 00 05 00 01");
    bus.ProcessRequest(Raw(request), uint32_t(request.size()));
    request.fill('\xEE');
    ASSERT_TRUE(clock.RunDown());
    ASSERT_EQ(line.Sent.size(), 2u);
    hold.release();

    ASSERT_TRUE(WaitUntil(
        [&] {
            QMutexLocker locked(&lock);
            return heard.size() == 3;
        },
        2000));
    const std::string answer = WithCrc("01 03 02 00 2A").toHex().toStdString();
    const std::vector<std::string> expected{
        R"({"time": "T", "seq": 1, "dir": "rx", "device": 1, "function": 3, "bytes": ")" +
            WithCrc("01 03 00 05 00 01").toHex().toStdString() +
            R"(", "outcome": "answered", "faults": ["split", "delay"], "delayMs": 20})",
        R"({"time": "T", "seq": 1, "dir": "tx", "device": 1, "function": 3, "bytes": ")" + answer.substr(0, 6) +
            R"(", "part": 1, "parts": 2, "faults": ["split", "delay"], "delayMs": 20})",
        R"({"time": "T", "seq": 1, "dir": "tx", "device": 1, "function": 3, "bytes": ")" + answer.substr(6) +
            R"(", "part": 2, "parts": 2, "faults": ["split", "delay"], "delayMs": 20})",
    };
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].Thread, &reader) << i;
        EXPECT_EQ(heard[i].Line, expected[i]) << i;
    }
    reader.quit();
    reader.wait();
}

// The fields a monitor reads are the event's own: the unit, the function and
// the request's time on the bus's clock.
TEST(BusEvents, AFrameCarriesItsUnitFunctionTimeAndTransport)
{
    ManualClock clock;
    RecordingLine line(clock);
    TSlaveBus bus(clock);
    bus.SetLink(&line);
    std::vector<HandledFrame> frames;
    QObject::connect(&bus, &TSlaveBus::FrameHandled, &bus, [&](const HandledFrame& frame) { frames.push_back(frame); });
    const QByteArray read = WithCrc("01 03 00 05 00 01");
    bus.ProcessRequest(Raw(read), uint32_t(read.size()));
    clock.AdvanceMs(7);
    bus.ProcessRequest(Raw(read), 1);  // an address alone
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Transport, RtuTransport());
    EXPECT_EQ(frames[0].Unit, 1);
    EXPECT_EQ(frames[0].Function, 3);
    EXPECT_EQ(frames[0].ServedBy, 1);
    EXPECT_EQ(frames[0].Sequence, 1u);
    EXPECT_EQ(frames[1].ArrivedUs - frames[0].ArrivedUs, 7000u);
    EXPECT_EQ(frames[1].Unit, 1);
    EXPECT_EQ(frames[1].Function, -1);
    EXPECT_EQ(frames[1].Outcome, FrameOutcome::TooShort);
    EXPECT_EQ(frames[1].Sequence, 2u);
}

}  // namespace
