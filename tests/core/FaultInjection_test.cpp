// Faults injected on purpose: which strike a request, what they do to a
// reply, and how the engine carries them out (order, delay, split) on a
// scripted line.
#include "modbus/FaultInjection.h"
#include "modbus/FrameSummary.h"
#include "registers/SlaveEngine.h"
#include "support/FrameHelpers.h"
#include "support/RecordingLine.h"
#include "support/QtPrinters.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

FaultRule On(FaultRule::Rate how = FaultRule::Rate::Every, int value = 0, std::vector<uint8_t> functions = {})
{
    FaultRule rule;
    rule.On = true;
    rule.How = how;
    rule.Nth = value;
    rule.Percent = value;
    rule.Functions = std::move(functions);
    return rule;
}

// Which requests of a run of functions a rule strikes, as "x" and ".".
std::string Pattern(const FaultRule& rule, const std::vector<uint8_t>& functions)
{
    FaultSettings settings;
    settings.NoReply = rule;
    FaultInjector injector;
    injector.SetSettings(settings);
    std::string out;
    for (const uint8_t function : functions)
        out += injector.Decide(function).NoReply ? 'x' : '.';
    return out;
}

TEST(FaultInjector, RatesAndFunctionListsDecideWhichRequestsAreStruck)
{
    const std::vector<uint8_t> reads(9, 3);
    const std::vector<uint8_t> mixed = {3, 6, 3, 6, 3, 6, 16, 6};
    struct Case {
        const char* Name;
        FaultRule Rule;
        std::vector<uint8_t> Functions;
        const char* Expected;
    };
    const Case cases[] = {
        {"off", FaultRule(), reads, "........."},
        {"every request", On(), reads, "xxxxxxxxx"},
        {"every 3rd", On(FaultRule::Rate::EveryNth, 3), reads, "..x..x..x"},
        {"every 1st is every one", On(FaultRule::Rate::EveryNth, 1), reads, "xxxxxxxxx"},
        {"0 percent", On(FaultRule::Rate::Percent, 0), reads, "........."},
        {"100 percent", On(FaultRule::Rate::Percent, 100), reads, "xxxxxxxxx"},
        {"writes only", On(FaultRule::Rate::Every, 0, {6, 16}), mixed, ".x.x.xxx"},
        {"every 2nd write: reads are not counted", On(FaultRule::Rate::EveryNth, 2, {6}), mixed, "...x...x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Pattern(c.Rule, c.Functions), c.Expected);
    }
}

TEST(FaultInjector, APercentageStrikesAboutThatShareWhateverTheSeed)
{
    for (const uint32_t seed : {1u, 2u, 20261216u}) {
        FaultSettings settings;
        settings.NoReply = On(FaultRule::Rate::Percent, 25);
        FaultInjector injector;
        injector.Seed(seed);
        injector.SetSettings(settings);
        int struck = 0;
        for (int i = 0; i < 20000; ++i)
            struck += injector.Decide(3).NoReply ? 1 : 0;
        // 20000 x 0.25 = 5000, standard deviation 61: within 6 of them.
        EXPECT_NEAR(struck, 5000, 6 * 61) << "seed " << seed;
    }
}

TEST(FaultInjector, NoReplyComesFirstThenTheExceptionThenWhatIsDoneToTheReply)
{
    FaultSettings settings;
    settings.Delay = On();
    settings.DelayMs = 250;
    settings.Exception = On();
    settings.Corrupt = On();
    settings.Split = On();
    FaultInjector injector;
    injector.SetSettings(settings);
    InjectedFaults all = injector.Decide(3);
    EXPECT_TRUE(all.Exception && all.Corrupt && all.Split);
    EXPECT_EQ(all.ExceptionCode, 0x04);
    EXPECT_EQ(all.DelayMs, 250u);
    EXPECT_EQ(InjectedText(all), "exception 04 (injected), bad CRC (injected), split (injected), "
                                 "delayed 250 ms (injected)");

    settings.NoReply = On();
    injector.SetSettings(settings);
    const InjectedFaults none = injector.Decide(3);
    EXPECT_TRUE(none.NoReply);
    EXPECT_FALSE(none.Exception || none.Corrupt || none.Split || none.DelayMs) << "nothing is sent to do it to";
    EXPECT_EQ(InjectedText(none), "no reply (injected)");

    settings = FaultSettings();
    settings.Delay = On();
    settings.DelayRandom = true;
    settings.DelayMinMs = 40;
    settings.DelayMaxMs = 60;
    injector.SetSettings(settings);
    for (int i = 0; i < 200; ++i) {
        const uint32_t ms = injector.Decide(3).DelayMs;
        ASSERT_GE(ms, 40u);
        ASSERT_LE(ms, 60u);
    }
}

TEST(FaultInjector, CorruptionsOfAReply)
{
    const QByteArray reply = WithCrc("01 03 04 12 34 00 0A");  // 9 bytes
    struct Case {
        const char* Name;
        Corruption How;
        int Parameter;
        QByteArray Expected;  // empty: only the CRC must fail
    };
    const Case cases[] = {
        {"bad CRC", Corruption::BadCrc, 0, {}},
        {"another device, with a good CRC", Corruption::OtherDevice, 0, WithCrc("02 03 04 12 34 00 0A")},
        {"cut short by 2 bytes", Corruption::CutShort, 2, reply.left(7)},
        {"cut short by more than it has: one byte stays", Corruption::CutShort, 50, reply.left(1)},
        {"byte 3 changed, with a good CRC", Corruption::ChangedByte, 3, WithCrc("01 03 04 ED 34 00 0A")},
        {"a byte past the data: the last before the CRC", Corruption::ChangedByte, 40, WithCrc("01 03 04 12 34 00 F5")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FaultSettings settings;
        settings.CorruptHow = c.How;
        settings.CutBytes = c.Parameter;
        settings.ChangedByteAt = c.Parameter;
        FaultInjector injector;
        injector.SetSettings(settings);
        QByteArray bytes = reply;
        const uint32_t length = injector.Corrupt(reinterpret_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()));
        bytes.truncate(int(length));
        if (c.Expected.isEmpty()) {
            EXPECT_EQ(bytes.size(), reply.size());
            EXPECT_EQ(bytes.left(7), reply.left(7));
            EXPECT_NE(Spaced(WithCrc(bytes.left(7))), Spaced(bytes));
        } else {
            EXPECT_EQ(Spaced(bytes), Spaced(c.Expected));
        }
    }
}

TEST(FaultInjector, TheMonitorsWordsForAnInjectedFault)
{
    InjectedFaults none;
    InjectedFaults noReply;
    noReply.NoReply = true;
    InjectedFaults exception;
    exception.Exception = true;
    exception.ExceptionCode = 0x0A;
    InjectedFaults lateAndCut;
    lateAndCut.DelayMs = 250;
    lateAndCut.Corrupt = true;
    lateAndCut.CorruptHow = Corruption::CutShort;
    struct Case {
        FrameOutcome Outcome;
        uint8_t Code;
        InjectedFaults Injected;
        const char* Expected;
    };
    const Case cases[] = {
        {FrameOutcome::Answered, 0, none, "answered"},
        {FrameOutcome::Answered, 0, noReply, "no reply (injected)"},
        {FrameOutcome::Exception, 0x0A, exception, "exception 0A (injected)"},
        {FrameOutcome::Answered, 0, lateAndCut, "answered, cut short (injected), delayed 250 ms (injected)"},
        {FrameOutcome::Exception, 0x02, lateAndCut, "exception 02, cut short (injected), delayed 250 ms (injected)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReportText(c.Outcome, c.Code, c.Injected), QString::fromUtf8(c.Expected));
}


class EngineFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        Slave.SetLink(&Line);
        QObject::connect(&Slave, &TSlaveEngine::FrameHandled, &Slave,
                         [this](const uint8_t*, uint32_t, FrameOutcome outcome, uint8_t code,
                                const InjectedFaults& injected) {
                             Outcomes.push_back(outcome);
                             Codes.push_back(code);
                             Injected.push_back(injected);
                         });
        QObject::connect(&Slave, &TSlaveEngine::FaultsChanged, &Slave, [this](bool on) { Switches.push_back(on); });
    }
    void Ask(const QByteArray& frame)
    {
        Slave.ProcessRequest(reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()));
    }

    RecordingLine Line;
    TSlaveEngine Slave;
    std::vector<FrameOutcome> Outcomes;
    std::vector<uint8_t> Codes;
    std::vector<InjectedFaults> Injected;
    std::vector<bool> Switches;
};

