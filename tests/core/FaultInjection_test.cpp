// Faults injected on purpose: which strike a request, what they do to a
// reply, and how the bus carries them out on the RTU reply frame of the
// device that has them (order, delay, split) on a scripted line.
#include "modbus/FaultInjection.h"
#include "modbus/FrameSummary.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"
#include "support/ManualClock.h"
#include "support/QtPrinters.h"
#include "support/RecordingLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Builds a rule that is switched on. The one value goes into both Nth and Percent, because How
// decides which of the two counts: with EveryNth and 3 the rule strikes every 3rd request,
// whatever Percent says. An empty function list puts no limit on the functions struck.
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
    // The rule is set as the NoReply fault alone, so each mark in the result is that rule's own
    // decision. The injector is new on each call, so an every-Nth count starts from zero and one
    // case cannot shift the next.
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
    // Nine reads let an every-3rd rule strike three times, at requests 3, 6 and 9. In the mixed
    // run function 6 stands at places 2, 4, 6 and 8, and function 16 at place 7.
    const std::vector<uint8_t> reads(9, 3);
    const std::vector<uint8_t> mixed = {3, 6, 3, 6, 3, 6, 16, 6};
    struct Case {
        const char* Name;
        FaultRule Rule;
        std::vector<uint8_t> Functions;
        const char* Expected;
    };
    // In the last case just function 6 is listed, so the count moves at places 2, 4, 6 and 8 and
    // the strikes fall on 4 and 8. The function 16 at place 7 neither counts nor is struck. The
    // case before it lists both functions, which adds place 7 to the strikes.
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
        // The settings carry no seed here, so the injector's own seed drives the draws. A seed in
        // the settings would override it, and all three rounds would then test the same sequence.
        injector.Seed(seed);
        injector.SetSettings(settings);
        int struck = 0;
        for (int i = 0; i < 20000; ++i)
            struck += injector.Decide(3).NoReply ? 1 : 0;
        // 20000 x 0.25 = 5000, standard deviation 61: within 6 of them.
        EXPECT_NEAR(struck, 5000, 6 * 61) << "seed " << seed;
    }
}

// A seeded percentage strikes the same requests on every run: in two
// injectors, and again when the settings are set anew. Without a seed the
// injector's own seed, as printed, replays the run.
TEST(FaultInjector, ASeededPercentageStrikesTheSameRequestsInTwoRuns)
{
    FaultSettings settings;
    settings.NoReply = On(FaultRule::Rate::Percent, 20);
    // Takes the injector by reference, so a second call goes on from where the first left the
    // random sequence. To get the same pattern from an injector already used, its settings have to
    // be set again first.
    const auto run = [](FaultInjector& injector) {
        std::string struck;
        for (int i = 0; i < 200; ++i)
            struck += injector.Decide(3).NoReply ? 'x' : '.';
        return struck;
    };
    settings.Seed = 20261217u;
    FaultInjector first;
    first.SetSettings(settings);
    FaultInjector second;
    second.Seed(5);  // its own seed does not count beside the settings'
    second.SetSettings(settings);
    // The first injector has now used up 200 draws. The second, given the same settings, has to
    // match it although its own seed is 5.
    const std::string pattern = run(first);
    EXPECT_EQ(run(second), pattern);
    first.SetSettings(settings);
    EXPECT_EQ(run(first), pattern) << "the settings set again start from the seed";
    // Equality alone would also hold for two patterns without a single strike. These bounds rule
    // that out, and a pattern of all strikes too; both lie more than five deviations from 40.
    const auto count = std::count(pattern.begin(), pattern.end(), 'x');
    EXPECT_GT(count, 10);  // 200 x 0.2 = 40, standard deviation 5.7
    EXPECT_LT(count, 70);
    settings.Seed = 20261218u;
    second.SetSettings(settings);
    EXPECT_NE(run(second), pattern) << "another seed, other requests";

    // Without a seed in the settings the injector falls back on its own. SeedInUse is read after
    // the 200 draws and still gives the seed the run began with, so a new injector given that seed
    // repeats the run from its first request.
    settings.Seed.reset();
    FaultInjector unseeded;
    unseeded.SetSettings(settings);
    const std::string drawn = run(unseeded);
    FaultInjector replay;
    replay.Seed(unseeded.SeedInUse());
    replay.SetSettings(settings);
    EXPECT_EQ(run(replay), drawn);
    EXPECT_EQ(replay.SeedInUse(), unseeded.SeedInUse());
}

