// Faults injected by the real main window's engine, seen from a libmodbus
// master (and raw frames) on the other end of a socat pair: what the master
// reports for each fault, whether the request was carried out, how often a
// rule strikes, and when the replies arrive. The window runs in this process
// with its event loop kept going by the test thread; the master runs on a
// thread of its own.
#include "RawPort.h"
#include "WindowOnLinkFixture.h"
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "serial/TSeryCommDevice.h"
#include "support/FrameHelpers.h"
#include "support/QtPrinters.h"
#include "support/WaitUntil.h"

#include <QCheckBox>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>

namespace {

using Values = std::vector<uint16_t>;
using SteadyClock = std::chrono::steady_clock;
constexpr int AnswerTimeoutMs = 2000;
// Used where no reply is the expected outcome: long against a bus-mode round
// trip of a few milliseconds, short enough to keep the test quick.
constexpr int SilenceTimeoutMs = 400;

double MsBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

FaultRule Every(std::vector<uint8_t> functions = {})
{
    FaultRule rule;
    rule.On = true;
    rule.How = FaultRule::Rate::Every;
    rule.Functions = std::move(functions);
    return rule;
}

FaultRule EveryNth(int nth)
{
    FaultRule rule = Every();
    rule.How = FaultRule::Rate::EveryNth;
    rule.Nth = nth;
    return rule;
}

FaultRule Percent(int percent)
{
    FaultRule rule = Every();
    rule.How = FaultRule::Rate::Percent;
    rule.Percent = percent;
    return rule;
}

// A master call and how long it took, from the request going out to the
// answer (or the error), measured on the master's thread.
struct TimedResult {
    MasterResult Result;
    SteadyClock::time_point Start;
    SteadyClock::time_point End;
    double Ms() const { return MsBetween(Start, End); }
};

class FaultInjection : public WindowOnLinkFixture<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(WindowOnLinkFixture::SetUp());
        // Bus mode, as a fault is tried on a real bus; the settings file
        // leaves it off.
        Form->CheckBoxFastReply->click();
        ASSERT_TRUE(Form->Bus.BusMode());

        // When the engine took each request and when each reply (or part of
        // one) left, on the steady clock.
        QObject::connect(&Form->Bus, &TSlaveBus::FrameHandled, &Form->Bus,
                         [this] { Handled.push_back(SteadyClock::now()); });
        QObject::connect(&Form->Bus, &TSlaveBus::ReplySent, &Form->Bus, [this] { Sent.push_back(SteadyClock::now()); });
    }

    // Reads register 3 (holding 33) `rounds` times with a 200 ms delay on:
    // each reply is held 200 to 210 ms in the engine and takes at least
    // `masterMinMs` at the master. The master's figures go to `figures`.
    void ReadDelayed(int rounds, double masterMinMs, std::ostringstream& figures, double& fastestMs)
    {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            Handled.clear();
            Sent.clear();
            const TimedResult timed = Timed([](ModbusMaster& m) { return m.ReadHolding(3, 1); });
            EXPECT_EQ(timed.Result.Values, Values{33}) << ::testing::PrintToString(timed.Result);
            ASSERT_EQ(Handled.size(), 1u);
            ASSERT_EQ(Sent.size(), 1u);
            const double heldMs = MsBetween(Handled[0], Sent[0]);
            figures << (round ? ", " : "") << timed.Ms() << " (held " << heldMs << ")";
            EXPECT_GE(heldMs, 200.0);
            EXPECT_LE(heldMs, 210.0);
            EXPECT_GE(timed.Ms(), masterMinMs);
            fastestMs = std::min(fastestMs, timed.Ms());
        }
    }

    // Runs `call` on a thread of its own; this thread keeps the window
    // running until the call is back, and then until no reply is left
    // waiting, so that a late part cannot fall into the next exchange.
    template <typename Call>
    auto OnMaster(Call call, int boundMs = 20000) -> decltype(call(std::declval<ModbusMaster&>()))
    {
        ModbusMaster* master = Master.get();
        auto result = std::async(std::launch::async, [master, call] { return call(*master); });
        const bool back =
            WaitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, boundMs);
        EXPECT_TRUE(back) << "the master call did not come back";
        EXPECT_TRUE(WaitUntil([this] { return Form->Bus.RepliesWaiting() == 0; }))
            << Form->Bus.RepliesWaiting() << " replies still waiting";
        return result.get();  // bounded by the master's response timeout
    }

    template <typename Call>
    TimedResult Timed(Call call)
    {
        return OnMaster([call](ModbusMaster& master) {
            // The master throws away old bytes before its request; that is
            // not part of the exchange timed.
            TimedResult timed;
            timed.Start = SteadyClock::now();
            timed.Result = call(master);
            timed.End = SteadyClock::now();
            return timed;
        });
    }

    std::vector<SteadyClock::time_point> Handled;
    std::vector<SteadyClock::time_point> Sent;
};

