/*
 * Decides whether a set of rows may change by themselves in the way each asks for, and words the
 * refusal when they may not. Each row is first checked alone, its numbers against the range of the
 * type it holds, and then the rows are checked together for shared cells and for follows that run
 * in a circle. The first refusal ends the check, and an empty text means the rows are accepted.
 * Refusals about a setting read "field: reason", the shape SplitBehaviourRefusal takes apart
 * again. Nothing is kept between calls.
 */
#include "registers/RowBehaviour.h"

#include "modbus/RequestDispatcher.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <iterator>

// Any other number counts as a register table here, even one that names no table, so CheckOne
// tests the table's range before relying on this answer.
bool IsBitTable(int table)
{
    return table == 0 || table == 1;
}

// The limits are doubles because the behaviour's numbers are compared as doubles. A bit ignores
// the format and takes 0 to 1, whole numbers only.
RowRange RangeOfRow(int table, const ValueFormat& format)
{
    if (IsBitTable(table))
        return {0, 1, true};
    const bool integral = format.Integer();
    switch (format.Type) {
    case ValueType::U16: return {0, 65535, integral};
    case ValueType::I16: return {-32768, 32767, integral};
    case ValueType::U32: return {0, 4294967295.0, integral};
    case ValueType::I32: return {-2147483648.0, 2147483647.0, integral};
    case ValueType::U64: return {0, 18446744073709551615.0, integral};
    case ValueType::I64: return {-9223372036854775808.0, 9223372036854775807.0, integral};
    case ValueType::F32: return {-3.4028234663852886e38, 3.4028234663852886e38, integral};
    // Both leave the switch for the full range of a double; CheckOne refuses a text row in a
    // register table before its range is asked for.
    case ValueType::F64:
    case ValueType::Text: break;
    }
    return {-1.7976931348623157e308, 1.7976931348623157e308, integral};
}

int CellsOfRow(int table, const ValueFormat& format)
{
    return IsBitTable(table) ? 1 : format.Registers();
}

