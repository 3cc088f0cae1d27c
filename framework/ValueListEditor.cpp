#include "framework/ValueListEditor.h"

#include "framework/Application.h"
#include "framework/ValueListDelegate.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QStyle>
#include <QTimer>
#include <QtDebug>

#include <algorithm>

namespace {
constexpr int KeyColumnWidth = 70;  // designed; wider where the font needs it

bool WindowSwitch(Qt::FocusReason reason)
{
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}
}  // namespace

TValueListEditor::TValueListEditor(QWidget* parent)
    : QTableView(parent), OwnRows(std::make_unique<TKeyValueRows>()), Model(OwnRows.get())
{
    Setup();
}

TValueListEditor::TValueListEditor(TKeyValueRows& rows, QWidget* parent) : QTableView(parent), Model(&rows)
{
    Setup();
}

void TValueListEditor::Setup()
{
    WatchModel();
    Model->SetTitles(QStringLiteral("寄存器地址"), QStringLiteral("寄存器值"));
    setModel(Model);
    Delegate = new TValueListDelegate(this);
    setItemDelegate(Delegate);

    verticalHeader()->hide();
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(RowHeight);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setHighlightSections(false);
    FitColumns();

    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setTabKeyNavigation(true);
    setWordWrap(false);
}

// Whatever the operator had open or pending belongs to the rows shown so far
// and is dropped with them: a caller that keeps it commits first.
void TValueListEditor::SetRows(TKeyValueRows& rows)
{
    if (&rows == Model)
        return;
    if (Editor) {
        QLineEdit* editor = Editor;
        Editor = nullptr;
        EditorIndex = QPersistentModelIndex();
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
    Change.Dropped();
    Refused = {};
    Failure = {};
    ReopenIndex = QPersistentModelIndex();
    Model->Hold(0);
    disconnect(Model, nullptr, this, nullptr);
    Model = &rows;
    WatchModel();
    Model->SetTitles(QStringLiteral("寄存器地址"), QStringLiteral("寄存器值"));
    setModel(Model);
    FitColumns();
}

void TValueListEditor::WatchModel()
{
    // Counted before the view and its selection model hear of a change, so that
    // current-cell moves made by the selection model during a row removal are
    // not taken for the operator leaving a row.
    const auto enter = [this] { ++StructureChanges; };
    const auto leave = [this] { --StructureChanges; };
    connect(Model, &QAbstractItemModel::rowsAboutToBeInserted, this, enter);
    connect(Model, &QAbstractItemModel::rowsInserted, this, leave);
    connect(Model, &QAbstractItemModel::rowsAboutToBeRemoved, this, enter);
    connect(Model, &QAbstractItemModel::rowsRemoved, this, leave);
    connect(Model, &QAbstractItemModel::modelAboutToBeReset, this, enter);
    connect(Model, &QAbstractItemModel::modelReset, this, leave);
    connect(Model, &QAbstractItemModel::layoutAboutToBeChanged, this, enter);
    connect(Model, &QAbstractItemModel::layoutChanged, this, leave);
}

int TValueListEditor::ColumnWidthFor(const QString& text) const
{
    // QStyledItemDelegate keeps the text this far from either side of the
    // cell; the grid line takes one more pixel at the right.
    const int textMargin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    return fontMetrics().horizontalAdvance(text) + 2 * textMargin + 1;
}

// The widest texts the program writes into either column: "0x" and four hex
// digits, or up to five decimal digits, each digit the font's widest. The key
// column gets its designed width or what they need; the value column stretches
// over the rest of the width, and never below what they need: a stretched
// last column never gets narrower than it was when the stretch was set.
void TValueListEditor::FitColumns()
{
    const QFontMetrics metrics = fontMetrics();
    const auto widest = [&metrics](const QString& digits) {
        QChar wide = digits[0];
        for (const QChar digit : digits)
            if (metrics.horizontalAdvance(digit) > metrics.horizontalAdvance(wide))
                wide = digit;
        return wide;
    };
    const QString hex = QStringLiteral("0x") + QString(4, widest(QStringLiteral("0123456789ABCDEF")));
    const QString decimal(5, widest(QStringLiteral("0123456789")));
    const int needed = std::max(ColumnWidthFor(hex), ColumnWidthFor(decimal));
    horizontalHeader()->setStretchLastSection(false);
    setColumnWidth(TKeyValueRows::KeyColumn, std::max(KeyColumnWidth, needed));
    setColumnWidth(TKeyValueRows::ValueColumn, needed);
    horizontalHeader()->setStretchLastSection(true);
}

void TValueListEditor::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        FitColumns();
}