TEST_F(FaultInjection, NoReplyCarriesOutTheWriteAndSendsNothing)
{
    FaultSettings faults;
    faults.NoReply = Every();
    Form->Device().SetFaults(faults);
    Master->SetResponseTimeout(SilenceTimeoutMs);
    const MasterResult result = OnMaster([](ModbusMaster& m) { return m.WriteRegister(7, 4321); });
    EXPECT_EQ(result.Rc, -1) << ::testing::PrintToString(result);
    EXPECT_EQ(result.Errno, ETIMEDOUT) << modbus_strerror(result.Errno);
    EXPECT_EQ(Form->HoldingRegs[7], 4321);
    EXPECT_TRUE(Sent.empty());

    Form->Device().SetFaults(FaultSettings());
    Master->SetResponseTimeout(AnswerTimeoutMs);
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(7, 1); }).Values, Values{4321});
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The exception is the reply, for reads and writes alike, and the write is
// not carried out. libmodbus reports exception code c as MODBUS_ENOBASE + c.
TEST_F(FaultInjection, AnInjectedExceptionIsTheReplyAndTheWriteIsNotCarriedOut)
{
    struct Case {
        const char* name;
        uint8_t code;
        int error;
    };
    const Case cases[] = {
        {"04 server failure", 0x04, EMBXSFAIL},
        {"0B gateway target failed to respond", 0x0B, EMBXGTAR},
        {"01 illegal function", 0x01, EMBXILFUN},
    };
    Form->HoldingRegs[20] = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultSettings faults;
        faults.Exception = Every();
        faults.ExceptionCode = c.code;
        Form->Device().SetFaults(faults);

        const MasterResult write = OnMaster([](ModbusMaster& m) { return m.WriteRegister(20, 999); });
        EXPECT_EQ(write.Rc, -1) << ::testing::PrintToString(write);
        EXPECT_EQ(write.Errno, c.error) << modbus_strerror(write.Errno);
        EXPECT_EQ(Form->HoldingRegs[20], 5);

        const MasterResult read = OnMaster([](ModbusMaster& m) { return m.ReadHolding(20, 1); });
        EXPECT_EQ(read.Rc, -1) << ::testing::PrintToString(read);
        EXPECT_EQ(read.Errno, c.error) << modbus_strerror(read.Errno);
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A corrupt reply: the request was carried out, and the master reports what
// libmodbus makes of the damage. Each row tries a read of two registers
// (reply 01 03 04 hi lo hi lo crc crc) and a write of 0x0065 to register 30
// (its echo 01 06 00 1E 00 65 crc crc).
TEST_F(FaultInjection, ACorruptReplyGivesTheMasterItsError)
{
    struct Case {
        const char* name;
        Corruption how;
        int amount;  // CutBytes or ChangedByteAt
        int readError;
        int writeError;  // 0: libmodbus takes the damaged echo for a good one
    };
    const Case cases[] = {
        {"bad CRC", Corruption::BadCrc, 0, EMBBADCRC, EMBBADCRC},
        {"another device's address", Corruption::OtherDevice, 0, EMBBADSLAVE, EMBBADSLAVE},
        // The master waits for the bytes that never come.
        {"last byte cut", Corruption::CutShort, 1, ETIMEDOUT, ETIMEDOUT},
        {"CRC and a data byte cut", Corruption::CutShort, 3, ETIMEDOUT, ETIMEDOUT},
        // Byte 1: the function code 03/06 becomes FC/F9, which reads as an
        // exception reply: libmodbus takes 5 bytes and their CRC fails.
        {"function code changed", Corruption::ChangedByte, 1, EMBBADCRC, EMBBADCRC},
        // Byte 3: the first data byte of the read, the low address byte of
        // the write's echo, which libmodbus 3.1.6 does not compare.
        {"a data byte changed", Corruption::ChangedByte, 3, 0, 0},
    };
    // Short enough to keep the timeout rows quick; the slave sends a reply
    // in one write, so no gap inside a whole one comes near it.
    Master->SetByteTimeout(200);
    std::vector<QByteArray> replies;
    QObject::connect(&Form->Bus, &TSlaveBus::ReplySent, &Form->Bus,
                     [&replies](const SentReply& sent) { replies.push_back(sent.Bytes); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultSettings faults;
        faults.Corrupt = Every();
        faults.CorruptHow = c.how;
        faults.CutBytes = c.amount;
        faults.ChangedByteAt = c.amount;
        Form->Device().SetFaults(faults);
        Form->HoldingRegs[30] = 0;
        Form->HoldingRegs[31] = 0x1234;

        const MasterResult read = OnMaster([](ModbusMaster& m) { return m.ReadHolding(30, 2); });
        if (c.readError) {
            EXPECT_EQ(read.Rc, -1) << ::testing::PrintToString(read);
            EXPECT_EQ(read.Errno, c.readError) << modbus_strerror(read.Errno);
        } else {
            // The changed byte comes through as a value.
            EXPECT_EQ(read.Values, (Values{0xFF00, 0x1234})) << ::testing::PrintToString(read);
        }

        replies.clear();
        const MasterResult write = OnMaster([](ModbusMaster& m) { return m.WriteRegister(30, 0x0065); });
        if (c.writeError) {
            EXPECT_EQ(write.Rc, -1) << ::testing::PrintToString(write);
            EXPECT_EQ(write.Errno, c.writeError) << modbus_strerror(write.Errno);
        } else {
            EXPECT_TRUE(write.Ok()) << ::testing::PrintToString(write);
            // What was taken for the echo carried another address.
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(Spaced(replies[0]), Spaced(WithCrc("01 06 00 E1 00 65")));
        }
        EXPECT_EQ(Form->HoldingRegs[30], 0x0065);
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A reply sent in two parts: the master gives up when the gap is longer
// than its byte timeout, and takes the reply whole when it is shorter.
TEST_F(FaultInjection, ASplitReplyFailsOnlyWhenItsGapExceedsTheMastersByteTimeout)
{
    struct Case {
        const char* name;
        int gapMs;
        int splitAt;
        int error;  // 0: the reply is taken
    };
    const Case cases[] = {
        {"500 ms gap, halves", 500, 0, ETIMEDOUT},
        {"500 ms gap after the address", 500, 1, ETIMEDOUT},
        {"2 ms gap, halves", 2, 0, 0},
        {"2 ms gap before the CRC", 2, 7, 0},
    };
    // Far from both gaps, as a loaded machine can hold a part back by tens
    // of milliseconds.
    Master->SetByteTimeout(150);
    Form->HoldingRegs[40] = 0xBEEF;
    Form->HoldingRegs[41] = 0x0102;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultSettings faults;
        faults.Split = Every();
        faults.SplitGapMs = c.gapMs;
        faults.SplitAt = c.splitAt;
        Form->Device().SetFaults(faults);
        Sent.clear();

        const MasterResult read = OnMaster([](ModbusMaster& m) { return m.ReadHolding(40, 2); });
        if (c.error) {
            EXPECT_EQ(read.Rc, -1) << ::testing::PrintToString(read);
            EXPECT_EQ(read.Errno, c.error) << modbus_strerror(read.Errno);
        } else {
            EXPECT_EQ(read.Values, (Values{0xBEEF, 0x0102})) << ::testing::PrintToString(read);
        }
        EXPECT_EQ(Sent.size(), 2u) << "the reply did not go out in two parts";
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The delay, measured twice. Per request, on the engine's own stamps: from
// taking the request to handing its reply to the line, 200 ms and at most
// 10 ms more. At the master, from its request to the answer: never under
// 200 ms, and with a bus-mode round trip on top (the pty passes bytes at
// once, bus mode takes a whole request as it arrives) at most 210 ms. The
// master's figure also holds the wake-ups of socat, the serial thread and
// the window's thread, which a loaded machine can put off by tens of
// milliseconds for one request; so 210 ms is asserted on the fastest of ten
// requests, which a fault that adds time to every reply cannot meet.
TEST_F(FaultInjection, ADelayedReplyArrivesAfterTheDelay)
{
    FaultSettings faults;
    faults.Delay = Every();
    faults.DelayMs = 200;
    Form->Device().SetFaults(faults);
    Form->HoldingRegs[3] = 33;
    std::ostringstream figures;
    double fastestMs = 1e9;
    ASSERT_NO_FATAL_FAILURE(ReadDelayed(10, 200.0, figures, fastestMs));
    EXPECT_LE(fastestMs, 210.0) << figures.str();
    RecordProperty("delays_ms", figures.str());
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// Every third request covered gets no reply; every one is carried out.
TEST_F(FaultInjection, EveryNthStrikesExactlyTheNthRequests)
{
    FaultSettings faults;
    faults.NoReply = EveryNth(3);
    Form->Device().SetFaults(faults);
    for (int request = 1; request <= 9; ++request) {
        SCOPED_TRACE(request);
        const bool silent = request % 3 == 0;
        Master->SetResponseTimeout(silent ? SilenceTimeoutMs : AnswerTimeoutMs);
        const auto value = uint16_t(request * 11);
        const MasterResult result =
            OnMaster([request, value](ModbusMaster& m) { return m.WriteRegister(50 + request, value); });
        if (silent) {
            EXPECT_EQ(result.Errno, ETIMEDOUT) << ::testing::PrintToString(result);
        } else {
            EXPECT_TRUE(result.Ok()) << ::testing::PrintToString(result);
        }
        EXPECT_EQ(Form->HoldingRegs[50 + request], value);
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// 2000 requests at 25 %: the count of exceptions is binomial, mean 500 and
// standard deviation sqrt(2000 x 0.25 x 0.75) = 19.4. Outside 500 +- 5 sd
// (403 to 597) happens with a chance of 6e-7 for a fair generator, whatever
// its seed; a rule that struck every 4th request, or never, or always, or at
// 20 % or 30 % (mean 400 or 600) falls outside.
TEST_F(FaultInjection, APercentageStrikesThatShareOfRequests)
{
    constexpr int Requests = 2000;
    FaultSettings faults;
    faults.Exception = Percent(25);
    faults.ExceptionCode = 0x04;
    Form->Device().SetFaults(faults);
    const uint32_t seed = std::random_device{}();
    Form->Device().Injector().Seed(seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Form->HoldingRegs[9] = 99;
    Master->SetResponseTimeout(1000);

    struct Counts {
        int Answered = 0;
        int Exceptions = 0;
        int Other = 0;
        int StruckInARow = 0;  // the longest run of struck requests
        MasterResult FirstOther;
    };
    const Counts counts = OnMaster(
        [](ModbusMaster& m) {
            Counts tally;
            int run = 0;
            for (int i = 0; i < Requests; ++i) {
                const MasterResult result = m.ReadHolding(9, 1);
                if (result.Ok() && result.Values == Values{99}) {
                    ++tally.Answered;
                    run = 0;
                } else if (result.Errno == EMBXSFAIL) {
                    ++tally.Exceptions;
                    tally.StruckInARow = std::max(tally.StruckInARow, ++run);
                } else if (tally.Other++ == 0) {
                    tally.FirstOther = result;
                }
            }
            return tally;
        },
        120000);
    EXPECT_EQ(counts.Other, 0) << "first: " << ::testing::PrintToString(counts.FirstOther);
    EXPECT_EQ(counts.Answered + counts.Exceptions, Requests);
    EXPECT_GE(counts.Exceptions, 403);
    EXPECT_LE(counts.Exceptions, 597);
    // Struck at random, not every 4th: in 2000 requests a run of two comes
    // about 2000 x 0.25^2 x 0.75 = 94 times, so none at all has a chance of
    // about e^-94.
    EXPECT_GE(counts.StruckInARow, 2);
    RecordProperty("exceptions", counts.Exceptions);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A rule for some function codes leaves the others alone.
TEST_F(FaultInjection, AFunctionListLimitsTheFaultToItsFunctions)
{
    FaultSettings faults;
    faults.Exception = Every({0x06, 0x10});
    faults.ExceptionCode = 0x04;
    Form->Device().SetFaults(faults);
    Form->HoldingRegs[60] = 600;
    Form->InputRegs[60] = 601;
    Form->Coils[60] = 1;

    ExpectMasterSteps({
        {"03 read holding", [](ModbusMaster& m) { return m.ReadHolding(60, 1); }, 0, {600}},
        {"04 read input registers", [](ModbusMaster& m) { return m.ReadInputRegisters(60, 1); }, 0, {601}},
        {"01 read coils", [](ModbusMaster& m) { return m.ReadCoils(60, 1); }, 0, {1}},
        {"06 write one register", [](ModbusMaster& m) { return m.WriteRegister(60, 7); }, EMBXSFAIL, {}},
        {"16 write registers",
         [](ModbusMaster& m) {
             return m.WriteRegisters(60, {8, 9});
         },
         EMBXSFAIL,
         {}},
        {"05 write a coil", [](ModbusMaster& m) { return m.WriteCoil(61, true); }, 0, {}},
    });
    EXPECT_EQ(Form->HoldingRegs[60], 600);
    EXPECT_EQ(Form->HoldingRegs[61], 0);
    EXPECT_EQ(Form->Coils[61], 1);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A write delayed 200 ms and a read right behind it that no fault covers:
// the read's reply waits for the write's, as a busy device answers in order.
// Sent as raw frames, since libmodbus waits for each reply before the next
// request.
TEST_F(FaultInjection, RepliesLeaveInTheOrderOfTheirRequests)
{
    FaultSettings faults;
    faults.Delay = Every({0x06});
    faults.DelayMs = 200;
    Form->Device().SetFaults(faults);
    RawPort port;
    QString error;
    ASSERT_TRUE(port.Open(Pair.MasterPath(), &error)) << error.toStdString();
    port.Discard();

    const QByteArray write = WithCrc("01 06 00 0A 00 2A");  // register 10 = 42
    const QByteArray read = WithCrc("01 03 00 0A 00 01");   // register 10
    const QByteArray expected = write + WithCrc("01 03 02 00 2A");
    struct Arrival {
        QByteArray Bytes;
        double Ms = 0;
    };
    const auto start = SteadyClock::now();
    ASSERT_TRUE(port.Write(write));
    // The read goes out once the write was taken, so that the two are two
    // requests and not one frame.
    ASSERT_TRUE(WaitUntil([&] { return Handled.size() == 1; }));
    auto arrival = std::async(std::launch::async, [&port, &expected, start] {
        Arrival got;
        got.Bytes = port.Read(int(expected.size()), 2000);
        got.Ms = MsBetween(start, SteadyClock::now());
        return got;
    });
    ASSERT_TRUE(port.Write(read));
    ASSERT_TRUE(WaitUntil([&] { return arrival.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    const Arrival got = arrival.get();
    EXPECT_EQ(Spaced(got.Bytes), Spaced(expected));
    EXPECT_GE(got.Ms, 200.0);
    ASSERT_EQ(Handled.size(), 2u);
    ASSERT_EQ(Sent.size(), 2u);
    EXPECT_TRUE(Handled[1] < Sent[0]) << "the read was taken only after the write's reply left: the order was not tried";
    EXPECT_EQ(Form->HoldingRegs[10], 42);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// Polled reception (bus mode off) commits the same faults. It takes a
// request at the next tick of its 100 ms timer, after 11 ms of silence; the
// delay is added to that, counted from the moment the request is taken.
TEST_F(FaultInjection, PolledReceptionGetsTheFaultsAndTheDelayAddsToItsOwnTiming)
{
    Form->CheckBoxFastReply->click();
    ASSERT_FALSE(Form->Bus.BusMode());
    Form->HoldingRegs[3] = 33;

    FaultSettings exception;
    exception.Exception = Every();
    exception.ExceptionCode = 0x04;
    Form->Device().SetFaults(exception);
    const MasterResult refused = OnMaster([](ModbusMaster& m) { return m.WriteRegister(3, 1); });
    EXPECT_EQ(refused.Errno, EMBXSFAIL) << ::testing::PrintToString(refused);
    EXPECT_EQ(Form->HoldingRegs[3], 33);

    FaultSettings delay;
    delay.Delay = Every();
    delay.DelayMs = 200;
    Form->Device().SetFaults(delay);
    std::ostringstream figures;
    double fastestMs = 1e9;
    // The 11 ms of silence are counted on a millisecond clock, so at least
    // 10 ms pass before the request is taken.
    ASSERT_NO_FATAL_FAILURE(ReadDelayed(3, 200.0 + 10.0, figures, fastestMs));
    // At most a timer period and the silence before the request is taken;
    // 30 ms for a late tick. As in bus mode, the master's figure is bounded
    // above on the fastest request only.
    EXPECT_LE(fastestMs, 200.0 + 100.0 + 11.0 + 30.0) << figures.str();
    RecordProperty("polled_delays_ms", figures.str());
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

}  // namespace