namespace {

bool Overlap(uint32_t first, int count, uint32_t otherFirst, int otherCount)
{
    // Each range ends before first + count, so neighbours do not overlap: 10 with 2 cells meets 11
    // but not 12. The sums are made in 32 bits, as 65535 + 1 would wrap to 0 in 16.
    return first < otherFirst + uint32_t(otherCount) && otherFirst < first + uint32_t(count);
}

QString TypeText(int table, const ValueFormat& format)
{
    return IsBitTable(table) ? QStringLiteral("a bit") : TypeName(format.Type);
}

// The message for a value of `field` that the row's type cannot hold, or
// empty.
QString Fits(const char* field, double value, int table, const ValueFormat& format)
{
    const RowRange range = RangeOfRow(table, format);
    // NaN compares false with both limits, so finiteness is tested by itself. On a 16-bit unsigned
    // row 70000 fails the range and 2.5 fails the floor test.
    if (!std::isfinite(value) || value < range.Low || value > range.High ||
        (range.Integral && value != std::floor(value)))
        return QStringLiteral("%1: does not fit %2").arg(QLatin1String(field), TypeText(table, format));
    return QString();
}

QString CheckOne(const MovingRow& row)
{
    // Returns the first refusal found, so the order counts: the table and the cells come first,
    // then whether the row can hold the kind, then the numbers that kind uses.
    const Behaviour& what = row.What;
    if (row.Table < 0 || row.Table > 3)
        return QStringLiteral("table: no such table");
    if (!IsBitTable(row.Table) && row.Format.Type == ValueType::Text)
        return QStringLiteral("kind: a text row cannot hold %1").arg(KindName(what.Kind));
    // A value of two registers at 65534 ends exactly at the table's end and fits; at 65535 it is
    // refused. A bit takes one cell and cannot run past.
    if (!IsBitTable(row.Table) && uint32_t(row.Address) + uint32_t(row.Format.Registers()) > TableSize)
        return QStringLiteral("address: the value runs past 65535");
    const bool bitKind = what.Kind == BehaviourKind::Toggle;
    const bool bitRow = IsBitTable(row.Table);
    if (bitKind && !bitRow)
        return QStringLiteral("kind: toggle needs a coil or a discrete input");
    if (bitRow && what.Kind != BehaviourKind::Toggle && what.Kind != BehaviourKind::Follow &&
        what.Kind != BehaviourKind::Random && what.Kind != BehaviourKind::Count)
        return QStringLiteral("kind: a bit cannot hold %1").arg(KindName(what.Kind));
    // A follow has no interval of its own, and a row with OnRead set is not held to these limits
    // either, so EveryMs may hold anything there.
    if (what.Kind != BehaviourKind::Follow && !what.OnRead &&
        (what.EveryMs < MinBehaviourEveryMs || what.EveryMs > MaxBehaviourEveryMs))
        return QStringLiteral("everyMs: %1 to %2").arg(MinBehaviourEveryMs).arg(MaxBehaviourEveryMs);
    const auto minMax = [&]() -> QString {
        // Written as a negation so that NaN in either limit is refused too. Equal limits pass.
        if (!(what.Min <= what.Max))
            return QStringLiteral("min: above max");
        QString message = Fits("min", what.Min, row.Table, row.Format);
        return message.isEmpty() ? Fits("max", what.Max, row.Table, row.Format) : message;
    };
    const auto period = [&]() -> QString {
        if (what.PeriodMs == 0 || what.PeriodMs > MaxBehaviourEveryMs * 24)
            return QStringLiteral("periodMs: 1 to %1").arg(MaxBehaviourEveryMs * 24);
        return QString();
    };
    QString message;
    switch (what.Kind) {
    case BehaviourKind::Count:
        message = minMax();
        if (message.isEmpty() && what.Step == 0)
            message = QStringLiteral("step: 0 moves nothing");
        if (message.isEmpty()) {
            // The sign of Step only gives the direction, so its size is checked: with limits 0 and
            // 10, -3 passes and 11 is refused. Equal limits leave no span to compare with, and
            // then the step need only fit the type.
            const double span = what.Max - what.Min;
            message = Fits("step", std::fabs(what.Step), row.Table, row.Format);
            if (message.isEmpty() && std::fabs(what.Step) > span && span > 0)
                message = QStringLiteral("step: larger than max - min");
        }
        break;
    case BehaviourKind::Ramp:
        message = minMax();
        if (message.isEmpty())
            message = period();
        break;
    case BehaviourKind::Wave:
        message = period();
        // The negation also refuses NaN, which a plain "below 0" test would let through.
        if (message.isEmpty() && !(what.Amplitude >= 0))
            message = QStringLiteral("amplitude: below 0");
        // Checked as a 64-bit float whatever the row's type, so this asks only for a finite peak;
        // fractions are allowed even on a whole-number row.
        if (message.isEmpty())
            message = Fits("amplitude", what.Offset + what.Amplitude, row.Table, ValueFormat{ValueType::F64});
        if (message.isEmpty()) {
            const RowRange range = RangeOfRow(row.Table, row.Format);
            // Both ends of the swing must fit: offset 100 with amplitude 150 peaks at 250 but
            // falls to -50, which an unsigned row cannot hold.
            if (what.Offset + what.Amplitude > range.High || what.Offset - what.Amplitude < range.Low)
                message =
                    QStringLiteral("amplitude: offset +- amplitude does not fit %1").arg(TypeText(row.Table, row.Format));
        }
        break;
    case BehaviourKind::Random:
        message = minMax();
        if (message.isEmpty() && !(what.Walk >= 0))
            message = QStringLiteral("walk: below 0");
        // A walk of 0 passes on every row. On a whole-number row one between 0 and 1, such as 0.5,
        // is refused.
        if (message.isEmpty() && what.Walk > 0 && RangeOfRow(row.Table, row.Format).Integral && what.Walk < 1)
            message = QStringLiteral("walk: does not fit %1").arg(TypeText(row.Table, row.Format));
        break;
    case BehaviourKind::Toggle: break;
    case BehaviourKind::Time: break;
    case BehaviourKind::Follow:
        // The source may not be any cell of the row itself: a two-register row at 10 can follow
        // neither 10 nor 11. Longer circles through other rows are found in CheckBehaviours.
        if (what.SourceTable < 0 || what.SourceTable > 3)
            message = QStringLiteral("table: no such table");
        else if (what.SourceTable == row.Table &&
                 Overlap(row.Address, CellsOfRow(row.Table, row.Format), what.SourceAddress, 1))
            message = QStringLiteral("address: a row cannot follow itself");
        else if (what.DelayMs > MaxBehaviourEveryMs)
            message = QStringLiteral("delayMs: 0 to %1").arg(MaxBehaviourEveryMs);
        else if (!std::isfinite(what.Scale))
            message = QStringLiteral("scale: not a number");
        else if (!std::isfinite(what.Offset))
            message = QStringLiteral("offset: not a number");
        break;
    }
    return message;
}

}  // namespace

// Compares every setting, also those the kind does not use, so two toggles with different Step
// values are unequal.
bool Behaviour::operator==(const Behaviour& other) const
{
    return Kind == other.Kind && EveryMs == other.EveryMs && OnRead == other.OnRead && Step == other.Step &&
           Min == other.Min && Max == other.Max && Wrap == other.Wrap && PeriodMs == other.PeriodMs &&
           Shape == other.Shape && Amplitude == other.Amplitude && Walk == other.Walk && Seed == other.Seed &&
           Since == other.Since && SourceTable == other.SourceTable && SourceAddress == other.SourceAddress &&
           DelayMs == other.DelayMs && Scale == other.Scale && Offset == other.Offset;
}