TEST(FaultInjector, NoReplyComesFirstThenTheExceptionThenWhatIsDoneToTheReply)
{
    FaultSettings settings;
    // Each fault except NoReply is on, to show that they combine on one request. The exception
    // code and the kind of corruption are left at their defaults, which the checks below pin as 04
    // and a bad CRC.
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
    // The order of the words is fixed: the exception, then the corruption, the split and last the
    // delay. It does not follow the order in which the settings were made.
    EXPECT_EQ(InjectedText(all), "exception 04 (injected), bad CRC (injected), split (injected), "
                                 "delayed 250 ms (injected)");

    // The other faults stay on in the same settings, so their absence from the decision comes from
    // NoReply taking precedence and not from their being off.
    settings.NoReply = On();
    injector.SetSettings(settings);
    const InjectedFaults none = injector.Decide(3);
    EXPECT_TRUE(none.NoReply);
    EXPECT_FALSE(none.Exception || none.Corrupt || none.Split || none.DelayMs) << "nothing is sent to do it to";
    EXPECT_EQ(InjectedText(none), "no reply (injected)");

    // Starts from fresh settings, since a NoReply left on would suppress the delay as well. With
    // DelayRandom the time is drawn between the two bounds, and both 40 and 60 are allowed values.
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
    // Address, function, a byte count of 4, four data bytes and two CRC bytes. Byte positions in
    // the cases count from 0, so byte 3 is the first data byte, 12, and byte 6 the last before the
    // CRC, 0A.
    const QByteArray reply = WithCrc("01 03 04 12 34 00 0A");  // 9 bytes
    struct Case {
        const char* Name;
        Corruption How;
        int Parameter;
        QByteArray Expected;  // empty: only the CRC must fail
    };
    // Another device means the address plus one, 01 to 02. A changed byte has all its bits
    // inverted: 12 becomes ED and 0A becomes F5. Parameters past the frame are limited: cutting 50
    // of 9 bytes leaves one, and position 40 falls back to byte 6. Where the address or a byte
    // changes, the CRC is made anew, so the frame passes the CRC check with wrong contents.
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
        // The parameter goes into both fields, and the kind of corruption picks the one it needs.
        // Cutting by 2 thus leaves byte 2 unchanged although ChangedByteAt is 2 as well.
        settings.CutBytes = c.Parameter;
        settings.ChangedByteAt = c.Parameter;
        FaultInjector injector;
        injector.SetSettings(settings);
        QByteArray bytes = reply;
        // Corrupt works in place and returns the new length, which the array has to be cut to
        // afterwards. Asking for writable data first detaches the array from the reply it was
        // copied from, so the reply stays intact for the comparisons and the next case.
        const uint32_t length = injector.Corrupt(reinterpret_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()));
        bytes.truncate(int(length));
        // For a bad CRC the exact wrong bytes are left open. The length and the first 7 bytes have
        // to be unchanged, and a CRC computed over those 7 must give a different frame, so the
        // difference lies in the CRC alone.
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
    // An injected missing reply or exception takes the place of the outcome's words, while a
    // corruption and a delay are added after them. The last row holds an exception 02 that was not
    // injected: it stands without the mark and just the faults after it carry one.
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

