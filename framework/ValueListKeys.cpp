// The list editor's keys that reach past the list: Tab out of it, and
// Shift+F10 as the menu key.
#include "framework/ValueListEditor.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>

int TValueListEditor::LeaveDirection(const QKeyEvent* event) const
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool tab = event->key() == Qt::Key_Tab;
    if (!tab && event->key() != Qt::Key_Backtab)
        return 0;
    if (modifiers & ~(Qt::ShiftModifier | Qt::ControlModifier))
        return 0;
    const bool forward = tab && !(modifiers & Qt::ShiftModifier);
    const int way = forward ? 1 : -1;
    if (modifiers & Qt::ControlModifier)
        return way;
    // Plain Tab moves from cell to cell, and out past the ends of the list.
    const QModelIndex current = currentIndex();
    if (RowCount() == 0)
        return way;
    if (!current.isValid())
        return 0;
    const int lastColumn = model()->columnCount() - 1;
    if (forward && current.row() == RowCount() - 1 && current.column() == lastColumn)
        return way;
    if (!forward && current.row() == 0 && current.column() == 0)
        return way;
    return 0;
}

void TValueListEditor::LeaveList(bool forward)
{
    // The cell is checked as leaving it by a click would; a refusal keeps
    // the operator on it.
    if (!CommitAndValidate())
        return;
    if (QLineEdit* editor = CellEditor())
        closeEditor(editor, QAbstractItemDelegate::NoHint);  // the focus back on the list first
    // Past the list's own Tab moves: the window's next control.
    QWidget::focusNextPrevChild(forward);
}

bool TValueListEditor::focusNextPrevChild(bool next)
{
    // Tab reaches the list this way (the list editor's Tab moves come after).
    const QKeyEvent tab(QEvent::KeyPress, next ? Qt::Key_Tab : Qt::Key_Backtab, Qt::NoModifier);
    if (LeaveDirection(&tab)) {
        LeaveList(next);
        return true;
    }
    return QTableView::focusNextPrevChild(next);
}

bool TValueListEditor::MenuKey(const QKeyEvent* event)
{
    return event->key() == Qt::Key_F10 && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier;
}

void TValueListEditor::OpenMenuByKey(QWidget* target)
{
    // What the menu key sends: a context menu event by keyboard, over the
    // current cell in the list.
    QPoint at = target->rect().center();
    if (target == this && currentIndex().isValid())
        at = viewport()->mapTo(this, visualRect(currentIndex()).center());
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, target->mapToGlobal(at));
    QCoreApplication::sendEvent(target, &menu);
}
