// TTerminationSignals: SIGTERM, SIGINT and SIGHUP sent to this process reach the
// callback from the event loop, and the process lives on.
#include "framework/TerminationSignals.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iterator>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t ReceivedByPrevious = 0;
extern "C" void CountInPrevious(int)
{
    ReceivedByPrevious = ReceivedByPrevious + 1;
}

// Puts a counting handler in place of the default for every handled signal, so that a
// signal the object under test lets through, or fails to put back, is counted
// instead of ending the test run; the handlers found are put back afterwards.
class TerminationSignalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction counting = {};
        counting.sa_handler = CountInPrevious;
        sigemptyset(&counting.sa_mask);
        for (size_t i = 0; i < std::size(TTerminationSignals::Handled); ++i)
            ASSERT_EQ(sigaction(TTerminationSignals::Handled[i], &counting, &Original[i]), 0);
        ReceivedByPrevious = 0;
    }
    void TearDown() override
    {
        for (size_t i = 0; i < std::size(TTerminationSignals::Handled); ++i)
            sigaction(TTerminationSignals::Handled[i], &Original[i], nullptr);
    }
    static bool HandlerIsCounting(int signal)
    {
        struct sigaction now = {};
        sigaction(signal, nullptr, &now);
        return now.sa_handler == CountInPrevious;
    }

    struct sigaction Original[std::size(TTerminationSignals::Handled)] = {};
};

TEST_F(TerminationSignalsTest, EachSignalReachesTheCallbackFromTheEventLoop)
{
    struct Case {
        const char* Name;
        std::function<void()> Send;
        std::vector<int> Received;
    };
    const Case cases[] = {
        {"raise SIGTERM", [] { raise(SIGTERM); }, {SIGTERM}},
        {"SIGINT sent to the process", [] { kill(getpid(), SIGINT); }, {SIGINT}},
        {"SIGTERM and SIGINT before the loop runs",
         [] {
             raise(SIGTERM);
             raise(SIGINT);
         },
         {SIGTERM, SIGINT}},
        {"SIGHUP: the terminal went away", [] { kill(getpid(), SIGHUP); }, {SIGHUP}},
    };
    std::vector<int> received;
    TTerminationSignals termination([&](int signal) { received.push_back(signal); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        received.clear();
        c.Send();
        EXPECT_TRUE(received.empty()) << "the callback waits for the event loop";
        EXPECT_TRUE(WaitUntil([&] { return received.size() >= c.Received.size(); }));
        QCoreApplication::processEvents();  // nothing more arrives
        EXPECT_EQ(received, c.Received);
        EXPECT_EQ(ReceivedByPrevious, 0);
    }
}

TEST_F(TerminationSignalsTest, TheHandlersFoundArePutBackAtTheEnd)
{
    int calls = 0;
    {
        TTerminationSignals termination([&](int) { ++calls; });
        EXPECT_FALSE(HandlerIsCounting(SIGTERM));
        EXPECT_FALSE(HandlerIsCounting(SIGINT));
    }
    EXPECT_TRUE(HandlerIsCounting(SIGTERM));
    EXPECT_TRUE(HandlerIsCounting(SIGINT));
    raise(SIGTERM);
    raise(SIGINT);
    QCoreApplication::processEvents();
    EXPECT_EQ(ReceivedByPrevious, 2);
    EXPECT_EQ(calls, 0);
}

// The handlers write to one pipe; a second object would take it from the first.
TEST_F(TerminationSignalsTest, OnlyOneObjectAtATime)
{
    std::vector<int> received;
    std::optional<TTerminationSignals> first(std::in_place, [&](int signal) { received.push_back(signal); });
    EXPECT_THROW(TTerminationSignals([](int) {}), std::logic_error);
    raise(SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return !received.empty(); }));
    first.reset();
    TTerminationSignals second([](int) {});  // free again
}

// Closing the window from the callback ends the object that called it.
TEST_F(TerminationSignalsTest, CallbackMayEndTheObject)
{
    std::optional<TTerminationSignals> termination;
    int calls = 0;
    termination.emplace([&](int) {
        ++calls;
        termination.reset();
    });
    raise(SIGTERM);
    raise(SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return !termination.has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(HandlerIsCounting(SIGTERM));
}

}  // namespace
