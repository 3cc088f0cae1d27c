// Values that move by themselves, on a clock moved by hand: each behaviour's
// values at given times, a master's write in the middle of one, pause and
// resume, counting per read, and the behaviours that are refused.
#include "slave/Behaviours.h"
#include "slave/SlaveDevice.h"
#include "support/ManualClock.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Table = TSlaveDevice::Table;

// Sets the type alone and leaves the rest of the format at its defaults. A test that needs another
// word order sets it on the result.
ValueFormat Form(ValueType type)
{
    ValueFormat format;
    format.Type = type;
    return format;
}

// Coils and discrete inputs are given U16 here, since their single cell is read as a number and
// not decoded. With {} as the behaviour the row serves only to tell Put or Value an address and a
// format.
MovingRow Row(Table table, uint16_t address, ValueType type, Behaviour what)
{
    return MovingRow{table, address, Form(type), what};
}

// The step may be negative, which counts down. The limits are doubles, which hold every whole
// number of 32 bits exactly, so 4294967295 can be given as a maximum.
Behaviour Count(double step, double min, double max, bool wrap, uint32_t everyMs = 100)
{
    Behaviour what;
    what.Kind = BehaviourKind::Count;
    what.Step = step;
    what.Min = min;
    what.Max = max;
    what.Wrap = wrap;
    what.EveryMs = everyMs;
    return what;
}

// The period of the whole ramp comes before the time between two steps. Both are the same type, so
// swapping them compiles and gives another ramp: 1000 and 250 mean four steps to a period.
Behaviour Ramp(RampShape shape, double min, double max, uint32_t periodMs, uint32_t everyMs)
{
    Behaviour what;
    what.Kind = BehaviourKind::Ramp;
    what.Shape = shape;
    what.Min = min;
    what.Max = max;
    what.PeriodMs = periodMs;
    what.EveryMs = everyMs;
    return what;
}

// The amplitude comes before the offset and the period before the step time, and the compiler
// would not notice either pair swapped. The values run from offset - amplitude to offset +
// amplitude.
Behaviour Wave(double amplitude, double offset, uint32_t periodMs, uint32_t everyMs)
{
    Behaviour what;
    what.Kind = BehaviourKind::Wave;
    what.Amplitude = amplitude;
    what.Offset = offset;
    what.PeriodMs = periodMs;
    what.EveryMs = everyMs;
    return what;
}

// A walk of 0 draws from the whole range each time, while any other walk is the furthest one value
// may lie from the last. Without a seed the behaviours draw one themselves, which SeedInUse tells.
Behaviour Random(double min, double max, double walk, std::optional<uint32_t> seed, uint32_t everyMs = 10)
{
    Behaviour what;
    what.Kind = BehaviourKind::Random;
    what.Min = min;
    what.Max = max;
    what.Walk = walk;
    what.Seed = seed;
    what.EveryMs = everyMs;
    return what;
}

Behaviour Toggle(uint32_t everyMs)
{
    Behaviour what;
    what.Kind = BehaviourKind::Toggle;
    what.EveryMs = everyMs;
    return what;
}

Behaviour Time(TimeSince since, uint32_t everyMs)
{
    Behaviour what;
    what.Kind = BehaviourKind::Time;
    what.Since = since;
    what.EveryMs = everyMs;
    return what;
}

// EveryMs stays at its default, for a follow is moved by changes of its source and not by a
// period. The scale is applied before the offset: with scale 2 and offset 1 a source of 7 gives
// 15.
Behaviour Follow(Table table, uint16_t address, uint32_t delayMs, double scale = 1, double offset = 0)
{
    Behaviour what;
    what.Kind = BehaviourKind::Follow;
    what.SourceTable = table;
    what.SourceAddress = address;
    what.DelayMs = delayMs;
    what.Scale = scale;
    what.Offset = offset;
    return what;
}

// 2^32 + 5 seconds: past what 32 bits hold.
constexpr int64_t WallNow = 4294967301;

// A device whose own behaviours run on a clock moved by hand, so that time passes only where a
// test advances it. The tests set behaviours through Moving, change cells through Put or Request,
// and read them back as text through Value.
class Behaviours : public ::testing::Test {
public:
    Behaviours()
    {
        // The wall time is fixed as well, so that no value depends on the computer's date.
        Moving.SetWallSeconds([] { return WallNow; });
    }

    QString Value(const MovingRow& row) const { return Value(row.Table, row.Address, row.Format); }
    QString Value(int table, uint16_t address, const ValueFormat& format = {}) const
    {
        const uint16_t* cells = TableCells(Device.Bank(), table) + address;
        // The tables of bits come before HoldingRegisters in the enumeration, so one comparison
        // tells them apart. A bit is shown as the number in its cell, and a register is decoded
        // with the format, from as many cells as the type takes.
        return table < TSlaveDevice::HoldingRegisters ? QString::number(cells[0]) : DecodeValue(format, cells);
    }
    void Put(const MovingRow& row, const QString& text, ChangeOrigin origin = ChangeOrigin::Operator)
    {
        const std::vector<uint16_t> words = EncodeValue(row.Format, text);
        // A failed assertion here leaves only Put and not the test that called it, which goes on
        // already marked as failed.
        ASSERT_TRUE(Device.Store(Table(row.Table), row.Address, words.data(), int(words.size()), origin));
    }
    // A master's request to device 1; true when it was answered.
    bool Request(std::vector<uint8_t> pdu)
    {
        DispatchResult result;
        Device.Serve(1, pdu.data(), uint32_t(pdu.size()), result);
        // A Modbus reply repeats the function code when the request was carried out and sets its
        // high bit when it was refused, so 0x04 comes back as 0x84 and gives false. The length is
        // looked at first, since without a reply there is no first byte.
        return result.ReplyLength > 0 && result.Reply[0] == pdu[0];
    }