// A frame served at one of a device's added addresses names the device; at
// its own address, or served by none, it does not.
TEST(FaultInjector, TheMonitorNamesTheDeviceThatServedAnAddedAddress)
{
    InjectedFaults none;
    InjectedFaults delayed;
    delayed.DelayMs = 40;
    const QByteArray toFive = WithCrc("05 03 00 00 00 01");
    const QByteArray toSeventeen = WithCrc("11 03 00 00 00 01");
    struct Case {
        const char* Name;
        const QByteArray* Frame;
        FrameOutcome Outcome;
        InjectedFaults Injected;
        uint8_t ServedBy;
        const char* Expected;
    };
    const Case cases[] = {
        {"at an added address", &toFive, FrameOutcome::Answered, none, 17, "answered by device 17"},
        {"at an added address, delayed", &toFive, FrameOutcome::Answered, delayed, 17,
         "answered, delayed 40 ms (injected) by device 17"},
        {"at its own address", &toSeventeen, FrameOutcome::Answered, none, 17, "answered"},
        {"served by none", &toFive, FrameOutcome::OtherDevice, none, 0, "for another device"},
        {"no frame given", nullptr, FrameOutcome::Answered, none, 17, "answered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const int unit = c.Frame ? uint8_t((*c.Frame)[0]) : -1;
        EXPECT_EQ(ReportText(c.Outcome, 0, c.Injected, unit, c.ServedBy), QString::fromUtf8(c.Expected));
    }
}

// A bus of two devices: 1 without faults, and 17 (added address 5), whose
// faults the tests set.
class BusFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        Slave.SetLink(&Line);
        Faulty = Slave.AddDevice();
        Faulty->SetDeviceAddressText(QStringLiteral("17"));
        ProtocolOptions options;
        options.MoreAddresses = {5};
        Faulty->SetProtocolOptions(options, QStringLiteral("5"));
        QObject::connect(&Slave, &TSlaveBus::FrameHandled, &Slave, [this](const HandledFrame& frame) {
            Outcomes.push_back(frame.Outcome);
            Codes.push_back(frame.ExceptionCode);
            Injected.push_back(frame.Injected);
            ServedBy.push_back(frame.ServedBy);
        });
        QObject::connect(&Slave, &TSlaveBus::FaultsChanged, &Slave, [this](bool on) { Switches.push_back(on); });
    }
    void Ask(const QByteArray& frame) { Slave.ProcessRequest(Raw(frame), uint32_t(frame.size())); }

    ManualClock Clock;
    RecordingLine Line{Clock};
    TSlaveBus Slave{Clock};
    TSlaveDevice* Faulty = nullptr;
    std::vector<FrameOutcome> Outcomes;
    std::vector<uint8_t> Codes;
    std::vector<InjectedFaults> Injected;
    std::vector<uint8_t> ServedBy;
    std::vector<bool> Switches;
};

// Writes 9 to register 5 of device 17, which is hex 11. A normal reply to function 06 repeats the
// request, so the tests also use this frame as the expected reply.
const QByteArray Write5 = WithCrc("11 06 00 05 00 09");

// Each kind of fault acts on the RTU frame of the faulty device's reply: the
// address it carries, its CRC, its bytes and its timing; the other device
// answers as usual meanwhile.
TEST_F(BusFaults, EveryFaultActsOnTheReplyFrameOfTheDeviceThatHasIt)
{
    Faulty->Bank().HoldingRegs[5] = 0x002A;
    const QByteArray request = WithCrc("11 03 00 05 00 01");
    const QByteArray reply = WithCrc("11 03 02 00 2A");
    const QByteArray toFirst = WithCrc("01 03 00 05 00 01");
    const QByteArray firstReply = WithCrc("01 03 02 00 00");
    struct Case {
        const char* Name;
        FaultSettings Settings;
        std::vector<QByteArray> Sent;  // empty with BadCrc: checked apart
        int MinGapMs;                  // between the request and the first part, or between the parts of a split
    };
    const auto with = [](auto change) {
        FaultSettings settings;
        change(settings);
        return settings;
    };
    const Case cases[] = {
        {"bad CRC", with([](FaultSettings& f) { f.Corrupt = On(); }), {}, 0},
        {"another device address",
         with([](FaultSettings& f) {
             f.Corrupt = On();
             f.CorruptHow = Corruption::OtherDevice;
         }),
         {WithCrc("12 03 02 00 2A")},
         0},
        {"cut short",
         with([](FaultSettings& f) {
             f.Corrupt = On();
             f.CorruptHow = Corruption::CutShort;
             f.CutBytes = 2;
         }),
         {reply.left(5)},
         0},
        {"a changed byte",
         with([](FaultSettings& f) {
             f.Corrupt = On();
             f.CorruptHow = Corruption::ChangedByte;
             f.ChangedByteAt = 3;
         }),
         {WithCrc("11 03 02 FF 2A")},
         0},
        {"split",
         with([](FaultSettings& f) {
             f.Split = On();
             f.SplitAt = 3;
             f.SplitGapMs = 30;
         }),
         {reply.left(3), reply.mid(3)},
         30},
        {"delay",
         with([](FaultSettings& f) {
             f.Delay = On();
             f.DelayMs = 60;
         }),
         {reply},
         60},
        {"no reply", with([](FaultSettings& f) { f.NoReply = On(); }), {}, 0},
        {"exception",
         with([](FaultSettings& f) {
             f.Exception = On();
             f.ExceptionCode = 0x06;
         }),
         {WithCrc("11 83 06")},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Line.Sent.clear();
        Line.SentAtUs.clear();
        Injected.clear();
        ServedBy.clear();
        Faulty->SetFaults(c.Settings);
        const uint64_t asked = Clock.NowUs();
        Ask(request);
        const bool silent = c.Settings.NoReply.On;
        const size_t parts = silent ? 0 : c.Sent.empty() ? 1 : c.Sent.size();
        ASSERT_TRUE(Clock.RunDown());
        EXPECT_EQ(Slave.RepliesWaiting(), 0);
        ASSERT_EQ(Line.Sent.size(), parts);
        if (parts > 0 && c.Sent.empty()) {
            const QByteArray sent = QByteArray::fromHex(QByteArray::fromStdString(Line.Sent[0]).replace(' ', ""));
            EXPECT_EQ(Spaced(sent.left(5)), Spaced(reply.left(5)));
            EXPECT_EQ(sent.size(), reply.size());
            EXPECT_NE(ReferenceCrc(sent), 0) << "the CRC fails";
        }
        for (size_t i = 0; i < c.Sent.size(); ++i)
            EXPECT_EQ(Line.Sent[i], Spaced(c.Sent[i])) << "part " << i;
        if (c.MinGapMs > 0) {
            const uint64_t from = c.Sent.size() > 1 ? Line.SentAtUs[0] : asked;
            EXPECT_GE(Line.SentAtUs.back() - from, uint64_t(c.MinGapMs) * 1000);
        }
        ASSERT_EQ(Injected.size(), 1u);
        EXPECT_TRUE(Injected[0].Any());
        EXPECT_EQ(ServedBy[0], 17);

        Line.Sent.clear();
        Ask(toFirst);
        EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(firstReply)}) << "the device without faults at once";
        EXPECT_FALSE(Injected.back().Any());
        EXPECT_EQ(ServedBy.back(), 1);
    }
}

