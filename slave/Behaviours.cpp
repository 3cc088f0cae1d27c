#include "slave/Behaviours.h"

#include "slave/SlaveDevice.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

namespace {

bool Overlap(uint32_t first, int count, uint32_t otherFirst, int otherCount)
{
    return first < otherFirst + uint32_t(otherCount) && otherFirst < first + uint32_t(count);
}

}  // namespace

struct DeviceBehaviours::State {
    uint64_t NextDueUs = 0;  // moving time of the next step; with EveryMs
    std::mt19937_64 Random;
    uint32_t Seed = 0;
    int64_t RampShiftUs = 0;
    // Follow: values to store, each at its moving time.
    std::deque<std::pair<uint64_t, double>> Pending;
};

DeviceBehaviours::DeviceBehaviours(TSlaveDevice& device, EngineClock& clock, QObject* parent)
    : QObject(parent), Device(device), Clock(clock), StartUs(clock.NowUs()),
      WallSeconds([] { return QDateTime::currentSecsSinceEpoch(); })
{
    Alarm = Clock.NewAlarm([this] { Due(); });
    connect(&Device, &TSlaveDevice::CellsChanged, this, &DeviceBehaviours::CellsChanged);
}

DeviceBehaviours::~DeviceBehaviours() = default;

QString DeviceBehaviours::Set(const std::vector<MovingRow>& rows)
{
    QString message = CheckBehaviours(rows);
    if (!message.isEmpty())
        return message;
    Moving = rows;
    States.clear();
    States.resize(Moving.size());
    const uint64_t moving = MovingUs();
    for (size_t i = 0; i < Moving.size(); ++i) {
        const Behaviour& what = Moving[i].What;
        State& state = States[i];
        state.NextDueUs = moving + uint64_t(what.EveryMs) * 1000;
        if (what.Kind == BehaviourKind::Random) {
            state.Seed = what.Seed ? *what.Seed : std::random_device{}();
            state.Random.seed(state.Seed);
        }
    }
    Arm();
    return QString();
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
    PausedUs += Clock.NowUs() - PausedSinceUs;
    IsPaused = false;
    Arm();
}

uint64_t DeviceBehaviours::MovingUs() const
{
    const uint64_t now = IsPaused ? PausedSinceUs : Clock.NowUs();
    return now - StartUs - PausedUs;
}

void DeviceBehaviours::Arm()
{
    if (IsPaused)
        return;
    bool any = false;
    uint64_t due = 0;
    const auto consider = [&](uint64_t at) {
        if (!any || at < due)
            due = at;
        any = true;
    };
    for (size_t i = 0; i < Moving.size(); ++i) {
        const Behaviour& what = Moving[i].What;
        if (what.Kind == BehaviourKind::Follow) {
            if (!States[i].Pending.empty())
                consider(States[i].Pending.front().first);
        } else if (!what.OnRead) {
            consider(States[i].NextDueUs);
        }
    }
    if (!any) {
        Alarm->Cancel();
        return;
    }
    const uint64_t moving = MovingUs();
    Alarm->CallAt(Clock.NowUs() + (due > moving ? due - moving : 0));
}

void DeviceBehaviours::Due()
{
    if (IsPaused)
        return;
    const uint64_t moving = MovingUs();
    for (size_t i = 0; i < Moving.size(); ++i) {
        const Behaviour& what = Moving[i].What;
        State& state = States[i];
        if (what.Kind == BehaviourKind::Follow) {
            std::optional<double> last;
            while (!state.Pending.empty() && state.Pending.front().first <= moving) {
                last = state.Pending.front().second;
                state.Pending.pop_front();
            }
            if (last)
                Write(Moving[i], *last);
        } else if (!what.OnRead && state.NextDueUs <= moving) {
            StepRow(state, state.NextDueUs);
            const uint64_t every = uint64_t(what.EveryMs) * 1000;
            state.NextDueUs += every;
            // A clock that jumped far (a sleeping machine) skips the steps it
            // missed instead of making them all at once.
            if (state.NextDueUs <= moving)
                state.NextDueUs = moving + every;
        }
    }
    Arm();
}

