// Events of requests served on another thread (bus mode on the serial
// port's thread) come out of the bus's signals on the bus's own thread, in
// the order they happened: when the bus's thread asks, before any event of
// its own, and by themselves within a slice of the event loop.
#include "slave/SlaveBus.h"
#include "support/WaitUntil.h"

#include <QEvent>
#include <QThread>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Heard {
    std::vector<std::string> What;
    std::vector<QThread*> On;
};

void Listen(TSlaveBus& bus, Heard& heard)
{
    const auto note = [&heard](std::string what) {
        heard.What.push_back(std::move(what));
        heard.On.push_back(QThread::currentThread());
    };
    QObject::connect(&bus, &TSlaveBus::FrameHandled, &bus,
                     [note](const HandledFrame& frame) { note("frame " + std::to_string(frame.Sequence)); });
    QObject::connect(&bus, &TSlaveBus::ReplySent, &bus,
                     [note](const SentReply& sent) { note("reply " + std::to_string(sent.Sequence)); });
    QObject::connect(&bus, &TSlaveBus::GoodFrameReceived, &bus, [note] { note("accepted"); });
}

HandledFrame Frame(uint64_t sequence)
{
    HandledFrame frame;
    frame.Sequence = sequence;
    return frame;
}

SentReply Reply(uint64_t sequence)
{
    SentReply sent;
    sent.Sequence = sequence;
    return sent;
}

// A bus whose events are heard on this thread.
class BusEventsLater : public ::testing::Test {
protected:
    BusEventsLater() { Listen(Bus, Got); }

    TSlaveBus Bus;
    Heard Got;
    TransportEvents& Events = Bus.Events();
};

TEST_F(BusEventsLater, EventsOfAnotherThreadComeOutOnTheBussThreadInTheirOrder)
{

    std::thread([&] {
        Events.Accepted();
        Events.Handled(Frame(1));
        Events.Sent(Reply(1));
    }).join();
    EXPECT_TRUE(Got.What.empty()) << "nothing comes out on the other thread";
    Bus.DeliverEvents();
    EXPECT_EQ(Got.What, (std::vector<std::string>{"accepted", "frame 1", "reply 1"}));

    // One of the bus's own thread comes after those still waiting.
    std::thread([&] { Events.Handled(Frame(2)); }).join();
    Events.Handled(Frame(3));
    EXPECT_EQ(Got.What, (std::vector<std::string>{"accepted", "frame 1", "reply 1", "frame 2", "frame 3"}));

    // Unasked, within a slice of the event loop.
    std::thread([&] {
        Events.Handled(Frame(4));
        Events.Sent(Reply(4));
    }).join();
    ASSERT_TRUE(WaitUntil([&] { return Got.What.size() == 7; }, 1000));
    EXPECT_EQ(Got.What[5], "frame 4");
    EXPECT_EQ(Got.What[6], "reply 4");
    for (QThread* on : Got.On)
        EXPECT_EQ(on, QThread::currentThread());
    // And again after a slice without Events.
    EXPECT_FALSE(WaitUntil([&] { return Got.What.size() > 7; }, 3 * TSlaveBus::EventSliceMs));
    std::thread([&] { Events.Handled(Frame(5)); }).join();
    ASSERT_TRUE(WaitUntil([&] { return Got.What.size() == 8; }, 1000));
    EXPECT_EQ(Got.What[7], "frame 5");
}

// What wakes the bus's thread: the queued calls and the timers it handles.
class WakeCount : public QObject {
public:
    WakeCount() { QCoreApplication::instance()->installEventFilter(this); }
    ~WakeCount() override { QCoreApplication::instance()->removeEventFilter(this); }
    int Wakes = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall || event->type() == QEvent::Timer)
            ++Wakes;
        return QObject::eventFilter(watched, event);
    }
};

// A request now and then costs the bus's thread one wake-up: its events go
// out at once, with no slice after them to find nothing.
TEST_F(BusEventsLater, AnEventASliceAfterTheLastDeliveryWakesTheBussThreadOnce)
{
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
        QThread::msleep(2 * TSlaveBus::EventSliceMs);
        const WakeCount count;
        std::thread([&] { Events.Handled(Frame(sequence)); }).join();
        ASSERT_TRUE(WaitUntil([&] { return Got.What.size() == sequence; }, 1000));
        EXPECT_FALSE(WaitUntil([] { return false; }, 3 * TSlaveBus::EventSliceMs));
        EXPECT_EQ(count.Wakes, 1) << "frame " << sequence;
    }
}

// Frames accepted in a row on another thread light the indicator once;
// an event between them parts them.
TEST_F(BusEventsLater, AcceptancesInARowComeOutOnce)
{

    std::thread([&] {
        for (int i = 0; i < 5; ++i)
            Events.Accepted();
        Events.Handled(Frame(1));
        Events.Accepted();
        Events.Accepted();
    }).join();
    Bus.DeliverEvents();
    EXPECT_EQ(Got.What, (std::vector<std::string>{"accepted", "frame 1", "accepted"}));
    // Those of the bus's own thread come out each.
    Events.Accepted();
    Events.Accepted();
    EXPECT_EQ(Got.What.size(), 5u);
}

}  // namespace