    // The order of these members matters: they are made from top to bottom and Moving is made from
    // the other two. They are destroyed in reverse, so the clock outlives the device that uses it.
    ManualClock Clock;
    TSlaveDevice Device;
    // The device's own behaviours, on the hand-moved clock.
    DeviceBehaviours& Moving = OnClock(Device, Clock);

private:
    static DeviceBehaviours& OnClock(TSlaveDevice& device, EngineClock& clock)
    {
        // The clock is set before the reference is taken, so Moving refers to the behaviours the
        // device has once it runs on that clock.
        device.UseClock(clock);
        return device.Behaviours();
    }
};

// One behaviour and the values it should pass through. The start value is text in the row's own
// format, and the times must rise, because the clock is only moved forward.
struct Course {
    const char* Name;
    MovingRow Row;
    const char* Start;
    // The value at each time, in milliseconds from when the behaviour was set.
    std::vector<std::pair<int, const char*>> Values;
};

TEST_F(Behaviours, EachKindGivesItsValuesAtTheirTimes)
{
    // The float wave at a quarter of its period gives 5 + 10 = 15, and the i16 wave at 100 of 1200
    // ms gives 100 times the sine of 30 degrees, 50. The count by 2 would go from 4 to 6 but is
    // held at its maximum of 5. Ramps start at 7 to show that the first step goes by the time and
    // not by the value found. The Unix time 2^32 + 5 keeps only its 5 in 32 bits and in 16 bits
    // alike.
    const Course courses[] = {
        {"a count wraps at its maximum",
         Row(Table::HoldingRegisters, 10, ValueType::U16, Count(1, 0, 2, true)),
         "0",
         {{99, "0"}, {100, "1"}, {200, "2"}, {300, "0"}, {400, "1"}}},
        {"a count without wrap stops at its end",
         Row(Table::HoldingRegisters, 10, ValueType::U16, Count(2, 0, 5, false)),
         "0",
         {{100, "2"}, {200, "4"}, {300, "5"}, {400, "5"}}},
        {"a count down wraps to its maximum",
         Row(Table::HoldingRegisters, 10, ValueType::I16, Count(-1, -1, 1, true)),
         "0",
         {{100, "-1"}, {200, "1"}, {300, "0"}}},
        {"a u32 count crosses 16 bits",
         Row(Table::InputRegisters, 4, ValueType::U32, Count(1, 0, 4294967295.0, true)),
         "65535",
         {{100, "65536"}, {200, "65537"}}},
        {"a count on a coil", Row(Table::Coils, 3, ValueType::U16, Count(1, 0, 1, true)), "0", {{100, "1"}, {200, "0"}}},
        {"a sawtooth rises and falls back",
         Row(Table::HoldingRegisters, 10, ValueType::U16, Ramp(RampShape::Sawtooth, 0, 100, 1000, 250)),
         "7",
         {{250, "25"}, {500, "50"}, {750, "75"}, {1000, "0"}, {1250, "25"}}},
        {"a triangle turns at its maximum",
         Row(Table::HoldingRegisters, 10, ValueType::U16, Ramp(RampShape::Triangle, 0, 100, 1000, 250)),
         "7",
         {{250, "50"}, {500, "100"}, {750, "50"}, {1000, "0"}}},
        {"a float ramp",
         Row(Table::HoldingRegisters, 10, ValueType::F32, Ramp(RampShape::Sawtooth, -1, 1, 1000, 250)),
         "0",
         {{250, "-0.5"}, {500, "0"}, {750, "0.5"}}},
        {"a sine wave about its offset",
         Row(Table::HoldingRegisters, 10, ValueType::F32, Wave(10, 5, 400, 100)),
         "0",
         {{100, "15"}, {200, "5"}, {300, "-5"}, {400, "5"}}},
        {"a wave in an i16 row rounds",
         Row(Table::HoldingRegisters, 10, ValueType::I16, Wave(100, 0, 1200, 100)),
         "0",
         {{100, "50"}, {300, "100"}, {900, "-100"}}},
        {"a toggle flips a coil",
         Row(Table::Coils, 3, ValueType::U16, Toggle(50)),
         "0",
         {{49, "0"}, {50, "1"}, {100, "0"}, {150, "1"}}},
        {"a toggle flips a discrete input", Row(Table::DiscreteInputs, 3, ValueType::U16, Toggle(50)), "1", {{50, "0"}}},
        {"the seconds since start",
         Row(Table::InputRegisters, 0, ValueType::U32, Time(TimeSince::Start, 1000)),
         "0",
         {{1000, "1"}, {2000, "2"}, {5000, "5"}}},
        {"the Unix time in 64 bits",
         Row(Table::InputRegisters, 0, ValueType::U64, Time(TimeSince::Unix, 1000)),
         "0",
         {{1000, "4294967301"}}},
        {"the Unix time wraps in 32 bits",
         Row(Table::InputRegisters, 0, ValueType::U32, Time(TimeSince::Unix, 1000)),
         "0",
         {{1000, "5"}}},
        {"the Unix time wraps in 16 bits",
         Row(Table::InputRegisters, 0, ValueType::U16, Time(TimeSince::Unix, 1000)),
         "0",
         {{1000, "5"}}},
    };
    for (const Course& course : courses) {
        SCOPED_TRACE(course.Name);
        // Each course gets its own clock, device and behaviours in place of the fixture's, so
        // nothing of one course is left for the next.
        ManualClock clock;
        TSlaveDevice device;
        DeviceBehaviours moving(device, clock);
        moving.SetWallSeconds([] { return WallNow; });
        const std::vector<uint16_t> words = EncodeValue(course.Row.Format, QLatin1String(course.Start));
        // The start value is stored before the behaviour is set, so that a count finds it as the
        // value to go on from. The u32 count needs this: from 65535 its first step carries into
        // the high register.
        device.Store(Table(course.Row.Table), course.Row.Address, words.data(), int(words.size()), ChangeOrigin::Load);
        // An empty text means the behaviours were accepted; otherwise it tells what was refused.
        // The values below would mean nothing after a refusal, so the test ends here.
        ASSERT_EQ(moving.Set({course.Row}), QString());
        const uint64_t startUs = clock.NowUs();
        for (const auto& [ms, expected] : course.Values) {
            // The clock counts in microseconds and the times of a course in milliseconds. Each
            // time is measured from the start and not from the value before it, so 99 and then 100
            // are 1 ms apart.
            clock.AdvanceTo(startUs + uint64_t(ms) * 1000);
            const uint16_t* cells = TableCells(device.Bank(), course.Row.Table) + course.Row.Address;
            const QString seen = course.Row.Table < Table::HoldingRegisters ? QString::number(cells[0])
                                                                            : DecodeValue(course.Row.Format, cells);
            EXPECT_EQ(seen, QLatin1String(expected)) << "at " << ms << " ms";
        }
    }
}