const QByteArray Write5 = WithCrc("01 06 00 05 00 09");

TEST_F(EngineFaults, NoReplyCarriesTheRequestOutAnExceptionDoesNot)
{
    FaultSettings settings;
    settings.NoReply = On();
    Slave.SetFaults(settings);
    Ask(Write5);
    EXPECT_TRUE(Line.Sent.empty());
    EXPECT_EQ(Slave.Bank().HoldingRegs[5], 9);

    settings = FaultSettings();
    settings.Exception = On();
    settings.ExceptionCode = 0x0B;
    Slave.SetFaults(settings);
    Ask(WithCrc("01 06 00 06 00 09"));
    EXPECT_EQ(Slave.Bank().HoldingRegs[6], 0);
    EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(WithCrc("01 86 0B"))});
    ASSERT_EQ(Outcomes.size(), 2u);
    EXPECT_EQ(Outcomes[1], FrameOutcome::Exception);
    EXPECT_EQ(Codes[1], 0x0B);
    EXPECT_TRUE(Injected[1].Exception);
}

TEST_F(EngineFaults, OnlyRequestsForThisDeviceAreStruckAndCounted)
{
    FaultSettings settings;
    settings.Exception = On(FaultRule::Rate::EveryNth, 2);
    Slave.SetFaults(settings);
    Ask(WithCrc("02 03 00 00 00 01"));  // another device: ignored, not counted
    Ask(WithCrc("01 03 00 00 00 01"));
    Ask(WithCrc("01 03 00 00 00 01"));  // the 2nd for this device
    ASSERT_EQ(Line.Sent.size(), 2u);
    EXPECT_EQ(Line.Sent[0], Spaced(WithCrc("01 03 02 00 00")));
    EXPECT_EQ(Line.Sent[1], Spaced(WithCrc("01 83 04")));

    // An added device address is this device too.
    ProtocolOptions options;
    options.MoreAddresses = {5};
    Slave.SetProtocolOptions(options);
    Ask(WithCrc("05 03 00 00 00 01"));
    Ask(WithCrc("05 03 00 00 00 01"));
    ASSERT_EQ(Line.Sent.size(), 4u);
    EXPECT_EQ(Line.Sent[2], Spaced(WithCrc("05 03 02 00 00")));
    EXPECT_EQ(Line.Sent[3], Spaced(WithCrc("05 83 04")));
}