TValueListEditor::~TValueListEditor()
{
    // The open editor dies with the viewport after this object is gone; it must
    // not call back here on its way out.
    if (Editor)
        Editor->removeEventFilter(Delegate);
    Delegate->Detach();
}

QLineEdit* TValueListEditor::CellEditor() const
{
    return EditorIndex.isValid() ? Editor.data() : nullptr;
}

// ---- cell editor ---------------------------------------------------------

void TValueListEditor::EditorOpened(QLineEdit* editor, const QModelIndex& index)
{
    Editor = editor;
    EditorIndex = index;
    UpdateHold();
}

void TValueListEditor::EditorClosing(QWidget* editor)
{
    if (Editor == editor) {
        Editor = nullptr;
        EditorIndex = QPersistentModelIndex();
        UpdateHold();
    }
}

QString TValueListEditor::EditorText(const QModelIndex& index) const
{
    if (ReopenIndex.isValid() && ReopenIndex == index)
        return ReopenText;
    return Model->Cell(index.column(), index.row() + 1);
}

bool TValueListEditor::EditorKeyPress(QLineEdit* editor, QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (const int way = LeaveDirection(event)) {
        LeaveList(way > 0);
        return true;
    }
    if (MenuKey(event)) {
        OpenMenuByKey(editor);
        return true;
    }
    switch (event->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Checked before Qt commits, closes and moves: a refusal keeps the
        // editor open on the cell.
        return !CommitAndValidate(
            QTableView::moveCursor(event->key() == Qt::Key_Tab ? MoveNext : MovePrevious, Qt::NoModifier));
    case Qt::Key_Enter:
    case Qt::Key_Return:
        // Committed and closed here and now (Qt would do it from a queued call),
        // so that the keys after Enter find the cell committed, and stored.
        if (CommitOrReport() && Editor == editor) {
            closeEditor(editor, QAbstractItemDelegate::SubmitModelCache);
            StoreOnEnter();
        }
        return true;
    case Qt::Key_Escape:
        Refused = {};
        // Nothing new typed in the cell: Escape undoes the row's refused change
        // instead.
        if (EditorIndex.isValid() && editor->text() == Model->Cell(EditorIndex.column(), EditorIndex.row() + 1) &&
            Change.PendingInRow(EditorIndex.row())) {
            closeEditor(editor, QAbstractItemDelegate::NoHint);
            UndoPendingRow();
            return true;
        }
        return false;  // Qt's own: the pending text is dropped
    case Qt::Key_Insert:
        if (modifiers == Qt::NoModifier) {
            keyPressEvent(event);
            return true;
        }
        return false;
    case Qt::Key_Delete:
        if (modifiers == Qt::ControlModifier) {
            keyPressEvent(event);
            return true;
        }
        return false;
    default: return false;
    }
}

bool TValueListEditor::EditorFocusOut(QLineEdit* editor, QFocusEvent* event)
{
    if (WindowSwitch(event->reason()))
        return true;  // another window is active for now; the edit carries on afterwards
    QWidget* now = QApplication::focusWidget();
    if (now && (now == editor || editor->isAncestorOf(now)))
        return false;
    if (now && (now == this || isAncestorOf(now)))
        return false;  // back to the list: the key or mouse handling that follows checks the move
    if (const std::exception_ptr error = CheckLeave()) {
        QPointer<QLineEdit> keep = editor;
        QTimer::singleShot(0, this, [this, keep, error] {
            if (keep) {
                Failure = {};
                keep->setFocus(Qt::OtherFocusReason);
            } else {
                RestoreFailedCell();
            }
            ReportException(error);
        });
        return true;
    }
    RemoveEmptyRowLeft();
    return false;
}