TEST_F(Behaviours, AFollowTakesItsSourceAfterItsDelayScaled)
{
    const MovingRow command = Row(Table::HoldingRegisters, 10, ValueType::U16, Count(1, 0, 1, true, 1000));
    // The status follows the command (not moving itself here: only stored).
    const MovingRow status =
        Row(Table::InputRegisters, 20, ValueType::U16, Follow(Table::HoldingRegisters, 10, 300, 2, 1));
    const MovingRow lamp = Row(Table::Coils, 5, ValueType::U16, Follow(Table::InputRegisters, 20, 0));
    // Only the two follows are set. The command is left out, so its register changes only when Put
    // stores into it.
    ASSERT_EQ(Moving.Set({status, lamp}), QString());
    Put(command, "7", ChangeOrigin::Master);
    Clock.AdvanceMs(299);
    EXPECT_EQ(Value(status), "0");
    EXPECT_EQ(Value(Table::Coils, 5), "0");
    Clock.AdvanceMs(1);
    // 7 times 2 plus 1 is 15, on the 300th millisecond and not on the 299th.
    EXPECT_EQ(Value(status), "15");
    // The lamp has no delay, so it moves in the same advance as the status it follows. Any value
    // other than 0 puts a coil on, here 15.
    EXPECT_EQ(Value(Table::Coils, 5), "1") << "a follow of a follow, at once";

    // Two changes within the delay come out in order, each after its delay.
    Put(command, "1");
    // The 1 was stored at 0 ms and the 2 is stored at 100, so they are due at 300 and 400. The
    // status shows 3 from 300 to 399 and 5 at 400. A follow that kept only the latest change would
    // miss the 3.
    Clock.AdvanceMs(100);
    Put(command, "2");
    Clock.AdvanceMs(200);
    EXPECT_EQ(Value(status), "3");
    Clock.AdvanceMs(99);
    EXPECT_EQ(Value(status), "3");
    Clock.AdvanceMs(1);
    EXPECT_EQ(Value(status), "5");
}

TEST_F(Behaviours, AFollowOfATypedSourceReadsItAsItsType)
{
    // A follow names its source by table and address but not by type. The type comes from the
    // list's row at that address, so the row has to be there as an f32 for the two registers to be
    // read as -2.5 and not as one whole number.
    Device.RowTable(Table::HoldingRegisters).AppendImported(QStringLiteral("30"), QStringLiteral("0"), Form(ValueType::F32));
    const MovingRow out = Row(Table::HoldingRegisters, 40, ValueType::I32, Follow(Table::HoldingRegisters, 30, 10, 10));
    ASSERT_EQ(Moving.Set({out}), QString());
    Put(Row(Table::HoldingRegisters, 30, ValueType::F32, {}), "-2.5");
    Clock.AdvanceMs(10);
    // -2.5 times 10 is -25, stored in the i32 format of the row that follows.
    EXPECT_EQ(Value(out), "-25");
}