TEST_F(EngineFaults, ADelayedReplyHoldsTheNextBehindIt)
{
    FaultSettings settings;
    settings.Delay = On(FaultRule::Rate::Every, 0, {6});
    settings.DelayMs = 80;
    Slave.SetFaults(settings);
    const auto start = std::chrono::steady_clock::now();
    Ask(Write5);
    Ask(WithCrc("01 03 00 05 00 01"));  // not delayed itself
    EXPECT_TRUE(Line.Sent.empty()) << "both wait";
    EXPECT_EQ(Slave.RepliesWaiting(), 2);
    ASSERT_TRUE(WaitUntil([&] { return Line.Sent.size() == 2; }, 2000));
    EXPECT_EQ(Line.Sent[0], Spaced(Write5)) << "in the order of their requests";
    EXPECT_EQ(Line.Sent[1], Spaced(WithCrc("01 03 02 00 09")));
    EXPECT_GE(Line.SentAt[0] - start, std::chrono::milliseconds(80));
    ASSERT_EQ(Injected.size(), 2u);
    EXPECT_EQ(Injected[0].DelayMs, 80u);
    EXPECT_FALSE(Injected[1].Any());
}

TEST_F(EngineFaults, ASplitReplyGoesOutInTwoPartsTheGapApart)
{
    FaultSettings settings;
    settings.Split = On();
    settings.SplitGapMs = 30;
    settings.SplitAt = 3;
    Slave.SetFaults(settings);
    Ask(Write5);
    ASSERT_TRUE(WaitUntil([&] { return Line.Sent.size() == 2; }, 2000));
    EXPECT_EQ(Line.Sent[0], Spaced(Write5.left(3)));
    EXPECT_EQ(Line.Sent[1], Spaced(Write5.mid(3)));
    EXPECT_GE(Line.SentAt[1] - Line.SentAt[0], std::chrono::milliseconds(30));
}

TEST_F(EngineFaults, SwitchingReportsOnlyTheFirstOnAndTheLastOff)
{
    FaultSettings settings;
    settings.NoReply = On();
    Slave.SetFaults(settings);
    settings.Delay = On();
    Slave.SetFaults(settings);
    Slave.SetFaults(FaultSettings());
    EXPECT_EQ(Switches, (std::vector<bool>{true, false}));
    EXPECT_FALSE(Slave.FaultsOn());
    Ask(Write5);
    EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(Write5)}) << "all off: answered at once";
}

TEST_F(EngineFaults, AnOpenOrCloseDropsTheRepliesStillWaiting)
{
    FaultSettings settings;
    settings.Delay = On();
    settings.DelayMs = 50;
    Slave.SetFaults(settings);
    Ask(Write5);
    Slave.ResetReception();
    EXPECT_EQ(Slave.RepliesWaiting(), 0);
    EXPECT_FALSE(WaitUntil([&] { return !Line.Sent.empty(); }, 200));
}

}  // namespace