TEST_F(BusFaults, NoReplyCarriesTheRequestOutAnExceptionDoesNot)
{
    FaultSettings settings;
    settings.NoReply = On();
    Faulty->SetFaults(settings);
    Ask(Write5);
    EXPECT_TRUE(Line.Sent.empty());
    // The write took effect although the line stayed silent, as when a reply is lost on its way to
    // the master.
    EXPECT_EQ(Faulty->Bank().HoldingRegs[5], 9);

    // Begins from fresh settings, since NoReply would otherwise win over the exception and nothing
    // would be sent.
    settings = FaultSettings();
    settings.Exception = On();
    settings.ExceptionCode = 0x0B;
    Faulty->SetFaults(settings);
    Ask(WithCrc("11 06 00 06 00 09"));
    // The exception is sent in place of carrying out the write, so register 6 keeps its 0. The
    // function in the reply is 86, which is 06 with its top bit set.
    EXPECT_EQ(Faulty->Bank().HoldingRegs[6], 0);
    EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(WithCrc("11 86 0B"))});
    // The request left without a reply was reported too, so the exception is the second entry.
    ASSERT_EQ(Outcomes.size(), 2u);
    EXPECT_EQ(Outcomes[1], FrameOutcome::Exception);
    EXPECT_EQ(Codes[1], 0x0B);
    EXPECT_TRUE(Injected[1].Exception);
}