TEST_F(Behaviours, ASeededRandomRepeatsAndAWalkStaysInItsRange)
{
    const MovingRow uniform = Row(Table::HoldingRegisters, 1, ValueType::U16, Random(10, 20, 0, 42));
    const MovingRow walk = Row(Table::HoldingRegisters, 2, ValueType::I16, Random(-5, 5, 2, 7));
    const MovingRow real = Row(Table::HoldingRegisters, 4, ValueType::F32, Random(0, 1, 0, 9));
    // Plays 500 draws of the three rows on a device and clock of their own, so that two runs can
    // differ only by the seed. The seed given replaces that of the first row alone; the walk and
    // the real keep 7 and 9.
    const auto run = [&](uint32_t seed) {
        ManualClock clock;
        TSlaveDevice device;
        DeviceBehaviours moving(device, clock);
        MovingRow seeded = uniform;
        seeded.What.Seed = seed;
        EXPECT_EQ(moving.Set({seeded, walk, real}), QString());
        std::vector<std::vector<double>> values(3);
        for (int step = 0; step < 500; ++step) {
            // 10 ms is the period Random gives when none is named, so each turn of the loop takes
            // exactly one draw.
            clock.AdvanceMs(10);
            const uint16_t* cells = device.Bank().HoldingRegs;
            values[0].push_back(cells[1]);
            // The cells are unsigned, so without the cast a -1 of the walk would be read as 65535.
            values[1].push_back(int16_t(cells[2]));
            values[2].push_back(DecodeValue(real.Format, cells + 4).toDouble());
        }
        return values;
    };
    const auto first = run(42);
    EXPECT_EQ(run(42), first) << "the same seed, the same values";
    // Only the first row is compared, because the other two have the same seeds in both runs.
    EXPECT_NE(run(43)[0], first[0]) << "another seed, other values";
    std::set<double> drawn(first[0].begin(), first[0].end());
    // A set is kept in order, so its first and last values are the smallest and the largest drawn.
    // With 500 draws from eleven values and a fixed seed, both ends turn up in every run of the
    // test.
    EXPECT_EQ(*drawn.begin(), 10);
    EXPECT_EQ(*drawn.rbegin(), 20) << "both ends are drawn";
    // The walk starts from the 0 in its cell, so the first draw too must lie within 2 of the value
    // before it.
    double last = 0;
    for (double value : first[1]) {
        EXPECT_GE(value, -5);
        EXPECT_LE(value, 5);
        EXPECT_LE(std::abs(value - last), 2);
        last = value;
    }
    EXPECT_GT(std::set<double>(first[1].begin(), first[1].end()).size(), 5u) << "the walk moves";
    for (double value : first[2]) {
        EXPECT_GE(value, 0);
        // A real value stays below the maximum, unlike the whole numbers above, where both 10 and
        // 20 are drawn.
        EXPECT_LT(value, 1);
    }
    // Without a seed one is drawn and shown.
    ASSERT_EQ(Moving.Set({Row(Table::HoldingRegisters, 1, ValueType::U16, Random(0, 9, 0, std::nullopt))}), QString());
    // Set again with the seed it reported, the same row must keep that seed, which is what lets a
    // drawn seed be written down and used later.
    const uint32_t drawnSeed = Moving.SeedInUse(0);
    ASSERT_EQ(Moving.Set({Row(Table::HoldingRegisters, 1, ValueType::U16, Random(0, 9, 0, drawnSeed))}), QString());
    EXPECT_EQ(Moving.SeedInUse(0), drawnSeed);
}

