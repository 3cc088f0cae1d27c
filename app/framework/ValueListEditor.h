#pragma once
// TValueListEditor: the two-column key/value list editor of the main window.
// Title row "寄存器地址" / "寄存器值", columns 70 and 81 pixels, vertical
// scroll bar only, keys and values edited in place.
//
// Keys:   Insert adds an empty row before the current row, Down on the last
//         row appends one (both only while the current key is not empty);
//         Ctrl+Delete removes the current row at once; Escape undoes a pending
//         cell change, or removes the current row when it is empty.
// Rows whose two texts are both empty are removed when the operator leaves them.
// Validate: when a changed cell is left (another cell, a mouse press in the
// editor, focus leaving) OnValidate runs with the row's key and value texts.
// If it throws, the move does not take place: the edited cell stays current,
// focus stays in the editor, and the exception goes to the application's
// error handler.

#include "framework/KeyValueRows.h"

#include <QTableView>
#include <functional>

class TValueListEditor : public QTableView {
    Q_OBJECT
public:
    using ValidateEvent = std::function<void(TValueListEditor* sender, int column, int position,
                                             const QString& keyText, const QString& valueText)>;

    explicit TValueListEditor(QWidget* parent = nullptr);

    TKeyValueRows& Rows() { return Model; }
    const TKeyValueRows& Rows() const { return Model; }

    // Convenience for code and tests: same as Rows().Cell / SetCell / RowCount.
    QString Cells(int column, int position) const { return Model.Cell(column, position); }
    int RowCount() const { return Model.RowCount(); }

    ValidateEvent OnValidate;

private:
    TKeyValueRows Model;
    // implementation details are up to the editor
};
