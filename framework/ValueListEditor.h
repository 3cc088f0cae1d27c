#pragma once
// TValueListEditor: the two-column key/value list editor of the main window.
// Title row "寄存器地址" / "寄存器值", vertical scroll bar only, keys and values
// edited in place.
//
// Columns: the key column is 70 pixels wide, or as wide as the widest number
// the program writes ("0xFFFF", "65535") needs in the list's font; the value
// column takes the rest of the width, whether the scroll bar shows or not, but
// never less than such a number needs. So in a list wide enough for two such
// numbers the columns never add up to more than the list shows, and a current
// cell never scrolls the list sideways, which would hide the start of the
// addresses.
//
// Keys:   Insert adds an empty row before the current row, Down on the last
//         row appends one (both only while the current key is not empty);
//         Ctrl+Delete removes the current row at once; Escape undoes a pending
//         cell change, or removes the current row when it is empty.
//         Tab from the last cell, Shift+Tab from the first and Ctrl+Tab or
//         Ctrl+Shift+Tab from any cell leave the list for the next or the
//         previous control, checking the cell as any leaving does; Tab
//         elsewhere moves from cell to cell. Shift+F10 is the menu key.
// Rows whose two texts are both empty are removed when the operator leaves them:
// for another row, or for another control (the focus leaving the list, not
// for a menu or a box of the program).
// Enter stores the edited row as leaving the cell does (validate runs), but
// for a row being typed, whose value is still empty. A row whose change
// waits for validate (committed and not yet stored, or refused) shows its
// texts in italics: what it shows is not what the table holds.
// Validate: when a changed cell is left (another cell, a mouse press in the
// editor, focus leaving) OnValidate runs with the row's key and value texts.
// A row being typed is the one exception: while its value text is empty, moves
// within the row (key cell to value cell, and back) do not validate, so a new
// row can get its value before it is checked; leaving the row, a press
// elsewhere or the focus leaving the editor then validates as usual.
// If it throws, the move does not take place: the cell the operator was on
// stays current, focus stays in the editor, and the exception goes to the
// application's error handler. Escape on a row whose change was refused
// (with no new text in the cell) puts the row's texts back as they were
// before the change.
// The row the operator works in (a cell editor open in it, or a change
// waiting for validate) is held in the rows: a value the program shows there
// meanwhile appears when the edit ends without a store.
// Row menu: with OnRowMenu set, a right click on a row (or the menu key on
// the current row) first checks the cell being left, as leaving the list
// would, and then asks OnRowMenu for the row's menu; a refusal, reported by
// the press or by that check, shows no menu. Without it the list has no menu.

#include "framework/KeyValueRows.h"
#include "framework/PendingChange.h"

#include <QPersistentModelIndex>
#include <QPointer>
#include <QTableView>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class QLineEdit;
class TValueListDelegate;

class TValueListEditor : public QTableView {
    Q_OBJECT
public:
    using ValidateEvent = std::function<void(TValueListEditor* sender, int column, int position, const QString& keyText,
                                             const QString& valueText)>;

    // Shows and edits rows of its own.
    explicit TValueListEditor(QWidget* parent = nullptr);
    // Shows and edits `rows`, which must outlive the editor. The editor sets
    // the model's title texts.
    explicit TValueListEditor(TKeyValueRows& rows, QWidget* parent = nullptr);
    ~TValueListEditor() override;

    TKeyValueRows& Rows() { return *Model; }
    const TKeyValueRows& Rows() const { return *Model; }
    // Shows and edits other rows, which must outlive the editor or be
    // replaced before they go. An open cell editor and a change waiting for
    // validate are dropped: commit them first (CommitAndValidate) to keep them.
    void SetRows(TKeyValueRows& rows);

    // Same as Rows().Cell and Rows().RowCount.
    QString Cells(int column, int position) const { return Model->Cell(column, position); }
    int RowCount() const { return Model->RowCount(); }

    // Commits the text of an open cell editor and validates a changed cell,
    // as leaving the cell would. On a refusal (taken key, OnValidate throwing)
    // the error goes to the application's error handler, the cell editor is
    // open on the refused cell, and the result is false.
    bool CommitAndValidate();