// The rows that share a period step together, in address order: rows at
// consecutive addresses are stored as one change, a typed row among them
// included, and a gap or another table starts another. Many rows step in
// slices of SliceRows, one change each.
TEST_F(Behaviours, RowsThatShareAPeriodStepTogetherAsSpans)
{
    struct Case {
        const char* Name;
        std::vector<MovingRow> Rows;
        std::vector<std::pair<int, int>> Changes;  // first, count, of each step
    };
    // Makes neighbouring counts that start at 0 and step by 1 every 10 ms, so that after one
    // period each cell holds 1.
    const auto counts = [](Table table, uint16_t first, int rows) {
        std::vector<MovingRow> made;
        for (int i = 0; i < rows; ++i)
            made.push_back(Row(table, uint16_t(first + i), ValueType::U16, Count(1, 0, 65535, true, 10)));
        return made;
    };
    const auto joined = [](std::vector<MovingRow> a, const std::vector<MovingRow>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Ten rows at 0 to 9, the f32 in registers 10 and 11, and eight more from 12 to 19. These are
    // 19 rows but 20 cells, and the change expected counts cells.
    std::vector<MovingRow> typed = counts(Table::HoldingRegisters, 0, 10);
    typed.push_back(Row(Table::HoldingRegisters, 10, ValueType::F32, Wave(1, 0, 1000, 10)));
    typed = joined(typed, counts(Table::HoldingRegisters, 12, 8));
    // The changes are those of the first 10 ms alone. In the case of another period the row at 10
    // is a neighbour of the others but steps every 20 ms, so it has no part in this change. The
    // last case ends with half a slice, which shows that the rest is stored as a change of its own
    // size.
    const Case cases[] = {
        {"1000 rows one after another", counts(Table::HoldingRegisters, 0, 1000), {{0, 1000}}},
        {"a typed row among them", typed, {{0, 20}}},
        {"a gap",
         joined(counts(Table::HoldingRegisters, 0, 10), counts(Table::HoldingRegisters, 20, 10)),
         {{0, 10}, {20, 10}}},
        {"another period steps at its own time",
         joined(counts(Table::HoldingRegisters, 0, 10),
                {Row(Table::HoldingRegisters, 10, ValueType::U16, Count(1, 0, 9, true, 20))}),
         {{0, 10}}},
        {"2.5 slices of rows",
         counts(Table::InputRegisters, 0, int(DeviceBehaviours::SliceRows * 5 / 2)),
         {{0, int(DeviceBehaviours::SliceRows)},
          {int(DeviceBehaviours::SliceRows), int(DeviceBehaviours::SliceRows)},
          {int(DeviceBehaviours::SliceRows * 2), int(DeviceBehaviours::SliceRows / 2)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ManualClock clock;
        TSlaveDevice device;
        DeviceBehaviours moving(device, clock);
        std::vector<std::pair<int, int>> changes;
        // The connection is made before Set, so a change stored by Set itself would be counted and
        // fail the case. Without a context object the function runs inside the signal, and the
        // list is complete once the clock has been advanced.
        QObject::connect(&device, &TSlaveDevice::CellsChanged,
                         [&](const CellChange& change) { changes.emplace_back(change.First, change.Count); });
        ASSERT_EQ(moving.Set(c.Rows), QString());
        clock.AdvanceMs(10);
        EXPECT_EQ(changes, c.Changes);
        // The changes alone tell where something was stored, so one cell is looked at to see that
        // the step reached it.
        EXPECT_EQ(TableCells(device.Bank(), c.Rows.front().Table)[c.Rows.front().Address], 1);
    }
}

// Setting the behaviours again leaves the rows whose behaviour stays as they
// were: the time of their next step, their draws.
TEST_F(Behaviours, SettingAgainLeavesTheRowsThatStay)
{
    const MovingRow count = Row(Table::HoldingRegisters, 10, ValueType::U16, Count(1, 0, 1000, true, 100));
    const MovingRow random = Row(Table::HoldingRegisters, 11, ValueType::U16, Random(0, 60000, 0, 5, 10));
    const MovingRow other = Row(Table::HoldingRegisters, 20, ValueType::U16, Count(1, 0, 1000, true, 100));
    // Runs ten steps of 10 ms and returns the random's value after each, then the count at place
    // 10 and the row at 20 at place 11. With setAgain the behaviours are set a second time at 50
    // ms.
    const auto draws = [&](bool setAgain) {
        ManualClock clock;
        TSlaveDevice device;
        DeviceBehaviours moving(device, clock);
        EXPECT_EQ(moving.Set({count, random}), QString());
        std::vector<uint16_t> seen;
        for (int step = 1; step <= 10; ++step) {
            clock.AdvanceMs(10);
            if (step == 5 && setAgain) {
                // The order of the rows is turned round and a new one put first, so the rows that
                // stay must be known by what they are and not by their place in the list.
                EXPECT_EQ(moving.Set({other, random, count}), QString());
            }
            seen.push_back(device.Bank().HoldingRegs[11]);
        }
        seen.push_back(device.Bank().HoldingRegs[10]);
        seen.push_back(device.Bank().HoldingRegs[20]);
        return seen;
    };
    const std::vector<uint16_t> once = draws(false);
    const std::vector<uint16_t> twice = draws(true);
    // A random that was set up anew would begin again with the first draw of seed 5, and the two
    // runs would part after the fifth value.
    EXPECT_EQ(std::vector<uint16_t>(twice.begin(), twice.begin() + 10),
              std::vector<uint16_t>(once.begin(), once.begin() + 10))
        << "the random goes on with its draws";
    EXPECT_EQ(twice[10], 1) << "the count steps at its own time, 100 ms after it was set first";
    // The new row was set at 50 ms and is due at 150, while the run ends at 100. The count, set at
    // 0, has had its one step by then.
    EXPECT_EQ(twice[11], 0) << "the new row steps 100 ms after it was set";
}

TEST_F(Behaviours, AMastersWriteIsCarriedOutAndTheBehaviourGoesOnFromIt)
{
    const MovingRow count = Row(Table::HoldingRegisters, 10, ValueType::U16, Count(1, 0, 1000, true));
    const MovingRow ramp = Row(Table::HoldingRegisters, 20, ValueType::U16, Ramp(RampShape::Sawtooth, 0, 100, 1000, 100));
    ASSERT_EQ(Moving.Set({count, ramp}), QString());
    Clock.AdvanceMs(200);
    EXPECT_EQ(Value(count), "2");
    EXPECT_EQ(Value(ramp), "20");
    // Function 0x06 writes one register: two bytes of address, then two of value, the high byte
    // first. 0x01F4 is 500.
    ASSERT_TRUE(Request({0x06, 0x00, 10, 0x01, 0xF4}));  // 10 := 500
    ASSERT_TRUE(Request({0x06, 0x00, 20, 0x00, 70}));    // 20 := 70
    EXPECT_EQ(Value(count), "500");
    EXPECT_EQ(Value(ramp), "70");
    Clock.AdvanceMs(100);
    EXPECT_EQ(Value(count), "501");
    // The write moves the ramp to the point of its period where it would be 70, and 100 of 1000 ms
    // add 10. A ramp that kept to its own time would show 30 here.
    EXPECT_EQ(Value(ramp), "80");
    Clock.AdvanceMs(300);
    // From 80 another 300 ms would make 110, which is 10 past the maximum and so 10 above the
    // minimum.
    EXPECT_EQ(Value(ramp), "10") << "past its maximum it starts again";
}

// A behaviour belongs to its row: once no row lists its address it ends and
// the cell keeps its value, so nothing moves where no list shows it and a
// save, which finds behaviours by their rows, holds what is served.
TEST_F(Behaviours, ABehaviourEndsWithItsRow)
{
    // Moving lists every address that should still have a behaviour after the change, in the order
    // of the rows.
    struct Case {
        const char* Name;
        std::function<void(TKeyValueRows&)> Unlist;  // takes address 11 out of the list
        std::vector<uint16_t> Moving;                // the addresses still moving after it
    };
    // The list counts its rows from 1, so row 2 is address 11 and row 1 is address 10. Storing a
    // value in row 1 changes the list but no address, so it must end nothing.
    const Case cases[] = {
        {"the row deleted", [](TKeyValueRows& rows) { rows.RemoveRow(2); }, {10, 12}},
        {"its address changed",
         [](TKeyValueRows& rows) { rows.SetCell(TKeyValueRows::KeyColumn, 2, QStringLiteral("0x0020")); },
         {10, 12}},
        {"the list cleared", [](TKeyValueRows& rows) { rows.Clear(); }, {}},
        {"another row's value stored",
         [](TKeyValueRows& rows) { rows.SetCell(TKeyValueRows::ValueColumn, 1, QStringLiteral("7")); },
         {10, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSlaveDevice device;
        // All cases share the fixture's clock, which runs on from one to the next. Only the time
        // since each device's behaviours were set matters here.
        device.UseClock(Clock);
        // The rows are listed before the behaviours are set, because a behaviour whose address no
        // row lists is ended when the list changes.
        for (const char* key : {"10", "11", "12"})
            device.RowTable(Table::HoldingRegisters).AppendImported(QLatin1String(key), QStringLiteral("0"));
        std::vector<MovingRow> rows;
        for (const uint16_t address : {uint16_t(10), uint16_t(11), uint16_t(12)})
            rows.push_back(Row(Table::HoldingRegisters, address, ValueType::U16, Count(1, 0, 1000, true)));
        ASSERT_EQ(device.Behaviours().Set(rows), QString());
        Clock.AdvanceMs(200);
        c.Unlist(device.Rows(Table::HoldingRegisters));
        QCoreApplication::processEvents();  // the rows are looked at once after the change
        std::vector<uint16_t> moving;
        for (const MovingRow& row : device.Behaviours().Rows())
            moving.push_back(row.Address);
        EXPECT_EQ(moving, c.Moving);
        const uint16_t* cells = TableCells(device.Bank(), Table::HoldingRegisters);
        // The value is taken after the row is gone, so it is what the cell must keep. Where the
        // row is still listed, 300 ms add three steps of 100 ms.
        const uint16_t stood = cells[11];
        Clock.AdvanceMs(300);
        const bool listed = std::find(c.Moving.begin(), c.Moving.end(), 11) != c.Moving.end();
        EXPECT_EQ(int(cells[11]), listed ? stood + 3 : int(stood)) << "the cell keeps the value it stood at";
        // 0x20 is the address that the second case gives to the row; the behaviour must not move
        // there with it.
        EXPECT_EQ(cells[0x20], 0) << "nothing moves at the row's new address";
    }
}

// A row given another type moves in that type, so that what the list shows
// and a save writes is what moves; a type the behaviour cannot take (a text)
// ends it.
TEST_F(Behaviours, ARowGivenAnotherTypeMovesInIt)
{
    RegisterRowTable& rows = Device.RowTable(Table::HoldingRegisters);
    rows.AppendImported(QStringLiteral("20"), QStringLiteral("0"));
    ASSERT_EQ(Moving.Set({Row(Table::HoldingRegisters, 20, ValueType::U16, Count(1, 0, 60000, true))}), QString());
    // Two steps of 100 ms bring register 20 to 2, and register 21 is still 0.
    Clock.AdvanceMs(200);
    // The low word first: the cells 2, 0 make the u32 2.
    ValueFormat wide = Form(ValueType::U32);
    wide.Order = WordOrder::CDAB;
    // Rows are counted from 1 here too, so this is the only row of the list.
    rows.SetFormat(1, wide);
    QCoreApplication::processEvents();
    // The behaviour has to be there still before its format is read from the first place.
    ASSERT_EQ(Moving.Rows().size(), 1u);
    EXPECT_EQ(Moving.Rows()[0].Format, wide);
    Clock.AdvanceMs(100);
    // With the high word first the same cells would make 131072, past the maximum of 60000. A
    // count of 3 therefore shows that the new word order is used for reading as well as for
    // storing.
    EXPECT_EQ(Value(Table::HoldingRegisters, 20, wide), "3") << "the count steps from the u32 the cells make";
    const uint16_t* cells = TableCells(Device.Bank(), Table::HoldingRegisters);
    EXPECT_EQ(cells[20], 3);
    EXPECT_EQ(cells[21], 0);

    rows.SetFormat(1, Form(ValueType::Text));
    QCoreApplication::processEvents();
    EXPECT_TRUE(Moving.Rows().empty()) << "a text row takes no behaviour";
}

// Bus mode serves a request on the serial port's thread while the main
// thread waits for the engine lock: the behaviours hear the write before
// their next step, with no event of the main thread between.
TEST_F(Behaviours, AWriteServedOnAnotherThreadReachesTheBehavioursBeforeTheirNextStep)
{
    const MovingRow ramp = Row(Table::HoldingRegisters, 20, ValueType::U16, Ramp(RampShape::Sawtooth, 0, 100, 1000, 100));
    const MovingRow status = Row(Table::HoldingRegisters, 30, ValueType::U16, Follow(Table::HoldingRegisters, 5, 100));
    ASSERT_EQ(Moving.Set({ramp, status}), QString());
    Clock.AdvanceMs(200);
    ASSERT_EQ(Value(ramp), "20");
    bool answered = false;
    // The second request is sent only if the first was answered, so one flag stands for both.
    std::thread port([&] { answered = Request({0x06, 0x00, 20, 0x00, 70}) && Request({0x06, 0x00, 5, 0x00, 9}); });
    // The join makes the flag visible here and ends the other thread before the clock moves, so
    // the two threads do not use the device at the same time. No events are processed after it, so
    // a write passed on only through the event loop would come too late for the step below.
    port.join();
    ASSERT_TRUE(answered);
    Clock.AdvanceMs(100);
    // The ramp goes from the written 70 to 80. Had the write not been heard, it would have gone
    // from 20 to 30.
    EXPECT_EQ(Value(ramp), "80") << "the ramp goes on from the master's value";
    EXPECT_EQ(Value(status), "9") << "the follow took the write after its delay";
}

TEST_F(Behaviours, PauseStopsEveryBehaviourAndResumeGoesOnWhereTheyStood)
{
    const MovingRow count = Row(Table::HoldingRegisters, 10, ValueType::U16, Count(1, 0, 1000, true));
    const MovingRow ramp = Row(Table::HoldingRegisters, 20, ValueType::U16, Ramp(RampShape::Sawtooth, 0, 100, 1000, 100));
    const MovingRow status = Row(Table::HoldingRegisters, 30, ValueType::U16, Follow(Table::HoldingRegisters, 5, 100));
    ASSERT_EQ(Moving.Set({count, ramp, status}), QString());
    Clock.AdvanceMs(200);
    Moving.Pause();
    EXPECT_TRUE(Moving.Paused());
    // The source of the follow is written during the pause. The write itself is carried out, but
    // the follow's delay does not run until the resume.
    Put(Row(Table::HoldingRegisters, 5, ValueType::U16, {}), "9");
    // This is fifty periods of the count and five of the ramp, and none of them may show now or
    // after the resume.
    Clock.AdvanceMs(5000);
    EXPECT_EQ(Value(count), "2");
    EXPECT_EQ(Value(ramp), "20");
    EXPECT_EQ(Value(status), "0");
    Moving.Resume();
    // The pause began right after the step at 200 ms, so a whole period is still to go: nothing
    // moves at 99 ms, and at 100 each row takes the one step it was waiting for.
    Clock.AdvanceMs(99);
    EXPECT_EQ(Value(count), "2");
    EXPECT_EQ(Value(status), "0");
    Clock.AdvanceMs(1);
    EXPECT_EQ(Value(count), "3");
    EXPECT_EQ(Value(ramp), "30");
    EXPECT_EQ(Value(status), "9");
}

TEST_F(Behaviours, AnOnReadCountStepsOnceAfterEachReadThatCoversIt)
{
    Behaviour polls = Count(1, 0, 65535, true);
    polls.OnRead = true;
    // A count per read has no period. An everyMs of 0 is accepted only together with OnRead and is
    // refused for a count that goes by time.
    polls.EveryMs = 0;
    const MovingRow row = Row(Table::InputRegisters, 5, ValueType::U16, polls);
    ASSERT_EQ(Moving.Set({row}), QString());
    Clock.AdvanceMs(10'000);
    EXPECT_EQ(Value(row), "0") << "time alone moves it not";
    // Function 0x04 reads input registers, given a first address and a count. The first request
    // reads 0 to 9 and the second only 5, so both cover the row, and each adds one step however
    // many registers it reads.
    ASSERT_TRUE(Request({0x04, 0x00, 0x00, 0x00, 10}));
    ASSERT_TRUE(Request({0x04, 0x00, 0x05, 0x00, 1}));
    EXPECT_EQ(Value(row), "2");
    // Registers 6 to 9 begin just past the row, and function 0x03 reads the holding registers,
    // where address 5 is another cell. The request for no registers is refused and so is not a
    // read.
    ASSERT_TRUE(Request({0x04, 0x00, 0x06, 0x00, 4}));   // not covering it
    ASSERT_TRUE(Request({0x03, 0x00, 0x05, 0x00, 1}));   // another table
    EXPECT_FALSE(Request({0x04, 0x00, 0x05, 0x00, 0}));  // refused: count 0
    EXPECT_EQ(Value(row), "2");
    Moving.Pause();
    // A read during a pause is still answered, but the count does not step for it.
    ASSERT_TRUE(Request({0x04, 0x00, 0x05, 0x00, 1}));
    EXPECT_EQ(Value(row), "2");
}

// Field is the name the message must begin with, up to its colon.
struct Refusal {
    const char* Name;
    std::vector<MovingRow> Rows;
    const char* Field;
};

TEST_F(Behaviours, BadBehavioursAreRefusedNamingTheFieldAndChangeNothing)
{
    Behaviour everyZero = Count(1, 0, 10, true, 0);
    Behaviour everyLong = Count(1, 0, 10, true, 3'600'001);
    Behaviour rampNoPeriod = Ramp(RampShape::Triangle, 0, 10, 0, 100);
    Behaviour waveNoPeriod = Wave(1, 1, 0, 100);
    // Some of these depend on the cells a type takes: a u32 at 1 also covers 2, so following 2 is
    // following itself and a second behaviour at 2 is on the same row, and a u32 at 65535 would
    // need a register 65536. Others depend on the range: a wave of 10 about 5 goes down to -5,
    // which u16 cannot hold, and a step of 11 is larger than the range from 0 to 10.
    const Refusal refusals[] = {
        {"a period of 0", {Row(Table::HoldingRegisters, 1, ValueType::U16, rampNoPeriod)}, "periodMs"},
        {"a wave of period 0", {Row(Table::HoldingRegisters, 1, ValueType::U16, waveNoPeriod)}, "periodMs"},
        {"every 0 ms", {Row(Table::HoldingRegisters, 1, ValueType::U16, everyZero)}, "everyMs"},
        {"every more than an hour", {Row(Table::HoldingRegisters, 1, ValueType::U16, everyLong)}, "everyMs"},
        {"every 9 ms", {Row(Table::HoldingRegisters, 1, ValueType::U16, Count(1, 0, 10, true, 9))}, "everyMs"},
        {"a minimum above the maximum", {Row(Table::HoldingRegisters, 1, ValueType::U16, Count(1, 5, 4, true))}, "min"},
        {"a random minimum above the maximum", {Row(Table::HoldingRegisters, 1, ValueType::U16, Random(5, 4, 0, 1))}, "min"},
        {"a maximum past u16", {Row(Table::HoldingRegisters, 1, ValueType::U16, Count(1, 0, 65536, true))}, "max"},
        {"a minimum below i16", {Row(Table::HoldingRegisters, 1, ValueType::I16, Count(1, -32769, 0, true))}, "min"},
        {"a step of a fraction in an integer row",
         {Row(Table::HoldingRegisters, 1, ValueType::U16, Count(0.5, 0, 10, true))},
         "step"},
        {"a step larger than the range", {Row(Table::HoldingRegisters, 1, ValueType::U16, Count(11, 0, 10, true))}, "step"},
        {"a step of 0", {Row(Table::HoldingRegisters, 1, ValueType::F32, Count(0, 0, 10, true))}, "step"},
        {"a wave past its type", {Row(Table::HoldingRegisters, 1, ValueType::U16, Wave(10, 5, 1000, 100))}, "amplitude"},
        {"a follow of itself",
         {Row(Table::HoldingRegisters, 1, ValueType::U32, Follow(Table::HoldingRegisters, 2, 10))},
         "address"},
        {"a loop of follows",
         {Row(Table::HoldingRegisters, 1, ValueType::U16, Follow(Table::InputRegisters, 2, 10)),
          Row(Table::InputRegisters, 2, ValueType::U16, Follow(Table::Coils, 3, 10)),
          Row(Table::Coils, 3, ValueType::U16, Follow(Table::HoldingRegisters, 1, 10))},
         "address"},
        {"two behaviours on one row",
         {Row(Table::Coils, 1, ValueType::U16, Toggle(10)), Row(Table::Coils, 1, ValueType::U16, Toggle(20))},
         "address"},
        {"two behaviours on one typed row",
         {Row(Table::HoldingRegisters, 1, ValueType::U32, Count(1, 0, 10, true)),
          Row(Table::HoldingRegisters, 2, ValueType::U16, Count(1, 0, 10, true))},
         "address"},
        {"a toggle on a register", {Row(Table::HoldingRegisters, 1, ValueType::U16, Toggle(10))}, "kind"},
        {"a ramp on a coil", {Row(Table::Coils, 1, ValueType::U16, Ramp(RampShape::Sawtooth, 0, 1, 100, 10))}, "kind"},
        {"a count past a bit", {Row(Table::Coils, 1, ValueType::U16, Count(1, 0, 2, true))}, "max"},
        {"a count on a text row", {Row(Table::HoldingRegisters, 1, ValueType::Text, Count(1, 0, 2, true))}, "kind"},
        {"a u32 row past the last register",
         {Row(Table::HoldingRegisters, 65535, ValueType::U32, Count(1, 0, 2, true))},
         "address"},
    };
    // This row stands at an address that no refused case uses, so the checks below can tell it
    // from a row that was wrongly accepted.
    const MovingRow kept = Row(Table::HoldingRegisters, 100, ValueType::U16, Count(1, 0, 10, true));
    ASSERT_EQ(Moving.Set({kept}), QString());
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.Name);
        const QString message = Moving.Set(refusal.Rows);
        // The colon is part of the check, so the message must name exactly this field and not one
        // whose name only begins the same way.
        EXPECT_TRUE(message.startsWith(QLatin1String(refusal.Field) + QLatin1Char(':'))) << message.toStdString();
        // Set takes all the rows given or none. In the cases of several rows, those that would be
        // good alone must not replace the row in force either.
        ASSERT_EQ(Moving.Rows().size(), 1u);
        EXPECT_EQ(Moving.Rows()[0].Address, 100);
    }
    Clock.AdvanceMs(100);
    EXPECT_EQ(Value(kept), "1") << "the behaviours in force go on";
}

}  // namespace
