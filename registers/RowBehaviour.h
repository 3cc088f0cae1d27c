#pragma once
// A row's behaviour as plain data: a value that moves by itself (a count, a
// ramp, a sine wave, a random value or walk, a toggle, the time, or a follow
// of another address of the same device), and the checks that every
// behaviour of a device passes before it is set. Tables are numbered as a
// device numbers them: coils 0, discrete inputs 1, holding registers 2,
// input registers 3. slave/Behaviours.h runs them.

#include "registers/TypedValue.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

enum class BehaviourKind : uint8_t { Count, Ramp, Wave, Random, Toggle, Time, Follow };
enum class RampShape : uint8_t { Sawtooth, Triangle };
enum class TimeSince : uint8_t { Start, Unix };

constexpr uint32_t MinBehaviourEveryMs = 10;
constexpr uint32_t MaxBehaviourEveryMs = 3'600'000;

// One behaviour as plain data; the fields a kind does not use are ignored.
struct Behaviour {
    BehaviourKind Kind = BehaviourKind::Count;
    uint32_t EveryMs = 1000;  // with OnRead false
    bool OnRead = false;
    // count: Step from Min to Max, then back to Min (Wrap) or held at the end.
    // random: uniform in Min..Max, or with Walk > 0 a walk of steps of at most
    // Walk that stays in Min..Max. ramp: from Min to Max.
    double Step = 1;
    double Min = 0;
    double Max = 65535;
    bool Wrap = true;
    uint32_t PeriodMs = 1000;  // ramp, wave
    RampShape Shape = RampShape::Sawtooth;
    double Amplitude = 1;  // wave: Offset + Amplitude sin(2 pi t / PeriodMs)
    double Walk = 0;
    std::optional<uint32_t> Seed;  // random; without one a seed is drawn
    TimeSince Since = TimeSince::Start;
    // follow: Scale x (the source's value) + Offset, DelayMs after it changed.
    int SourceTable = 0;
    uint16_t SourceAddress = 0;
    uint32_t DelayMs = 0;
    double Scale = 1;
    double Offset = 0;  // wave and follow

    bool operator==(const Behaviour& other) const;
    bool operator!=(const Behaviour& other) const { return !(*this == other); }
};

// "count", "ramp", "wave", "random", "toggle", "time", "follow".
QString KindName(BehaviourKind kind);
std::optional<BehaviourKind> KindFromName(const QString& name);

// A behaviour on a row: the row's table and address (its first register),
// and the form of its value.
struct MovingRow {
    int Table = 0;
    uint16_t Address = 0;
    ValueFormat Format;
    Behaviour What;
};

// Why these behaviours cannot be set, naming the field ("min: above max",
// "step: does not fit u16"), or empty when they can: each must fit its row
// and the rows' types, a row has at most one, and no follow follows itself or
// closes a loop of follows.
// With `refusedRow`, the row whose behaviour is refused is put there.
QString CheckBehaviours(const std::vector<MovingRow>& rows, size_t* refusedRow = nullptr);

// A message of CheckBehaviours as its field ("min") and its reason ("above
// max"); a message without a field has an empty one.
struct BehaviourRefusal {
    QString Field;
    QString Reason;
};
BehaviourRefusal SplitBehaviourRefusal(const QString& message);

// What a row of the table and form holds: 0 to 1 for a bit, the type's range
// for a register row; and how many cells it covers.
struct RowRange {
    double Low;
    double High;
    bool Integral;
};
RowRange RangeOfRow(int table, const ValueFormat& format);
int CellsOfRow(int table, const ValueFormat& format);
bool IsBitTable(int table);