// ---- keys and mouse ----------------------------------------------------------

void TValueListEditor::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (const int way = LeaveDirection(event)) {
        LeaveList(way > 0);
        event->accept();
        return;
    }
    if (MenuKey(event)) {
        OpenMenuByKey(this);
        event->accept();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Insert:
        if (modifiers == Qt::NoModifier) {
            AddRowKey(false);
            event->accept();
            return;
        }
        break;
    case Qt::Key_Delete:
        if (modifiers == Qt::ControlModifier) {
            RemoveCurrentRow();
            event->accept();
            return;
        }
        break;
    case Qt::Key_Down:
        if (modifiers == Qt::NoModifier &&
            (RowCount() == 0 || (currentIndex().isValid() && currentIndex().row() == RowCount() - 1))) {
            AddRowKey(true);
            event->accept();
            return;
        }
        break;
    case Qt::Key_Enter:
    case Qt::Key_Return:
        if (state() != QAbstractItemView::EditingState && Change.Pending()) {
            StoreOnEnter();
            event->accept();
            return;
        }
        break;
    case Qt::Key_Escape:
        if (modifiers == Qt::NoModifier && state() != QAbstractItemView::EditingState) {
            if (!UndoPendingRow() && currentIndex().isValid() && RowEmpty(currentIndex().row() + 1))
                RemoveCurrentRow();
            event->accept();
            return;
        }
        break;
    default: break;
    }
    MoveRefused = false;
    QTableView::keyPressEvent(event);
    // A refused move is handled: Tab must not pass the focus on to the next widget.
    if (MoveRefused)
        event->accept();
}

// Validates as a move to the current cell would: a row being typed, its
// value still empty, waits for it.
void TValueListEditor::StoreOnEnter()
{
    CommitAndValidate(currentIndex());
}

// Once the focus has gone elsewhere (the cell editor closed, its text
// committed), an empty current row goes as it goes when another row is
// chosen. The focus coming back first keeps it.
void TValueListEditor::RemoveEmptyRowLeft()
{
    QTimer::singleShot(0, this, [this] {
        const QWidget* now = QApplication::focusWidget();
        if (now && (now == this || isAncestorOf(now)))
            return;
        const QModelIndex current = currentIndex();
        if (current.isValid() && !Editor && RowEmpty(current.row() + 1))
            RemoveCurrentRow();
    });
}

// Insert adds an empty row before the current one, Down on the last row one
// at the end; both only once the current row has a key that validates.
void TValueListEditor::AddRowKey(bool atEnd)
{
    if (RowCount() == 0) {
        Model->InsertEmptyRow(1);
        setCurrentIndex(Model->index(0, TKeyValueRows::KeyColumn));
        return;
    }
    const QModelIndex current = currentIndex();
    if (!current.isValid() || !CommitOrReport())
        return;
    if (Model->Cell(TKeyValueRows::KeyColumn, current.row() + 1).isEmpty() || !CommitAndValidate())
        return;
    const int position = atEnd ? RowCount() + 1 : current.row() + 1;
    Model->InsertEmptyRow(position);
    setCurrentIndex(Model->index(position - 1, TKeyValueRows::KeyColumn));
}

void TValueListEditor::RemoveCurrentRow()
{
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return;
    const int row = current.row();
    const int column = current.column();
    if (Editor)
        closeEditor(Editor, QAbstractItemDelegate::NoHint);  // dropped, not committed
    Refused = {};
    Failure = {};
    Change.Dropped();
    UpdateHold();
    {
        QScopedValueRollback<bool> quiet(QuietMove, true);
        Model->RemoveRow(row + 1);
    }
    // The row that moved up into the place becomes current (the last row when
    // the removed one was last).
    if (RowCount() > 0)
        SetCurrentQuietly(Model->index(qMin(row, RowCount() - 1), column));
}

