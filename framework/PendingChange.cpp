/*
 * Keeps one change as a state, a persistent index and the row's earlier texts. A commit fills
 * them, a refusal alters the state alone, and a pass, a drop or an undo resets the whole object.
 * The questions go through Now(), so a removed row reads as Clean whatever Stored says.
 */
#include "framework/PendingChange.h"

void TPendingChange::Committed(const QModelIndex& cell, const RowTexts& before)
{
    // Asked before the two assignments below, which would make it true for this row and leave
    // Before with an older row's texts.
    if (!PendingInRow(cell.row()))
        Before = before;
    Stored = State::Changed;
    LastCommitted = QPersistentModelIndex(cell);
}

void TPendingChange::ValidatePassed(const QPersistentModelIndex& validated)
{
    if (LastCommitted == validated)
        *this = {};
}

void TPendingChange::ValidateRefused()
{
    Stored = State::Refused;
}

void TPendingChange::CurrentMovedTo(const QModelIndex& current)
{
    if (Pending() && (!current.isValid() || current.row() != LastCommitted.row()))
        Dropped();
}

void TPendingChange::Dropped()
{
    *this = {};
}

std::optional<TPendingChange::RowTexts> TPendingChange::Undo(const QModelIndex& current)
{
    if (Now() != State::Refused || !current.isValid() || current.row() != LastCommitted.row())
        return std::nullopt;
    // Copied first, because Dropped() clears Before.
    const RowTexts before = Before;
    Dropped();
    return before;
}

TPendingChange::State TPendingChange::Now() const
{
    // A removed row takes its persistent index with it, and the change with it.
    return LastCommitted.isValid() ? Stored : State::Clean;
}

bool TPendingChange::StaysInRowBeingTyped(const QModelIndex& target, const QString& valueText) const
{
    return target.isValid() && PendingInRow(target.row()) && valueText.isEmpty();
}

bool TPendingChange::LeaveValidates(const QModelIndex& target, const QString& valueText) const
{
    return Pending() && !StaysInRowBeingTyped(target, valueText);
}
