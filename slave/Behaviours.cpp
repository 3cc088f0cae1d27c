/*
 * Makes the cells of a slave device move by themselves: StepValue works out a row's next value and
 * Device.Store writes it. Set checks the rows and rebuilds what is derived from them: sorted
 * indexes, groups of rows that step together and queues of delayed follow values. Then Arm sets
 * one alarm for the earliest due time, Due gathers the due rows into Work, StepSlice steps a
 * limited slice of them, and Arm is called again. From the side, CellsChanged queues follow values
 * and shifts ramps after a write, and StepReadRows steps the on-read rows among given cells. Due
 * times count in moving time, which stands still during a pause.
 */
#include "slave/Behaviours.h"

#include "slave/SlaveDevice.h"

#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <tuple>
#include <utility>

namespace {

// Both ranges exclude their end: 4 cells from 10 overlap one at 13 but not one at 14. The sums are
// 32 bits wide, so a range reaching the last 16-bit address does not wrap to 0.
bool Overlap(uint32_t first, int count, uint32_t otherFirst, int otherCount)
{
    return first < otherFirst + uint32_t(otherCount) && otherFirst < first + uint32_t(count);
}

// Marks a row that belongs to no group: follows and on-read rows, which have no period of their
// own to step by.
constexpr uint32_t NoGroup = std::numeric_limits<uint32_t>::max();
// The most cells a moving row covers (a 64-bit value), and a follow's source
// (a text row).
constexpr int WidestMovingRow = 4;
constexpr int WidestSource = MaxTextRegisters;

// The state just advances by a fixed odd constant and the result is a scrambled copy of it, so
// these 64 bits are all that must be kept to continue a sequence.
uint64_t NextRandom(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Real elapsed time for measuring how long Due takes; the steps themselves are timed by Clock.
uint64_t SteadyUs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Small, as every step touches it: the follow's queue is held apart for
// the rows that have one.
struct DeviceBehaviours::State {
    uint32_t GroupIndex = NoGroup;  // with EveryMs
    uint32_t Seed = 0;
    // What the row holds and the cells it covers (RangeOfRow, CellsOfRow).
    RowRange Range = {0, 0, true};
    int Cells = 1;
    uint64_t NextDueUs = 0;  // kept only while the rows are set anew
    // Added to moving time before it is reduced to the ramp's period. CellsChanged sets it,
    // possibly to a negative value, so that the ramp goes on from a written value.
    int64_t RampShiftUs = 0;
    uint64_t Random = 0;  // SplitMix64's state
    // Follow: values to store, each at its moving time.
    std::unique_ptr<std::deque<std::pair<uint64_t, double>>> Pending;
};

// Rows that step together: the same period, the same due time.
struct DeviceBehaviours::Group {
    uint64_t DueUs = 0;
    uint64_t EveryUs = 0;
    std::vector<uint32_t> Rows;  // in place order
};

DeviceBehaviours::DeviceBehaviours(TSlaveDevice& device, EngineClock& clock, QObject* parent)
    : QObject(parent), Device(device), Clock(clock), StartUs(clock.NowUs()),
      WallSeconds([] { return QDateTime::currentSecsSinceEpoch(); })
{
    Alarm = Clock.NewAlarm([this] { Due(); });
    // Directly, on the thread that changed the cells (a master's write
    // served on the serial port's thread holds the engine lock): a follow
    // takes the written value and a ramp its new course before any step of
    // theirs can run. A write on another thread matters only where a row
    // here follows or ramps.
    connect(
        &Device, &TSlaveDevice::CellsChanged, this,
        [this](const CellChange& change) {
            if (QThread::currentThread() == thread() || !BySource.empty() || !ByPlace.empty())
                CellsChanged(change);
        },
        Qt::DirectConnection);
}

// Defined here because State and Group are complete types only from this file's definitions on.
DeviceBehaviours::~DeviceBehaviours() = default;

namespace {

// The order ByPlace is sorted in; the binary searches in Set and RowAt depend on both using the
// same one.
bool PlaceBefore(int table, uint16_t address, int otherTable, uint16_t otherAddress)
{
    return std::tie(table, address) < std::tie(otherTable, otherAddress);
}

}  // namespace

// Replaces the whole list of rows. If the check fails, its message is returned and the old rows go
// on unchanged. A row with the same place, format and behaviour as before keeps its due time,
// random sequence, ramp shift and waiting follow values, so editing one row does not disturb the
// others.
QString DeviceBehaviours::Set(const std::vector<MovingRow>& rows)
{
    QString message = CheckBehaviours(rows);
    if (!message.isEmpty())
        return message;
    // A row whose behaviour stays takes its state along.
    for (State& state : States) {
        // While a row runs, its due time is kept in its group. The groups are rebuilt below, so it
        // is saved in the row first.
        if (state.GroupIndex != NoGroup)
            state.NextDueUs = Groups[state.GroupIndex].DueUs;
    }
    std::vector<State> states(rows.size());
    const uint64_t moving = MovingUs();
    for (size_t i = 0; i < rows.size(); ++i) {
        const MovingRow& row = rows[i];
        // ByPlace, Moving and States still describe the old rows throughout this loop; they must
        // not be replaced before it ends.
        const Place* const begin = ByPlace.data();
        const Place* const end = begin + ByPlace.size();
        const Place* was = std::lower_bound(begin, end, row, [](const Place& place, const MovingRow& key) {
            return PlaceBefore(place.Table, place.Address, key.Table, key.Address);
        });
        const bool same = was != end && was->Table == row.Table && was->Address == row.Address &&
                          Moving[was->Row].Format == row.Format && Moving[was->Row].What == row.What;
        State& state = states[i];
        if (same) {
            state = std::move(States[was->Row]);
            // The index pointed into the old groups. Follows and on-read rows get no new one, so a
            // stale value would survive here.
            state.GroupIndex = NoGroup;
            continue;
        }
        // A new row waits one full period before its first step: set at 2,000,000 us with EveryMs
        // 500, it is due at 2,500,000.
        state.NextDueUs = moving + uint64_t(row.What.EveryMs) * 1000;
        if (row.What.Kind == BehaviourKind::Random) {
            // A seed drawn here is kept, so SeedAt can report it and the same sequence can be had
            // again.
            state.Seed = row.What.Seed ? *row.What.Seed : std::random_device{}();
            state.Random = state.Seed;
        }
    }
    Moving = rows;
    States = std::move(states);
    for (size_t i = 0; i < Moving.size(); ++i) {
        // Worked out once here, so that StepSlice need not derive them from the format at every
        // step.
        States[i].Range = RangeOfRow(Moving[i].Table, Moving[i].Format);
        States[i].Cells = CellsOfRow(Moving[i].Table, Moving[i].Format);
    }

    ByPlace.clear();
    BySource.clear();
    OnRead.clear();
    for (size_t i = 0; i < Moving.size(); ++i) {
        const MovingRow& row = Moving[i];
        ByPlace.push_back({row.Table, row.Address, uint32_t(i)});
        if (row.What.Kind == BehaviourKind::Follow)
            BySource.push_back({row.What.SourceTable, row.What.SourceAddress, uint32_t(i)});
        else if (row.What.OnRead)
            OnRead.push_back({row.Table, row.Address, uint32_t(i)});
    }
    const auto byPlace = [](const Place& a, const Place& b) {
        // The row number settles ties, as several follows may share one source.
        return std::tie(a.Table, a.Address, a.Row) < std::tie(b.Table, b.Address, b.Row);
    };
    std::sort(ByPlace.begin(), ByPlace.end(), byPlace);
    std::sort(BySource.begin(), BySource.end(), byPlace);
    std::sort(OnRead.begin(), OnRead.end(), byPlace);

    // The groups, each row joining the group of its period and due time in
    // place order.
    Groups.clear();
    GroupHeap.clear();
    std::map<std::pair<uint64_t, uint64_t>, uint32_t> keys;  // (every, due): group
    // Rows of one period set at different moments have different due times and so land in separate
    // groups. Walking ByPlace puts the rows of a group in place order, which the merge in Due
    // relies on.
    for (const Place& place : ByPlace) {
        const MovingRow& row = Moving[place.Row];
        if (row.What.Kind == BehaviourKind::Follow || row.What.OnRead)
            continue;
        State& state = States[place.Row];
        const uint64_t every = uint64_t(row.What.EveryMs) * 1000;
        const auto [key, added] = keys.try_emplace({every, state.NextDueUs}, uint32_t(Groups.size()));
        const uint32_t group = key->second;
        if (added)
            Groups.push_back({state.NextDueUs, every, {}});
        Groups[group].Rows.push_back(place.Row);
        state.GroupIndex = group;
    }
    for (uint32_t g = 0; g < Groups.size(); ++g)
        GroupHeap.push_back(g);
    // The standard heap keeps its greatest element in front; with the comparison reversed that is
    // the group due earliest.
    const auto later = [this](uint32_t a, uint32_t b) { return Groups[a].DueUs > Groups[b].DueUs; };
    std::make_heap(GroupHeap.begin(), GroupHeap.end(), later);

    // A kept follow has an unchanged delay, so its waiting values go back under the same key.
    Deliveries.clear();
    for (size_t i = 0; i < States.size(); ++i) {
        if (!States[i].Pending)
            continue;
        for (const auto& pending : *States[i].Pending)
            Deliveries[Moving[i].What.DelayMs].emplace_back(pending.first, uint32_t(i));
    }
    // Gathered row by row, the times are mixed and need sorting. Later additions can simply be
    // appended: one queue has one delay, so they come in time order.
    for (auto& [delay, queue] : Deliveries)
        std::sort(queue.begin(), queue.end());
    // Work holds numbers of the old rows, so unfinished steps are dropped. A follow's value is
    // still in its Pending and was queued again above; a periodic row waits for its group's next
    // due time.
    Work.clear();
    Done = 0;
    Arm();
    return QString();
}

// Gives the listed rows of one table the behaviour, or removes theirs when what is empty; rows
// elsewhere pass through as they are. As the result goes through Set, a refusal leaves the old
// rows in force.
QString DeviceBehaviours::SetRowsTo(int table, const std::vector<std::pair<uint16_t, ValueFormat>>& rows,
                                    const std::optional<Behaviour>& what)
{
    std::vector<bool> given(TableSize, false);
    for (const auto& [address, format] : rows)
        given[address] = true;
    std::vector<MovingRow> kept;
    kept.reserve(Moving.size() + (what ? rows.size() : 0));
    for (const MovingRow& row : Moving) {
        if (row.Table != table || !given[row.Address])
            kept.push_back(row);
    }
    if (what) {
        for (const auto& [address, format] : rows)
            kept.push_back({table, address, format, *what});
    }
    return Set(kept);
}

// Finds a row by its first cell only: a row covering cells 10 and 11 is not found at 11.
std::optional<size_t> DeviceBehaviours::RowAt(int table, uint16_t address) const
{
    const auto it = std::lower_bound(ByPlace.begin(), ByPlace.end(), std::make_pair(table, address),
                                     [](const Place& place, const std::pair<int, uint16_t>& key) {
                                         return PlaceBefore(place.Table, place.Address, key.first, key.second);
                                     });
    if (it == ByPlace.end() || it->Table != table || it->Address != address)
        return std::nullopt;
    return it->Row;
}

std::optional<Behaviour> DeviceBehaviours::BehaviourAt(int table, uint16_t address) const
{
    const std::optional<size_t> row = RowAt(table, address);
    return row ? std::optional<Behaviour>(Moving[*row].What) : std::nullopt;
}

// Zero stands for a place without a row and for a row that draws no random values.
uint32_t DeviceBehaviours::SeedAt(int table, uint16_t address) const
{
    const std::optional<size_t> row = RowAt(table, address);
    return row ? SeedInUse(*row) : 0;
}

uint32_t DeviceBehaviours::SeedInUse(size_t row) const
{
    return row < States.size() ? States[row].Seed : 0;
}

void DeviceBehaviours::Pause()
{
    if (IsPaused)
        return;
    IsPaused = true;
    PausedSinceUs = Clock.NowUs();
    Alarm->Cancel();
}

void DeviceBehaviours::Resume()
{
    if (!IsPaused)
        return;
    // The pause is taken off later moving times, so due times need no change: paused at 10 s and
    // resumed 5 s later, the rows go on from 10 s.
    PausedUs += Clock.NowUs() - PausedSinceUs;
    IsPaused = false;
    Arm();
}

// Clock time since construction less the finished pauses. With StartUs at 1 s, 2 s of pauses and
// the clock at 8 s this is 5 s.
uint64_t DeviceBehaviours::MovingUs() const
{
    const uint64_t now = IsPaused ? PausedSinceUs : Clock.NowUs();
    return now - StartUs - PausedUs;
}

void DeviceBehaviours::Arm()
{
    if (IsPaused)
        return;
    if (Done < Work.size()) {
        // Steps are left over from the last slice. Asking for another alarm call instead of
        // looping splits a large batch over several calls.
        Alarm->CallAt(Clock.NowUs());
        return;
    }
    bool any = false;
    uint64_t due = 0;
    if (!GroupHeap.empty()) {
        due = Groups[GroupHeap.front()].DueUs;
        any = true;
    }
    // Looking at the front is enough, as each queue is in time order.
    for (const auto& [delay, queue] : Deliveries) {
        if (!queue.empty() && (!any || queue.front().first < due)) {
            due = queue.front().first;
            any = true;
        }
    }
    if (!any) {
        Alarm->Cancel();
        return;
    }
    // The due time is in moving time and the alarm in clock time, so the distance is carried over.
    // An overdue step gives 0, where the unsigned subtraction would wrap to a huge delay.
    const uint64_t moving = MovingUs();
    Alarm->CallAt(Clock.NowUs() + (due > moving ? due - moving : 0));
}

void DeviceBehaviours::Due()
{
    if (IsPaused)
        return;
    const uint64_t began = SteadyUs();
    // Set again whatever leaves the call, an exception of a store included.
    struct SteppingNow {
        // While this is set, stores made from here that reach CellsChanged queue their follow
        // values without calling Arm; Due arms once itself at the end.
        bool& Flag;
        explicit SteppingNow(bool& flag) : Flag(flag) { Flag = true; }
        ~SteppingNow() { Flag = false; }
    } stepping(Stepping);
    // New steps are gathered only when the last batch is finished, so its remaining slices keep
    // their order.
    if (Done >= Work.size()) {
        const uint64_t moving = MovingUs();
        // The follows whose values are due, and the groups that are due;
        // stepped together in place order: the follows sorted, each group's
        // rows (in place order already) merged in.
        const auto placeOrder = [this](const std::pair<uint32_t, uint64_t>& a, const std::pair<uint32_t, uint64_t>& b) {
            // Two values due for the same follow compare equal by place, so the time decides and
            // the earlier is stored first.
            const MovingRow& first = Moving[a.first];
            const MovingRow& second = Moving[b.first];
            return std::tie(first.Table, first.Address, a.second) < std::tie(second.Table, second.Address, b.second);
        };
        for (auto& [delay, queue] : Deliveries) {
            while (!queue.empty() && queue.front().first <= moving) {
                Work.push_back({queue.front().second, queue.front().first});
                queue.pop_front();
            }
        }
        std::sort(Work.begin(), Work.end(), placeOrder);
        const auto later = [this](uint32_t a, uint32_t b) { return Groups[a].DueUs > Groups[b].DueUs; };
        while (!GroupHeap.empty() && Groups[GroupHeap.front()].DueUs <= moving) {
            // Moves the earliest group to the back without removing it. Its due time may change
            // only there; changed inside the heap it would break the heap's order.
            std::pop_heap(GroupHeap.begin(), GroupHeap.end(), later);
            Group& group = Groups[GroupHeap.back()];
            const size_t before = Work.size();
            for (uint32_t row : group.Rows)
                Work.emplace_back(row, group.DueUs);
            // Both parts are already sorted, so a merge is enough.
            if (before > 0)
                std::inplace_merge(Work.begin(), Work.begin() + std::ptrdiff_t(before), Work.end(), placeOrder);
            // Counted from the due time and not from now, so delays do not add up: a 100 ms group
            // due at 1000 ms but stepped at 1007 ms is next due at 1100 ms.
            group.DueUs += group.EveryUs;
            // A clock that jumped far (a sleeping machine) skips the steps it
            // missed instead of making them all at once.
            if (group.DueUs <= moving)
                group.DueUs = moving + group.EveryUs;
            std::push_heap(GroupHeap.begin(), GroupHeap.end(), later);
        }
    }
    StepSlice();
    Stepping = false;
    Arm();
    LongestUs = std::max(LongestUs, SteadyUs() - began);
}

int64_t DeviceBehaviours::WallNow()
{
    if (!SliceWallSeconds)
        SliceWallSeconds = WallSeconds();
    return *SliceWallSeconds;
}

// Steps at most SliceRows entries of Work, from Done on. Values for neighbouring cells are
// collected in Span and stored together: single-cell rows at 10, 11 and 12 make one store of 3
// cells.
void DeviceBehaviours::StepSlice()
{
    // The Unix time is read once for the rows of a slice.
    SliceWallSeconds.reset();
    const size_t end = std::min(Work.size(), Done + SliceRows);
    int spanTable = -1;
    uint32_t spanFirst = 0;
    size_t spanCells = 0;
    // Room for a slice of the widest rows, made once.
    Span.resize(SliceRows * WidestMovingRow);
    const auto flush = [&] {
        if (spanCells > 0)
            Device.Store(TSlaveDevice::Table(spanTable), uint16_t(spanFirst), Span.data(), int(spanCells),
                         ChangeOrigin::Behaviour);
        spanCells = 0;
    };
    for (size_t k = Done; k < end; ++k) {
        const auto [index, at] = Work[k];
        const MovingRow& row = Moving[index];
        const State& state = States[index];
        const std::optional<double> value = StepValue(index, at);
        // A follow with two values due at the same time hands out the later one at its first entry
        // and has nothing left for the second.
        if (!value) {
            flush();
            continue;
        }
        // The row does not start right behind the collected cells, or lies in another table, so
        // what was collected is stored and a new span begins here.
        if (row.Table != spanTable || spanFirst + spanCells != row.Address) {
            flush();
            spanTable = row.Table;
            spanFirst = row.Address;
        }
        uint16_t* cells = Span.data() + spanCells;
        spanCells += size_t(state.Cells);
        // Bits become 0 or 1. Numbers are limited to the row's range before encoding, so one that
        // is too large is stored as the highest the row holds; NaN, which clamp would let through,
        // becomes 0.
        if (IsBitTable(row.Table))
            cells[0] = uint16_t(*value != 0);
        else
            EncodeNumber(row.Format, std::isnan(*value) ? 0 : std::clamp(*value, state.Range.Low, state.Range.High),
                         cells);
    }
    flush();
    Done = end;
    if (Done >= Work.size()) {
        Work.clear();
        Done = 0;
    }
}

// Count, Toggle and a random walk start from what the cells hold, so a value written from outside
// is their new starting point. Ramp, Wave and Time follow from the time alone, so skipped steps
// leave no trace in them. No value comes from a follow with nothing due.
std::optional<double> DeviceBehaviours::StepValue(size_t index, uint64_t movingUs)
{
    const MovingRow& row = Moving[index];
    State& state = States[index];
    const Behaviour& what = row.What;
    const bool integral = state.Range.Integral;
    switch (what.Kind) {
    case BehaviourKind::Count: {
        double value = ValueAt(row.Table, row.Address, row.Format) + what.Step;
        // Reaching the limit exactly is allowed; passing it wraps to the far end without carrying
        // the excess. With Min 0, Max 10 and Step 3, 9 is followed by 0 with Wrap and by 10
        // without.
        if (what.Step > 0 && value > what.Max)
            value = what.Wrap ? what.Min : what.Max;
        else if (what.Step < 0 && value < what.Min)
            value = what.Wrap ? what.Max : what.Min;
        return value;
    }
    case BehaviourKind::Ramp: {
        const int64_t period = int64_t(what.PeriodMs) * 1000;
        // The remainder of a negative number is negative in C++, and the shift can make the sum
        // negative. For a period of 1000, -300 becomes 700.
        const int64_t at = ((int64_t(movingUs) + state.RampShiftUs) % period + period) % period;
        // The phase runs from 0 to just below 1. A triangle folds it: 0.25 gives 0.5 on the way up
        // and 0.75 gives 0.5 on the way down.
        double phase = double(at) / double(period);
        if (what.Shape == RampShape::Triangle)
            phase = phase < 0.5 ? 2 * phase : 2 - 2 * phase;
        const double value = what.Min + (what.Max - what.Min) * phase;
        return integral ? std::round(value) : value;
    }
    case BehaviourKind::Wave: {
        const double period = double(what.PeriodMs) * 1000;
        // Reduced to one period before the sine, so the angle stays small and exact however long
        // the device runs.
        const double angle = 2 * M_PI * std::fmod(double(movingUs), period) / period;
        const double value = what.Offset + what.Amplitude * std::sin(angle);
        return integral ? std::round(value) : value;
    }
    // The top 53 random bits, as many as a double holds exactly, are scaled by 2^53 to a unit that
    // stays below 1.
    case BehaviourKind::Random: {
        // SplitMix64: eight bytes a row, and the same values for a seed on
        // every machine and standard library.
        const double unit = double(NextRandom(state.Random) >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
        if (what.Walk > 0) {
            // The unit is spread to -1 up to 1, so a step goes at most Walk either way.
            double value = ValueAt(row.Table, row.Address, row.Format) + (2 * unit - 1) * what.Walk;
            if (integral)
                value = std::round(value);
            return std::clamp(value, what.Min, what.Max);
        }
        if (integral) {
            // Gives the whole numbers within the limits equal shares: Min 1.5 and Max 4.2 give low
            // 2 and count 3, thus 2, 3 or 4. The last min guards against a product that rounds up
            // to count.
            const double low = std::ceil(what.Min);
            const double count = std::floor(what.Max) - low + 1;
            return low + std::min(std::floor(unit * count), count - 1);
        }
        return what.Min + unit * (what.Max - what.Min);
    }
    case BehaviourKind::Toggle: return ValueAt(row.Table, row.Address, row.Format) != 0 ? 0 : 1;
    case BehaviourKind::Time: {
        // Time since the start is taken from Clock and not from MovingUs, so it includes the
        // pauses.
        const int64_t seconds =
            what.Since == TimeSince::Unix ? WallNow() : int64_t((Clock.NowUs() - StartUs) / 1'000'000);
        // In a row narrower than the time the seconds wrap.
        const RowRange& range = state.Range;
        // In a row from -32768 to 32767, 40000 seconds exceed the top and have 65536 taken off,
        // which gives -25536. Ranges that reach 9e18 take the seconds as they are.
        if (integral && range.High < 9e18) {
            const double modulus = range.High - range.Low + 1;
            double wrapped = std::fmod(double(seconds), modulus);
            if (wrapped > range.High)
                wrapped -= modulus;
            return wrapped;
        }
        return double(seconds);
    }
    case BehaviourKind::Follow: {
        // The last of the source's values due by now.
        std::optional<double> last;
        while (state.Pending && !state.Pending->empty() && state.Pending->front().first <= movingUs) {
            last = state.Pending->front().second;
            state.Pending->pop_front();
        }
        return last;
    }
    }
    return std::nullopt;
}

// Text, and a format that would run past the end of the table, read as their first cell alone;
// this keeps the decoding inside the table.
double DeviceBehaviours::ValueAt(int table, uint16_t address, const ValueFormat& format) const
{
    const uint16_t* cells = TableCells(Device.Bank(), table) + address;
    if (IsBitTable(table))
        return cells[0] != 0 ? 1 : 0;
    if (uint32_t(address) + uint32_t(format.Registers()) > TableSize || format.Type == ValueType::Text)
        return cells[0];
    return DecodeNumber(format, cells);
}

// Encodes like StepSlice but stores a single row at once, so a read-triggered step is in the cells
// when StepReadRows returns.
void DeviceBehaviours::Write(const MovingRow& row, double value)
{
    uint16_t words[WidestMovingRow] = {};
    const int count = CellsOfRow(row.Table, row.Format);
    if (IsBitTable(row.Table)) {
        words[0] = uint16_t(value != 0);
    } else {
        const RowRange range = RangeOfRow(row.Table, row.Format);
        EncodeNumber(row.Format, std::isnan(value) ? 0 : std::clamp(value, range.Low, range.High), words);
    }
    Device.Store(TSlaveDevice::Table(row.Table), row.Address, words, count, ChangeOrigin::Behaviour);
}

// Returns the places whose own address lies in the count cells from first, as a begin and end
// pair; places must be sorted. The key is an int, so first + count can pass the last address
// without wrapping.
std::pair<const DeviceBehaviours::Place*, const DeviceBehaviours::Place*> DeviceBehaviours::Near(
    const std::vector<Place>& places, int table, uint16_t first, int count)
{
    const Place* const begin = places.data();
    const Place* const end = begin + places.size();
    const auto before = [](const Place& place, const std::pair<int, int>& key) {
        return std::tie(place.Table, place.Address) < std::tie(key.first, key.second);
    };
    const Place* low = std::lower_bound(begin, end, std::make_pair(table, int(first)), before);
    const Place* high = std::lower_bound(low, end, std::make_pair(table, int(first) + count), before);
    return {low, high};
}

void DeviceBehaviours::CellsChanged(const CellChange& change)
{
    if (change.Device != &Device)
        return;
    const uint64_t moving = MovingUs();
    bool queued = false;
    // The follows whose source may lie in the change: from a text's width
    // before it.
    if (!BySource.empty()) {
        // The search starts early because a source that begins before the change may reach into
        // it. Overlap below then drops those too short to do so.
        const int from = std::max(0, int(change.First) - (WidestSource - 1));
        const auto [low, high] = Near(BySource, change.Table, uint16_t(from), int(change.First) - from + change.Count);
        for (const Place* at = low; at != high; ++at) {
            const MovingRow& row = Moving[at->Row];
            const Behaviour& what = row.What;
            // A follow names its source by place only, so the width and meaning of the value come
            // from the device's listing.
            const ValueFormat source =
                IsBitTable(what.SourceTable)
                    ? ValueFormat{}
                    : Device.Listing(TSlaveDevice::Table(what.SourceTable)).FormAt(what.SourceAddress);
            if (!Overlap(what.SourceAddress, CellsOfRow(what.SourceTable, source), change.First, change.Count))
                continue;
            const double value = ValueAt(what.SourceTable, what.SourceAddress, source);
            const uint64_t due = moving + uint64_t(what.DelayMs) * 1000;
            std::unique_ptr<std::deque<std::pair<uint64_t, double>>>& pending = States[at->Row].Pending;
            if (!pending)
                pending = std::make_unique<std::deque<std::pair<uint64_t, double>>>();
            // The value waits in the row's Pending and its time also in Deliveries, with the same
            // due in both, so that Due and StepValue agree on when it is ready. Even a delay of 0
            // goes through the alarm, so follows that feed each other do not recurse.
            pending->emplace_back(due, value * what.Scale + what.Offset);
            Deliveries[what.DelayMs].emplace_back(due, at->Row);
            queued = true;
        }
    }
    // A ramp that someone else wrote takes up its course at the written
    // value, rising.
    if (change.Origin != ChangeOrigin::Behaviour) {
        // A change of cells 100 and 101 searches from 97 for 5 cells, which catches a four-cell
        // ramp starting at 97.
        const int from = std::max(0, int(change.First) - (WidestMovingRow - 1));
        const auto [low, high] = Near(ByPlace, change.Table, uint16_t(from), int(change.First) - from + change.Count);
        for (const Place* at = low; at != high; ++at) {
            const MovingRow& row = Moving[at->Row];
            const Behaviour& what = row.What;
            // Max above Min also keeps the division below from dividing by zero.
            if (what.Kind != BehaviourKind::Ramp || !(what.Max > what.Min) ||
                !Overlap(row.Address, CellsOfRow(row.Table, row.Format), change.First, change.Count))
                continue;
            const double written = ValueAt(row.Table, row.Address, row.Format);
            // With limits 0 and 100, a written 25 is phase 0.25, or 0.125 on the rising half of a
            // triangle. For a triangle of 8 s period that is 1 s into its course; at 3 s moving
            // time the shift becomes -2 s, and StepValue then starts from 1 s.
            double phase = std::clamp((written - what.Min) / (what.Max - what.Min), 0.0, 1.0);
            if (what.Shape == RampShape::Triangle)
                phase /= 2;
            const int64_t period = int64_t(what.PeriodMs) * 1000;
            States[at->Row].RampShiftUs =
                int64_t(std::llround(phase * double(period))) - int64_t(moving % uint64_t(period));
        }
    }
    // A follow due sooner than the alarm is armed for moves it.
    if (queued && !Stepping)
        Arm();
}

// Steps the on-read rows that touch the given cells, once per call and without the alarm; a row
// touched in part is stepped whole. During a pause they keep their values.
void DeviceBehaviours::StepReadRows(int table, uint16_t first, int count)
{
    // Drops the second remembered by the last slice, so a Time row read now gets the current time.
    SliceWallSeconds.reset();
    if (IsPaused || count <= 0)
        return;
    const int from = std::max(0, int(first) - (WidestMovingRow - 1));
    const auto [low, high] = Near(OnRead, table, uint16_t(from), int(first) - from + count);
    const uint64_t moving = MovingUs();
    for (const Place* at = low; at != high; ++at) {
        const MovingRow& row = Moving[at->Row];
        if (!Overlap(row.Address, States[at->Row].Cells, first, count))
            continue;
        if (const std::optional<double> value = StepValue(at->Row, moving))
            Write(row, *value);
    }
}
