// The engine lock around a nested event loop (a modal dialog's, a menu's)
// opened by an event of the host's loop: free while the loop sleeps, so the
// port's thread serves; the main thread's again for every event the loop
// handles, whatever woke it, and for the code after the loop. Run with each
// dispatcher Qt uses on Linux (the GLib one; the plain Unix one with
// QT_NO_GLIB=1), whose aboutToBlock and awake come in different places.
#include "framework/EngineLock.h"
#include "support/WaitUntil.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace {

// True when a thread other than the main one could take the lock right now.
bool AnotherThreadTakesIt()
{
    EngineLock& lock = EngineLock::Instance();
    bool taken = false;
    std::thread([&] {
        taken = lock.TryServe();
        if (taken)
            lock.EndServe();
    }).join();
    return taken;
}

class EngineLockAroundANestedLoop : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_EQ(::pipe(Pipe), 0);
        EngineLock::Instance().TurnOn();
    }
    void TearDown() override
    {
        if (Prober.joinable())
            Prober.join();
        EngineLock::Instance().TurnOff();
        ::close(Pipe[0]);
        ::close(Pipe[1]);
    }

    // What the port's thread does while the nested loop runs: takes the lock
    // as soon as it is free, then, still holding it, wakes the main thread
    // with `wake`, and lets go. Not free within 2 s, it wakes it all the same,
    // so that the loop ends.
    void StartProbing(std::function<void()> wake)
    {
        Prober = std::thread([this, wake] {
            EngineLock& lock = EngineLock::Instance();
            const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!TakenWhileAsleep && std::chrono::steady_clock::now() < by) {
                TakenWhileAsleep = lock.TryServe();
                std::this_thread::yield();
            }
            wake();
            if (!TakenWhileAsleep)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock.EndServe();
        });
    }

    // The main thread's look at the lock from inside one of the loop's events.
    void LookFromTheEvent()
    {
        ++EventsSeen;
        HeldInEvents = HeldInEvents && EngineLock::Instance().MainHolds() && !AnotherThreadTakesIt();
    }

    int Pipe[2] = {-1, -1};
    std::thread Prober;
    std::atomic<bool> TakenWhileAsleep{false};
    std::atomic<bool> Woken{false};
    int EventsSeen = 0;
    bool HeldInEvents = true;
};

TEST_F(EngineLockAroundANestedLoop, IsFreeWhileItSleepsAndHeldForEachEventWhateverWokeIt)
{
    struct Case {
        const char* name;
        // Arms what wakes the loop; the loop and the handler to call are given.
        std::function<void(EngineLockAroundANestedLoop&, QEventLoop&, const std::function<void()>&)> arm;
    };
    const Case cases[] = {
        {"a call posted from the port's thread",
         [](EngineLockAroundANestedLoop& t, QEventLoop& loop, const std::function<void()>& handle) {
             t.StartProbing([&loop, handle] { QMetaObject::invokeMethod(&loop, handle, Qt::QueuedConnection); });
         }},
        {"bytes on a socket the main thread watches",
         [](EngineLockAroundANestedLoop& t, QEventLoop& loop, const std::function<void()>& handle) {
             auto* notifier = new QSocketNotifier(t.Pipe[0], QSocketNotifier::Read, &loop);
             QObject::connect(notifier, &QSocketNotifier::activated, [&t, notifier, handle] {
                 char byte = 0;
                 EXPECT_EQ(::read(t.Pipe[0], &byte, 1), 1);
                 notifier->setEnabled(false);
                 handle();
             });
             const int fd = t.Pipe[1];
             t.StartProbing([fd] { EXPECT_EQ(::write(fd, "x", 1), 1); });
         }},
        {"a timer of the main thread",
         [](EngineLockAroundANestedLoop& t, QEventLoop& loop, const std::function<void()>& handle) {
             auto* timer = new QTimer(&loop);
             timer->setInterval(20);
             QObject::connect(timer, &QTimer::timeout, [&t, timer, handle] {
                 // The first tick may come before the port's thread got in.
                 if (t.Woken) {
                     timer->stop();
                     handle();
                 }
             });
             timer->start();
             t.StartProbing([&t] { t.Woken = true; });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakenWhileAsleep = false;
        Woken = false;
        EventsSeen = 0;
        HeldInEvents = true;
        bool afterTheLoop = false;
        bool done = false;
        EngineLock& lock = EngineLock::Instance();
        lock.Suspend();  // the host's loop
        QTimer::singleShot(0, [&] {
            // An event of the host's loop opens a nested loop, as exec() does.
            QEventLoop nested;
            c.arm(*this, nested, [&] {
                LookFromTheEvent();
                nested.quit();
            });
            nested.exec();
            afterTheLoop = lock.MainHolds() && !AnotherThreadTakesIt();
            done = true;
        });
        QEventLoop host;
        QTimer::singleShot(10000, &host, &QEventLoop::quit);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done)
                host.quit();
        });
        poll.start(5);
        host.exec();
        lock.Resume();
        Prober.join();
        ASSERT_TRUE(done);
        EXPECT_TRUE(TakenWhileAsleep) << "the lock stayed held while the nested loop slept";
        EXPECT_EQ(EventsSeen, 1);
        EXPECT_TRUE(HeldInEvents) << "an event of the nested loop ran without the lock";
        EXPECT_TRUE(afterTheLoop) << "the code after the nested loop ran without the lock";
        EXPECT_TRUE(lock.MainHolds()) << "the host's code after its loop";
    }
}

// A pass that only looks for events without sleeping (processEvents, as a
// long piece of work may run) keeps the hold it runs in; Suspend lets go.
TEST_F(EngineLockAroundANestedLoop, APassThatDoesNotSleepKeepsTheHold)
{
    EngineLock& lock = EngineLock::Instance();
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    EXPECT_FALSE(AnotherThreadTakesIt());
    while (!ran)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_TRUE(lock.MainHolds());
    EXPECT_FALSE(AnotherThreadTakesIt());
    lock.Suspend();
    EXPECT_TRUE(AnotherThreadTakesIt());
    lock.Resume();
    EXPECT_FALSE(AnotherThreadTakesIt());
}

// Work that touches nothing a request reaches lets go for its length, also
// from inside another such piece, and the hold is back at its end, when it
// ends by an exception too.
TEST_F(EngineLockAroundANestedLoop, LetGoFreesItForTheWorkAndTakesItBackAtItsEnd)
{
    EngineLock& lock = EngineLock::Instance();
    {
        const EngineLock::MainHold event;  // an event of the host's start
        try {
            const EngineLock::LetGo reading;
            EXPECT_TRUE(AnotherThreadTakesIt());
            {
                const EngineLock::LetGo inner;
                EXPECT_TRUE(AnotherThreadTakesIt());
            }
            EXPECT_TRUE(AnotherThreadTakesIt()) << "the inner one took it back";
            throw std::runtime_error("refused");
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(lock.MainHolds());
        EXPECT_FALSE(AnotherThreadTakesIt());
    }
    EXPECT_FALSE(AnotherThreadTakesIt()) << "the start's own hold";
}

}  // namespace