void TValueListEditor::mousePressEvent(QMouseEvent* event)
{
    PressSwallowed = false;
    PressRefused = false;
    if (!CommitAndValidate(indexAt(event->position().toPoint()))) {
        PressSwallowed = true;
        PressRefused = true;
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

void TValueListEditor::mouseMoveEvent(QMouseEvent* event)
{
    if (PressSwallowed) {
        event->accept();
        return;
    }
    QTableView::mouseMoveEvent(event);
}

void TValueListEditor::mouseReleaseEvent(QMouseEvent* event)
{
    if (PressSwallowed) {
        PressSwallowed = false;
        event->accept();
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

void TValueListEditor::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The second press of a double click.
    PressSwallowed = false;
    if (PressRefused) {
        // The first press was refused and put the operator back into the cell
        // editor; the focus this press gave the list closed that editor again.
        // Same gesture, same refusal: reopen the editor without a second report.
        PressRefused = false;
        PressSwallowed = true;
        event->accept();
        if (Refused.Error)
            Failure = {Refused.Cell, Refused.Text, true};
        else
            Failure = {QPersistentModelIndex(currentIndex()), QString(), false};
        Refused = {};
        RestoreFailedCell();
        return;
    }
    if (!CommitAndValidate(indexAt(event->position().toPoint()))) {
        PressSwallowed = true;
        event->accept();
        return;
    }
    QTableView::mouseDoubleClickEvent(event);
}

std::vector<int> TValueListEditor::SelectedPositions() const
{
    std::vector<int> positions;
    if (!selectionModel())
        return positions;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        positions.push_back(index.row() + 1);
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

// A right click arrives as its press, which checked the cell being left, and
// then this event; the menu key only as this event.
void TValueListEditor::contextMenuEvent(QContextMenuEvent* event)
{
    if (!OnRowMenu) {
        QTableView::contextMenuEvent(event);
        return;
    }
    event->accept();
    const bool mouse = event->reason() == QContextMenuEvent::Mouse;
    if (mouse && PressRefused)
        return;  // reported by the press
    const QModelIndex index = mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid() || !CommitAndValidate())
        return;
    const QPoint at = mouse ? event->globalPos() : viewport()->mapToGlobal(visualRect(index).center());
    OnRowMenu(this, index.row() + 1, at);
}

void TValueListEditor::focusOutEvent(QFocusEvent* event)
{
    QTableView::focusOutEvent(event);
    if (WindowSwitch(event->reason()))
        return;
    QWidget* now = QApplication::focusWidget();
    if (now && (now == this || isAncestorOf(now)))
        return;  // into the cell editor
    if (const std::exception_ptr error = CheckLeave()) {
        QTimer::singleShot(0, this, [this, error] {
            RestoreFailedCell();
            ReportException(error);
        });
        return;
    }
    RemoveEmptyRowLeft();
}

QModelIndex TValueListEditor::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex target = QTableView::moveCursor(cursorAction, modifiers);
    const QModelIndex current = currentIndex();
    if (current.isValid() && target == current && (cursorAction == MoveUp || cursorAction == MovePageUp)) {
        // Up on the first row goes nowhere, but the operator is done with the
        // row: it is checked, and stored, where it stands.
        if (!CommitAndValidate())
            MoveRefused = true;
        return current;
    }
    if (!target.isValid() || !current.isValid() || target == current)
        return target;
    if (!CommitAndValidate(target)) {
        MoveRefused = true;
        return current;
    }
    return target;
}

void TValueListEditor::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTableView::currentChanged(current, previous);
    // The operator's own moves validate before they happen; a change still
    // pending here was overtaken by the program moving the current cell.
    Change.CurrentMovedTo(current);
    UpdateHold();
    if (QuietMove || StructureChanges > 0 || !previous.isValid())
        return;
    if (current.isValid() && current.row() == previous.row())
        return;
    const int position = previous.row() + 1;
    if (position <= RowCount() && RowEmpty(position)) {
        QScopedValueRollback<bool> quiet(QuietMove, true);
        Model->RemoveRow(position);
    }
}

void TValueListEditor::SetCurrentQuietly(const QModelIndex& index)
{
    QScopedValueRollback<bool> quiet(QuietMove, true);
    setCurrentIndex(index);
}

bool TValueListEditor::RowEmpty(int position) const
{
    return Model->Cell(TKeyValueRows::KeyColumn, position).isEmpty() &&
           Model->Cell(TKeyValueRows::ValueColumn, position).isEmpty();
}