// Indexed by the value of BehaviourKind: the order here must match the enum, and a new kind needs
// its name at the same place.
static const char* const KindNames[] = {"count", "ramp", "wave", "random", "toggle", "time", "follow"};

QString KindName(BehaviourKind kind)
{
    return QLatin1String(KindNames[int(kind)]);
}

// The match is exact, including case; an unknown name gives no kind.
std::optional<BehaviourKind> KindFromName(const QString& name)
{
    for (int kind = 0; kind < int(std::size(KindNames)); ++kind) {
        if (name == QLatin1String(KindNames[kind]))
            return BehaviourKind(kind);
    }
    return std::nullopt;
}

BehaviourRefusal SplitBehaviourRefusal(const QString& message)
{
    // "step: 0 moves nothing" splits into "step" and "0 moves nothing". Without a colon and space,
    // or with a space before them, the text does not start with a field name and is returned whole
    // with an empty field.
    const qsizetype colon = message.indexOf(QLatin1String(": "));
    if (colon <= 0 || message.left(colon).contains(u' '))
        return {QString(), message};
    return {message.left(colon), message.mid(colon + 2)};
}

// refusedRow may be null. It receives an index into `rows`, and only when a refusal is returned.
QString CheckBehaviours(const std::vector<MovingRow>& rows, size_t* refusedRow)
{
    const auto refuse = [&](size_t row, QString message) {
        if (refusedRow)
            *refusedRow = row;
        return message;
    };
    // Two rows overlap when one starts inside the other: sorted by table and
    // address, each row is compared with the one before it.
    std::vector<size_t> order(rows.size());
    // Every row must pass alone before the rows are compared, since the steps below rely on valid
    // tables and on values that end inside them.
    for (size_t i = 0; i < rows.size(); ++i) {
        QString message = CheckOne(rows[i]);
        if (!message.isEmpty())
            return refuse(i, message);
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // The index breaks ties between rows at the same address, so the order is always the same
        // for the same input.
        return std::tie(rows[a].Table, rows[a].Address, a) < std::tie(rows[b].Table, rows[b].Address, b);
    });
    for (size_t k = 1; k < order.size(); ++k) {
        const MovingRow& before = rows[order[k - 1]];
        const MovingRow& row = rows[order[k]];
        // The refusal names whichever of the two comes later in `rows`, not the one with the
        // higher address, so the row given first keeps its cells.
        if (before.Table == row.Table && Overlap(before.Address, CellsOfRow(before.Table, before.Format), row.Address,
                                                 CellsOfRow(row.Table, row.Format)))
            return refuse(
                std::max(order[k - 1], order[k]),
                QStringLiteral("address: %1 has a behaviour already").arg(rows[std::max(order[k - 1], order[k])].Address));
    }
    // A loop of follows: from each follow, walk to the row its source lies in
    // while that row follows too; a row met again on the walk closes a loop.
    // The rows are found in `order` (sorted, none overlapping), and a row
    // whose walk ended is not walked again.
    const auto rowAt = [&](int table, uint16_t address) -> std::optional<size_t> {
        // Finds the first row starting after the address; the one before it is the only one that
        // can cover it. With a two-register row at 10 and another row at 20, address 11 finds the
        // row at 10, while 15 finds no row.
        auto it = std::upper_bound(order.begin(), order.end(), std::make_pair(table, address),
                                   [&](const std::pair<int, uint16_t>& key, size_t i) {
                                       return key < std::make_pair(rows[i].Table, rows[i].Address);
                                   });
        if (it == order.begin())
            return std::nullopt;
        const size_t i = *std::prev(it);
        // The row before may belong to a lower table or end short of the address, so both are
        // tested.
        if (rows[i].Table == table && Overlap(rows[i].Address, CellsOfRow(rows[i].Table, rows[i].Format), address, 1))
            return i;
        return std::nullopt;
    };
    enum Walk : uint8_t { NotWalked, OnWalk, Walked };
    std::vector<Walk> walks(rows.size(), NotWalked);
    std::vector<size_t> path;
    for (size_t start = 0; start < rows.size(); ++start) {
        path.clear();
        std::optional<size_t> at = start;
        // The walk ends at a source no row covers, at a row that does not follow, or at a row
        // already met.
        while (at && walks[*at] == NotWalked && rows[*at].What.Kind == BehaviourKind::Follow) {
            walks[*at] = OnWalk;
            path.push_back(*at);
            at = rowAt(rows[*at].What.SourceTable, rows[*at].What.SourceAddress);
        }
        // Finished walks are marked Walked below, so OnWalk can only mean a row of this same walk.
        // The row reported is where the walk began, which may lead into the loop from outside.
        if (at && walks[*at] == OnWalk)
            return refuse(start, QStringLiteral("address: the follows of %1 close a loop").arg(rows[start].Address));
        for (size_t walked : path)
            walks[walked] = Walked;
    }
    return QString();
}