    // True while a changed cell waits for a successful validate.
    bool ValidatePending() const { return Change.Pending(); }
    // True for the row (1..RowCount()) of that changed cell: it shows in italics.
    bool RowWaitsForStore(int position) const { return Change.PendingInRow(position - 1); }

    // The open cell editor, nullptr when no cell is being edited.
    QLineEdit* CellEditor() const;

    ValidateEvent OnValidate;

    // The row's position and where its menu goes, in global coordinates.
    using RowMenuEvent = std::function<void(TValueListEditor* sender, int position, const QPoint& at)>;
    RowMenuEvent OnRowMenu;

    // Rows may be selected together (Shift and Ctrl with a click or the
    // arrows): the positions of the rows with a selected cell, in order.
    std::vector<int> SelectedPositions() const;

    // A note the program gives a row (empty: none), such as what moves its
    // value: a small mark at the right of its key cell, and the note in the
    // tooltip of either cell. Asked for as the rows are painted.
    using RowNoteEvent = std::function<QString(int position)>;
    RowNoteEvent RowNote;

    static constexpr int RowHeight = 18;

protected:
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    friend class TValueListDelegate;

    // Calls from the cell delegate.
    void EditorOpened(QLineEdit* editor, const QModelIndex& index);
    void EditorClosing(QWidget* editor);
    QString EditorText(const QModelIndex& index) const;
    void OperatorCommit(const QModelIndex& index, const QString& text);
    bool EditorKeyPress(QLineEdit* editor, QKeyEvent* event);    // true: event consumed
    bool EditorFocusOut(QLineEdit* editor, QFocusEvent* event);  // true: keep the editor open as it is

    // The checks for leaving the current cell. Each returns the refusal, and
    // leaves in Failure the cell to put the operator back on.
    std::exception_ptr CommitOpenEditor();
    std::exception_ptr ValidateChanged(const QModelIndex& target);
    std::exception_ptr CheckLeave(const QModelIndex& target = {});
    bool CommitAndValidate(const QModelIndex& target);
    bool CommitOrReport();
    QString PendingValueText() const;
    bool UndoPendingRow();  // Escape after a refusal
    void RestoreFailedCell();
    void UpdateHold();
    void ReportRefusal();

    // Tab out of the list and the menu keys (ValueListKeys.cpp).
    int LeaveDirection(const QKeyEvent* event) const;  // +1 on, -1 back, 0 stays in the list
    void LeaveList(bool forward);
    static bool MenuKey(const QKeyEvent* event);
    void OpenMenuByKey(QWidget* target);

    void StoreOnEnter();
    void RemoveEmptyRowLeft();
    void AddRowKey(bool atEnd);
    void RemoveCurrentRow();
    void Setup();
    void WatchModel();
    void FitColumns();
    // The width a column needs to show `text` whole: the text, the cell's
    // margins on both sides and the grid line.
    int ColumnWidthFor(const QString& text) const;
    void SetCurrentQuietly(const QModelIndex& index);
    bool RowEmpty(int position) const;

    std::unique_ptr<TKeyValueRows> OwnRows;  // when no outside model was given
    TKeyValueRows* Model;                    // the rows shown: OwnRows or an outside model
    TValueListDelegate* Delegate = nullptr;

    QPointer<QLineEdit> Editor;         // the open cell editor
    QPersistentModelIndex EditorIndex;  // and its cell
    TPendingChange Change;
    struct Refusal {
        QPersistentModelIndex Cell;
        QString Text;
        std::exception_ptr Error;
    } Refused;  // a refused commit whose editor Qt closed
    struct FailedCell {
        QPersistentModelIndex Cell;
        QString Text;
        bool WithText = false;
    } Failure;                          // where to put the operator back after a refusal
    QPersistentModelIndex ReopenIndex;  // a reopened editor shows ReopenText
    QString ReopenText;
    bool Checking = false;
    bool ExplicitCommit = false;
    bool QuietMove = false;
    bool PressSwallowed = false;  // the rest of a refused mouse press is ignored
    bool PressRefused = false;    // the last press was refused (for its double click)
    bool MoveRefused = false;
    int StructureChanges = 0;
};
