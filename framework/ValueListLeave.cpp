// TValueListEditor: what happens when the operator leaves a cell. A commit
// notes the change (or the refusal of a taken key); leaving the cell or the
// row then validates, refuses and puts the operator back, or lets the move
// happen. The states of a change are described with TPendingChange.
#include "framework/ValueListEditor.h"

#include "framework/Application.h"

#include <QLineEdit>
#include <QScopedValueRollback>
#include <QTimer>

void TValueListEditor::OperatorCommit(const QModelIndex& index, const QString& text)
{
    if (!index.isValid() || index.model() != Model)
        return;
    if (Model->Cell(index.column(), index.row() + 1) == text)
        return;  // the same text again is no change
    const TPendingChange::RowTexts before{Model->Cell(TKeyValueRows::KeyColumn, index.row() + 1),
                                          Model->Cell(TKeyValueRows::ValueColumn, index.row() + 1)};
    if (!Model->setData(index, text, Qt::EditRole)) {
        const std::exception_ptr refusal = Model->TakeRefusal();
        if (!refusal)
            return;
        Refused = {QPersistentModelIndex(index), text, refusal};
        // A commit made by Qt itself (the editor losing focus to the list, the
        // program moving the current cell) has no caller to report to.
        if (!ExplicitCommit)
            QTimer::singleShot(0, this, [this] { ReportRefusal(); });
        return;
    }
    Change.Committed(index, before);
    UpdateHold();
}

std::exception_ptr TValueListEditor::CommitOpenEditor()
{
    if (Editor && EditorIndex.isValid()) {
        QScopedValueRollback<bool> explicitCommit(ExplicitCommit, true);
        commitData(Editor);
    }
    if (!Refused.Error)
        return nullptr;
    const std::exception_ptr error = Refused.Error;
    Failure = {Refused.Cell, Refused.Text, true};
    Refused = {};
    return error;
}

QString TValueListEditor::PendingValueText() const
{
    return Change.Pending() ? Model->Cell(TKeyValueRows::ValueColumn, Change.Cell().row() + 1) : QString();
}

std::exception_ptr TValueListEditor::ValidateChanged(const QModelIndex& target)
{
    if (!Change.LeaveValidates(target, PendingValueText()))
        return nullptr;  // nothing changed, or still pending in the row being typed
    const QPersistentModelIndex cell = Change.Cell();
    const int position = cell.row() + 1;
    const QString key = Model->Cell(TKeyValueRows::KeyColumn, position);
    const QString value = Model->Cell(TKeyValueRows::ValueColumn, position);
    // An emptied row goes away when the operator leaves it; nothing to check.
    if (key.isEmpty() && value.isEmpty()) {
        Change.Dropped();
        UpdateHold();
        return nullptr;
    }
    if (OnValidate) {
        try {
            OnValidate(this, cell.column(), position, key, value);
        } catch (...) {
            // The operator stays where they are when that is in the row (the
            // value cell of a row being typed), so the missing value can be typed.
            const QModelIndex here = currentIndex();
            const bool inRow = here.isValid() && here.row() == cell.row();
            Failure = {inRow ? QPersistentModelIndex(here) : cell, QString(), false};
            Change.ValidateRefused();
            return std::current_exception();
        }
    }
    Change.ValidatePassed(cell);
    UpdateHold();
    return nullptr;
}

std::exception_ptr TValueListEditor::CheckLeave(const QModelIndex& target)
{
    if (Checking)
        return nullptr;
    QScopedValueRollback<bool> checking(Checking, true);
    if (const std::exception_ptr error = CommitOpenEditor())
        return error;
    if (const std::exception_ptr error = ValidateChanged(target))
        return error;
    // The validate may have written the cell in its standard form (70000 as
    // 4464): an editor still open shows that, so that Qt's own commit when
    // it closes the editor brings back nothing the validate replaced.
    if (Editor && EditorIndex.isValid()) {
        const QString stored = Model->Cell(EditorIndex.column(), EditorIndex.row() + 1);
        if (Editor->text() != stored)
            Editor->setText(stored);
    }
    return nullptr;
}

bool TValueListEditor::CommitAndValidate()
{
    return CommitAndValidate(QModelIndex());
}

// target: the cell the operator moves to, invalid when the move leaves the
// cells (focus out, a press below the rows, a row added).
bool TValueListEditor::CommitAndValidate(const QModelIndex& target)
{
    if (const std::exception_ptr error = CheckLeave(target)) {
        RestoreFailedCell();
        ReportException(error);
        return false;
    }
    return true;
}

bool TValueListEditor::CommitOrReport()
{
    if (Checking)
        return true;
    std::exception_ptr error;
    {
        QScopedValueRollback<bool> checking(Checking, true);
        error = CommitOpenEditor();
    }
    if (!error)
        return true;
    RestoreFailedCell();
    ReportException(error);
    return false;
}

// Puts the texts of the row whose change validate refused back as they were
// before the change. False when the current row has no such change.
bool TValueListEditor::UndoPendingRow()
{
    const QModelIndex current = currentIndex();
    const std::optional<TPendingChange::RowTexts> before = Change.Undo(current);
    if (!before)
        return false;
    const int position = current.row() + 1;
    Failure = {};
    // A value the program showed while the row was held is newer than the
    // text from before the change.
    const std::optional<QString> shown = Model->TakeKeptBack();
    try {
        Model->SetCell(TKeyValueRows::KeyColumn, position, before->Key);
    } catch (...) {
        // The old key was taken meanwhile: the row keeps the typed key.
    }
    Model->SetCell(TKeyValueRows::ValueColumn, position, shown.value_or(before->Value));
    UpdateHold();
    return true;
}

// The row the operator works in is held: its change waits for validate, or a
// cell editor is open in it. What the program shows there meanwhile waits.
void TValueListEditor::UpdateHold()
{
    int position = 0;
    if (Change.Pending())
        position = Change.Cell().row() + 1;
    else if (Editor && EditorIndex.isValid())
        position = EditorIndex.row() + 1;
    Model->Hold(position);
    viewport()->update();  // a row waiting for validate shows so
}

void TValueListEditor::RestoreFailedCell()
{
    const FailedCell failure = Failure;
    Failure = {};
    if (!failure.Cell.isValid())
        return;
    const QModelIndex cell = failure.Cell;
    if (currentIndex() != cell)
        SetCurrentQuietly(cell);
    if (Editor && EditorIndex == cell) {
        if (failure.WithText && Editor->text() != failure.Text)
            Editor->setText(failure.Text);
        Editor->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (failure.WithText) {
        ReopenIndex = cell;
        ReopenText = failure.Text;
    }
    edit(cell, QAbstractItemView::AllEditTriggers, nullptr);
    ReopenIndex = QPersistentModelIndex();
    ReopenText.clear();
}

void TValueListEditor::ReportRefusal()
{
    if (!Refused.Error)
        return;
    const std::exception_ptr error = Refused.Error;
    Failure = {Refused.Cell, Refused.Text, true};
    Refused = {};
    RestoreFailedCell();
    ReportException(error);
}