TEST_F(BusFaults, OnlyRequestsForTheDeviceWithTheFaultAreStruckAndCounted)
{
    FaultSettings settings;
    settings.Exception = On(FaultRule::Rate::EveryNth, 2);
    Faulty->SetFaults(settings);
    Ask(WithCrc("02 03 00 00 00 01"));  // no device: ignored, not counted
    Ask(WithCrc("01 03 00 00 00 01"));  // the other device: answered, not counted
    Ask(WithCrc("11 03 00 00 00 01"));
    Ask(WithCrc("01 03 00 00 00 01"));
    Ask(WithCrc("11 03 00 00 00 01"));  // the 2nd for the faulty device
    // Five requests give four replies, as no device has address 2. The faulty device answers its
    // first request normally and its second with exception 04; had the requests to other addresses
    // been counted, the strike would have come earlier.
    ASSERT_EQ(Line.Sent.size(), 4u);
    EXPECT_EQ(Line.Sent[0], Spaced(WithCrc("01 03 02 00 00")));
    EXPECT_EQ(Line.Sent[1], Spaced(WithCrc("11 03 02 00 00")));
    EXPECT_EQ(Line.Sent[2], Spaced(WithCrc("01 03 02 00 00")));
    EXPECT_EQ(Line.Sent[3], Spaced(WithCrc("11 83 04")));

    // An added device address is the same device, and its count goes on.
    Ask(WithCrc("05 03 00 00 00 01"));
    Ask(WithCrc("05 03 00 00 00 01"));
    // These are the 3rd and 4th requests for the same device, so the 4th is struck. Both replies
    // carry the address that was asked, 05, and not the device's own 11.
    ASSERT_EQ(Line.Sent.size(), 6u);
    EXPECT_EQ(Line.Sent[4], Spaced(WithCrc("05 03 02 00 00")));
    EXPECT_EQ(Line.Sent[5], Spaced(WithCrc("05 83 04")));
}

// A delayed reply holds back its own device's later replies, as a busy device
// would; another device on the line answers at once meanwhile.
TEST_F(BusFaults, ADelayedReplyHoldsBackItsOwnDeviceOnly)
{
    FaultSettings settings;
    settings.Delay = On(FaultRule::Rate::Every, 0, {6});
    settings.DelayMs = 80;
    Faulty->SetFaults(settings);
    const uint64_t start = Clock.NowUs();
    Ask(Write5);
    Ask(WithCrc("01 03 00 05 00 01"));  // the other device
    Ask(WithCrc("05 03 00 00 00 01"));  // the delayed device, not delayed itself
    ASSERT_EQ(Line.Sent.size(), 1u);
    EXPECT_EQ(Line.Sent[0], Spaced(WithCrc("01 03 02 00 00"))) << "the other device at once";
    EXPECT_EQ(Slave.RepliesWaiting(), 2);
    Clock.AdvanceMs(79);
    EXPECT_EQ(Line.Sent.size(), 1u) << "not before the delay";
    ASSERT_TRUE(Clock.RunDown());
    ASSERT_EQ(Line.Sent.size(), 3u);
    EXPECT_EQ(Line.Sent[1], Spaced(Write5));
    EXPECT_EQ(Line.Sent[2], Spaced(WithCrc("05 03 02 00 00"))) << "behind its own device's delayed reply";
    EXPECT_GE(Line.SentAtUs[1] - start, uint64_t(80000));
    ASSERT_EQ(Injected.size(), 3u);
    EXPECT_EQ(Injected[0].DelayMs, 80u);
    EXPECT_FALSE(Injected[1].Any());
    EXPECT_FALSE(Injected[2].Any());
}

