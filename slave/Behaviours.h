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

#include "framework/EngineClock.h"
#include "registers/RowBehaviour.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

class TSlaveDevice;
struct CellChange;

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
    // CheckBehaviours (nothing changes), else empty.
    QString Set(const std::vector<MovingRow>& rows);
    const std::vector<MovingRow>& Rows() const { return Moving; }

    // Whether these behaviours run on `clock`.
    bool RunsOn(const EngineClock& clock) const { return &Clock == &clock; }

    void Pause();
    void Resume();
    bool Paused() const { return IsPaused; }

    // The seed each random row draws from (its own or the one drawn), in the
    // order of Rows(); 0 for the other kinds.
    uint32_t SeedInUse(size_t row) const;

    // A master's read of `count` cells of `table` from `first` was answered:
    // the rows it covers that move on each read take their step. Called once
    // the request is served, so a step may store.
    void CellsRead(int table, uint16_t first, int count)
    {
        if (!Moving.empty())
            StepReadRows(table, first, count);
    }

    // Where the Unix time comes from; the system's at start.
    void SetWallSeconds(std::function<int64_t()> wallSeconds) { WallSeconds = std::move(wallSeconds); }

private:
    struct State;

    void Arm();
    void Due();
    // One step of the row's behaviour at the moving time (paused time left
    // out), in microseconds.
    void StepRow(State& state, uint64_t movingUs);
    void Write(const MovingRow& row, double value);
    double ValueAt(int table, uint16_t address, const ValueFormat& format) const;
    uint64_t MovingUs() const;
    void CellsChanged(const CellChange& change);
    void StepReadRows(int table, uint16_t first, int count);

    TSlaveDevice& Device;
    EngineClock& Clock;
    std::unique_ptr<ClockAlarm> Alarm;
    std::vector<MovingRow> Moving;
    std::vector<State> States;
    uint64_t StartUs = 0;
    uint64_t PausedUs = 0;  // paused time before the pause in force
    uint64_t PausedSinceUs = 0;
    bool IsPaused = false;
    std::function<int64_t()> WallSeconds;
};