void DeviceBehaviours::StepRow(State& state, uint64_t movingUs)
{
    const MovingRow& row = Moving[size_t(&state - States.data())];
    const Behaviour& what = row.What;
    const bool integral = RangeOfRow(row.Table, row.Format).Integral;
    switch (what.Kind) {
    case BehaviourKind::Count: {
        double value = ValueAt(row.Table, row.Address, row.Format) + what.Step;
        if (what.Step > 0 && value > what.Max)
            value = what.Wrap ? what.Min : what.Max;
        else if (what.Step < 0 && value < what.Min)
            value = what.Wrap ? what.Max : what.Min;
        Write(row, value);
        break;
    }
    case BehaviourKind::Ramp: {
        const int64_t period = int64_t(what.PeriodMs) * 1000;
        const int64_t at = ((int64_t(movingUs) + state.RampShiftUs) % period + period) % period;
        double phase = double(at) / double(period);
        if (what.Shape == RampShape::Triangle)
            phase = phase < 0.5 ? 2 * phase : 2 - 2 * phase;
        double value = what.Min + (what.Max - what.Min) * phase;
        Write(row, integral ? std::round(value) : value);
        break;
    }
    case BehaviourKind::Wave: {
        const double period = double(what.PeriodMs) * 1000;
        const double angle = 2 * M_PI * std::fmod(double(movingUs), period) / period;
        const double value = what.Offset + what.Amplitude * std::sin(angle);
        Write(row, integral ? std::round(value) : value);
        break;
    }
    case BehaviourKind::Random: {
        // The draws are the generator's raw words, so a seed gives the same
        // values on every standard library.
        const double unit = double(state.Random() >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
        double value;
        if (what.Walk > 0) {
            value = ValueAt(row.Table, row.Address, row.Format) + (2 * unit - 1) * what.Walk;
            if (integral)
                value = std::round(value);
            value = std::clamp(value, what.Min, what.Max);
        } else if (integral) {
            const double low = std::ceil(what.Min);
            const double count = std::floor(what.Max) - low + 1;
            value = low + std::min(std::floor(unit * count), count - 1);
        } else {
            value = what.Min + unit * (what.Max - what.Min);
        }
        Write(row, value);
        break;
    }
    case BehaviourKind::Toggle: Write(row, ValueAt(row.Table, row.Address, row.Format) != 0 ? 0 : 1); break;
    case BehaviourKind::Time: {
        int64_t seconds = what.Since == TimeSince::Unix ? WallSeconds() : int64_t((Clock.NowUs() - StartUs) / 1'000'000);
        // In a row narrower than the time the seconds wrap.
        const RowRange range = RangeOfRow(row.Table, row.Format);
        if (integral && range.High < 9e18) {
            const double modulus = range.High - range.Low + 1;
            double wrapped = std::fmod(double(seconds), modulus);
            if (wrapped > range.High)
                wrapped -= modulus;
            Write(row, wrapped);
        } else {
            Write(row, double(seconds));
        }
        break;
    }
    case BehaviourKind::Follow: break;
    }
}

double DeviceBehaviours::ValueAt(int table, uint16_t address, const ValueFormat& format) const
{
    const uint16_t* cells = TableCells(Device.Bank(), table) + address;
    if (IsBitTable(table))
        return cells[0] != 0 ? 1 : 0;
    if (uint32_t(address) + uint32_t(format.Registers()) > TableSize || format.Type == ValueType::Text)
        return cells[0];
    return DecodeValue(format, cells).toDouble();
}

void DeviceBehaviours::Write(const MovingRow& row, double value)
{
    std::vector<uint16_t> words;
    if (IsBitTable(row.Table)) {
        words.push_back(uint16_t(value != 0));
    } else {
        const RowRange range = RangeOfRow(row.Table, row.Format);
        if (std::isnan(value))
            value = 0;
        value = std::clamp(value, range.Low, range.High);
        QString text;
        if (!row.Format.Integer())
            text = ShortestText(value);
        else if (row.Format.Type == ValueType::U64)
            text = QString::number(value >= 18446744073709549568.0 ? ~0ull : uint64_t(std::llround(value)));
        else
            text = QString::number(qint64(value >= 9223372036854774784.0 ? INT64_MAX : std::llround(value)));
        try {
            words = EncodeValue(row.Format, text);
        } catch (const ETypedValue&) {
            return;
        }
    }
    Device.Store(TSlaveDevice::Table(row.Table), row.Address, words.data(), int(words.size()), ChangeOrigin::Behaviour);
}

void DeviceBehaviours::CellsChanged(const CellChange& change)
{
    if (change.Device != &Device)
        return;
    const uint64_t moving = MovingUs();
    bool queued = false;
    for (size_t i = 0; i < Moving.size(); ++i) {
        const MovingRow& row = Moving[i];
        const Behaviour& what = row.What;
        State& state = States[i];
        if (what.Kind == BehaviourKind::Follow) {
            const ValueFormat source =
                IsBitTable(what.SourceTable)
                    ? ValueFormat{}
                    : Device.Listing(TSlaveDevice::Table(what.SourceTable)).FormAt(what.SourceAddress);
            if (what.SourceTable == change.Table &&
                Overlap(what.SourceAddress, CellsOfRow(what.SourceTable, source), change.First, change.Count)) {
                const double value = ValueAt(what.SourceTable, what.SourceAddress, source);
                state.Pending.emplace_back(moving + uint64_t(what.DelayMs) * 1000, value * what.Scale + what.Offset);
                queued = true;
            }
        } else if (what.Kind == BehaviourKind::Ramp && change.Origin != ChangeOrigin::Behaviour &&
                   row.Table == change.Table &&
                   Overlap(row.Address, CellsOfRow(row.Table, row.Format), change.First, change.Count) &&
                   what.Max > what.Min) {
            // The ramp takes up its course at the written value, rising.
            const double written = ValueAt(row.Table, row.Address, row.Format);
            double phase = std::clamp((written - what.Min) / (what.Max - what.Min), 0.0, 1.0);
            if (what.Shape == RampShape::Triangle)
                phase /= 2;
            const int64_t period = int64_t(what.PeriodMs) * 1000;
            state.RampShiftUs = int64_t(std::llround(phase * double(period))) - int64_t(moving % uint64_t(period));
        }
    }
    if (queued)
        Arm();
}

void DeviceBehaviours::StepReadRows(int table, uint16_t first, int count)
{
    if (IsPaused)
        return;
    for (size_t i = 0; i < Moving.size(); ++i) {
        const MovingRow& row = Moving[i];
        if (row.What.OnRead && row.What.Kind != BehaviourKind::Follow && row.Table == table &&
            Overlap(row.Address, CellsOfRow(row.Table, row.Format), first, count))
            StepRow(States[i], MovingUs());
    }
}