// The bound on the replies waiting: a device still answering takes a request
// only while fewer than MaxRepliesWaiting of its replies wait (a split one
// counts once, until its second part is out). A request beyond is not taken:
// not carried out, not counted by the faults, no reply, "dropped: device
// still answering"; another device answers at once meanwhile. Each row asks
// the late device five times, back to back, as a master that does not wait
// for the reply does.
TEST_F(BusFaults, ADeviceStillAnsweringTakesNoRequestBeyondTheBound)
{
    struct Case {
        const char* Name;
        FaultSettings Settings;
        int PartsPerReply;
    };
    const auto with = [](auto change) {
        FaultSettings settings;
        change(settings);
        return settings;
    };
    const Case cases[] = {
        {"late by 200 ms", with([](FaultSettings& f) {
             f.Delay = On();
             f.DelayMs = 200;
         }),
         1},
        {"split with 200 ms between the parts", with([](FaultSettings& f) {
             f.Split = On();
             f.SplitAt = 3;
             f.SplitGapMs = 200;
         }),
         2},
    };
    static_assert(TSlaveBus::MaxRepliesWaiting == 2, "the rows below take two replies");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Line.Sent.clear();
        Outcomes.clear();
        Injected.clear();
        Faulty->SetFaults(c.Settings);
        for (uint16_t value = 1; value <= 5; ++value) {
            Ask(WithCrc(Hex("11 06 00 30 00") + char(value)));  // register 0x30 = value
        }
        Ask(WithCrc("01 03 00 05 00 01"));  // the other device
        ASSERT_EQ(Outcomes.size(), 6u);
        EXPECT_EQ(Outcomes[0], FrameOutcome::Answered);
        EXPECT_EQ(Outcomes[1], FrameOutcome::Answered);
        for (size_t i = 2; i < 5; ++i) {
            EXPECT_EQ(Outcomes[i], FrameOutcome::DeviceBusy) << "request " << i + 1;
            EXPECT_FALSE(Injected[i].Any()) << "a request not taken is not counted by the faults";
            EXPECT_EQ(ReportText(Outcomes[i], 0, Injected[i]), QStringLiteral("dropped: device still answering"));
        }
        EXPECT_EQ(Outcomes[5], FrameOutcome::Answered);
        EXPECT_EQ(Faulty->Bank().HoldingRegs[0x30], 2) << "the requests not taken were not carried out";
        EXPECT_EQ(Slave.RepliesWaiting(), 2 * c.PartsPerReply - (c.PartsPerReply == 2 ? 1 : 0))
            << "the first split sent its first part at once";
        ASSERT_FALSE(Line.Sent.empty());
        EXPECT_EQ(Line.Sent.back(), Spaced(WithCrc("01 03 02 00 00"))) << "the other device at once";

        ASSERT_TRUE(Clock.RunDown());
        EXPECT_EQ(Slave.RepliesWaiting(), 0);
        Line.Sent.clear();
        Ask(WithCrc("11 06 00 30 00 07"));
        EXPECT_EQ(Outcomes.back(), FrameOutcome::Answered) << "its replies gone, the device takes requests again";
        EXPECT_EQ(Faulty->Bank().HoldingRegs[0x30], 7);
        ASSERT_TRUE(Clock.RunDown());
        EXPECT_EQ(Slave.RepliesWaiting(), 0);
    }
}

TEST_F(BusFaults, ASplitReplyGoesOutInTwoPartsTheGapApart)
{
    FaultSettings settings;
    settings.Split = On();
    settings.SplitGapMs = 30;
    settings.SplitAt = 3;
    Faulty->SetFaults(settings);
    Ask(Write5);
    ASSERT_TRUE(Clock.RunDown());
    ASSERT_EQ(Line.Sent.size(), 2u);
    EXPECT_EQ(Line.Sent[0], Spaced(Write5.left(3)));
    EXPECT_EQ(Line.Sent[1], Spaced(Write5.mid(3)));
    EXPECT_GE(Line.SentAtUs[1] - Line.SentAtUs[0], uint64_t(30000));
}

// The bus reports the first fault switched on on any device and the last
// one off, a device removed with its faults included.
TEST_F(BusFaults, SwitchingReportsOnlyTheFirstOnAndTheLastOff)
{
    FaultSettings settings;
    settings.NoReply = On();
    Faulty->SetFaults(settings);
    settings.Delay = On();
    Faulty->SetFaults(settings);
    Slave.Device(0).SetFaults(settings);
    Faulty->SetFaults(FaultSettings());
    // Four changes give a single report. The second fault on the same device, the faults on the
    // first device, and switching off device 17 while the first still has its own all leave the
    // bus with faults on.
    EXPECT_EQ(Switches, (std::vector<bool>{true}));
    EXPECT_TRUE(Slave.FaultsOn()) << "the first device still has its own";
    Slave.Device(0).SetFaults(FaultSettings());
    EXPECT_EQ(Switches, (std::vector<bool>{true, false}));
    EXPECT_FALSE(Slave.FaultsOn());
    Ask(Write5);
    EXPECT_EQ(Line.Sent, std::vector<std::string>{Spaced(Write5)}) << "all off: answered at once";

    // The settings still hold both faults from above, so this reports on once more. Removing the
    // device takes away the last faults on the bus and has to report off, although nobody switched
    // them off.
    Faulty->SetFaults(settings);
    Slave.RemoveDevice(Slave.IndexOf(Faulty));
    EXPECT_EQ(Switches, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(Slave.FaultsOn());
}

TEST_F(BusFaults, AnOpenOrCloseDropsTheRepliesStillWaiting)
{
    FaultSettings settings;
    settings.Delay = On();
    settings.DelayMs = 50;
    Faulty->SetFaults(settings);
    Ask(Write5);
    Slave.ResetReception();
    EXPECT_EQ(Slave.RepliesWaiting(), 0);
    Clock.AdvanceMs(200);
    EXPECT_TRUE(Line.Sent.empty());
}

}  // namespace
