#pragma once
// TPendingChange: the operator's change in a list editor row that waits for a
// validate to pass. The list editor drives it from its key, mouse and focus
// handling and asks it whether a leave must validate; it holds no widget.
//
//   Clean    nothing changed since the last validate passed, or the change
//            was dropped (the program moved the current cell off the row, the
//            row was removed);
//   Changed  the operator committed a text in Cell()'s row; leaving the row,
//            or leaving a cell of it once its value is filled in, validates;
//   Refused  validate refused the change; the operator is back in the row,
//            and Escape gives back the row's texts as they were before the
//            first change.
//
// The cell is held as a persistent index, so rows inserted or removed above it
// move it along, and the removal of its own row drops the change.

#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QString>
#include <optional>

class TPendingChange {
public:
    enum class State { Clean, Changed, Refused };
    struct RowTexts {
        QString Key;
        QString Value;
        bool operator==(const RowTexts& other) const { return Key == other.Key && Value == other.Value; }
    };

    // ---- transitions ----

    // The operator committed a new text in `cell`; `before` holds the row's
    // texts as they were before that commit. The first commit in a row keeps
    // them for Undo; further commits in the same row do not replace them.
    void Committed(const QModelIndex& cell, const RowTexts& before);
    // Validate passed for the change noted at `validated`. A commit made in
    // another cell while validate ran stays pending.
    void ValidatePassed(const QPersistentModelIndex& validated);
    void ValidateRefused();
    // The program moved the current cell to `current`: a change in another row
    // is dropped (the operator's own moves validate before they happen).
    void CurrentMovedTo(const QModelIndex& current);
    // The row was removed or emptied: nothing is left to validate.
    void Dropped();
    // Escape on `current` after a refusal: when `current` is in the refused
    // row, the change is dropped and the row's texts before it are returned.
    std::optional<RowTexts> Undo(const QModelIndex& current);

    // ---- questions ----

    State Now() const;
    bool Pending() const { return Now() != State::Clean; }
    bool PendingInRow(int row) const { return Pending() && Cell().row() == row; }
    // The cell last committed, invalid when nothing is pending.
    QPersistentModelIndex Cell() const { return Pending() ? LastCommitted : QPersistentModelIndex(); }
    // A row whose value is still empty is being typed: the operator goes from
    // the key to the value, and the row is checked once it is left.
    // `valueText` is the pending row's value text as it is now.
    bool StaysInRowBeingTyped(const QModelIndex& target, const QString& valueText) const;
    // Whether a move to `target` (invalid when the move leaves the cells) must
    // validate the pending change first.
    bool LeaveValidates(const QModelIndex& target, const QString& valueText) const;

private:
    State Stored = State::Clean;
    QPersistentModelIndex LastCommitted;
    RowTexts Before;
};
