#pragma once
// Values that move by themselves: a row may have one behaviour (a count, a
// ramp, a sine wave, a random value or walk, a toggle, the time, or a follow
// of another address), run on the engine's clock and stored through the
// device's one write path with the origin Behaviour, a typed row as its type.
// A row without one holds its value.
//
// When: every EveryMs milliseconds (10 ms to an hour), or OnRead, once after
// each answered read of a master that covers the row. A follow moves when
// its source changes, whoever changed it, DelayMs after the change.
//
// A master's write (or any other store) to a moving row is carried out and
// the behaviour goes on from the written value: a count, a walk and a toggle
// step from the cell as it stands, a ramp takes up its course at the written
// value; a wave, a uniform random and the time keep their own course. Pause
// stops every behaviour of the device at once; their time stands still, so
// a ramp or a wave resumes where it stood.
//
// The cost follows the rows that are due, not the rows there are: the rows
// that step together (the same period, set at the same time) are one group
// in a queue ordered by due time, and one alarm of the clock is armed at the
// earliest due time. The rows of a group step in address order, and rows at
// consecutive addresses are stored as one span, one change reported. A
// group of many rows steps in slices, the alarm called again at once between
// them, so that a request that arrives meanwhile is served between two
// slices. A change of cells finds the follows of those cells and the moving
// rows there by address, and a master's read the rows that step on reads.

#include "framework/EngineClock.h"
#include "registers/RowBehaviour.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class TSlaveDevice;
struct CellChange;

class DeviceBehaviours final : public QObject {
    Q_OBJECT
public:
    // The clock and the device outlive this. The time since start counts
    // from now.
    DeviceBehaviours(TSlaveDevice& device, EngineClock& clock, QObject* parent = nullptr);
    ~DeviceBehaviours() override;

    // Replaces every behaviour of the device; refused with the message of
    // CheckBehaviours (nothing changes), else empty. A row given the
    // behaviour it already has keeps its state (its course, its draws, its
    // time of the next step); the others start at the call.
    QString Set(const std::vector<MovingRow>& rows);
    const std::vector<MovingRow>& Rows() const { return Moving; }
    // Gives the rows of `table` that start at these addresses, each of its
    // form, the behaviour `what` (none: takes theirs off); the other rows
    // keep theirs. Refused as Set is, and then nothing changes.
    QString SetRowsTo(int table, const std::vector<std::pair<uint16_t, ValueFormat>>& rows,
                      const std::optional<Behaviour>& what);
    // The behaviour of the row of `table` whose value starts at `address`.
    std::optional<Behaviour> BehaviourAt(int table, uint16_t address) const;

    // Whether these behaviours run on `clock`.
    bool RunsOn(const EngineClock& clock) const { return &Clock == &clock; }

    void Pause();
    void Resume();
    bool Paused() const { return IsPaused; }

    // The seed each random row draws from (its own or the one drawn), in the
    // order of Rows(); 0 for the other kinds.
    uint32_t SeedInUse(size_t row) const;
    // The same for the row of `table` whose value starts at `address`.
    uint32_t SeedAt(int table, uint16_t address) const;

    // A master's read of `count` cells of `table` from `first` was answered:
    // the rows it covers that move on each read take their step. Called once
    // the request is served, so a step may store.
    void CellsRead(int table, uint16_t first, int count)
    {
        if (!OnRead.empty())
            StepReadRows(table, first, count);
    }

    // Where the Unix time comes from; the system's at start.
    void SetWallSeconds(std::function<int64_t()> wallSeconds) { WallSeconds = std::move(wallSeconds); }

    // The most rows one call of the alarm steps; the rest wait for the next
    // call, at once.
    static constexpr size_t SliceRows = 1024;
    // The longest a call of the alarm took, in microseconds of the steady
    // clock, since the behaviours were made (for the benchmark).
    uint64_t LongestStepUs() const { return LongestUs; }

private:
    struct State;
    struct Group;
    // Rows of one table sorted by address: a row's index into Moving.
    struct Place {
        int Table;
        uint16_t Address;
        uint32_t Row;
    };

    std::optional<size_t> RowAt(int table, uint16_t address) const;
    void Arm();
    void Due();
    // Steps the due rows of Work from Done on, at most SliceRows of them.
    void StepSlice();
    // The value of one step of the row's behaviour at the moving time
    // (paused time left out), in microseconds; none for no store.
    std::optional<double> StepValue(size_t row, uint64_t movingUs);
    void Write(const MovingRow& row, double value);
    double ValueAt(int table, uint16_t address, const ValueFormat& format) const;
    uint64_t MovingUs() const;
    void CellsChanged(const CellChange& change);
    void StepReadRows(int table, uint16_t first, int count);
    // The entries of `places` (sorted) of `table` whose row may cover one of
    // `count` cells from `first`.
    static std::pair<const Place*, const Place*> Near(const std::vector<Place>& places, int table, uint16_t first,
                                                      int count);

    TSlaveDevice& Device;
    EngineClock& Clock;
    std::unique_ptr<ClockAlarm> Alarm;
    std::vector<MovingRow> Moving;
    std::vector<State> States;
    // The rows that step by time, in groups, and the groups as a heap of
    // their due times (the earliest first).
    std::vector<Group> Groups;
    std::vector<uint32_t> GroupHeap;
    // The follows' values waiting for their time, by delay: (moving time,
    // row) in the order they fall due, as the moving time only grows.
    std::map<uint32_t, std::deque<std::pair<uint64_t, uint32_t>>> Deliveries;
    // Rows by place: every row (for a write to a moving row), the follows by
    // their source, the rows that step on reads.
    std::vector<Place> ByPlace;
    std::vector<Place> BySource;
    std::vector<Place> OnRead;
    // The rows due and not yet stepped, with the moving time of their step,
    // in place order; stepped up to Done.
    std::vector<std::pair<uint32_t, uint64_t>> Work;
    size_t Done = 0;
    std::vector<uint16_t> Span;
    uint64_t StartUs = 0;
    uint64_t PausedUs = 0;  // paused time before the pause in force
    uint64_t PausedSinceUs = 0;
    bool IsPaused = false;
    bool Stepping = false;  // in the alarm's call, which arms the alarm at its end
    uint64_t LongestUs = 0;
    std::optional<int64_t> SliceWallSeconds;  // the Unix time of the rows being stepped
    int64_t WallNow();
    std::function<int64_t()> WallSeconds;
};
