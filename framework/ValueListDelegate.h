#pragma once
// The in-place editor of both columns of a TValueListEditor. Commits go
// through the list, so that it can refuse a taken key and note the change for
// validate; the keys and the focus-out of the open editor reach the list
// before Qt's own handling.
//
// A row with a tag (TKeyValueRows::TagRole, such as "f32 CDAB") shows it in
// grey, a little smaller, at the right of its value cell, the value on the
// left. Where the two do not fit, the tag gives way first: its first word
// ("f32"), or nothing while the value fits alone; the tooltip gives both
// whole. The editor shows and takes the value alone. A row the list gives a
// note (TValueListEditor::RowNote) has a small mark at the right of its key
// cell, and the note in the tooltip.

#include <QStyledItemDelegate>

class TValueListEditor;

class TValueListDelegate : public QStyledItemDelegate {
public:
    explicit TValueListDelegate(TValueListEditor* view);

    // The list is going away: from now on the delegate behaves as Qt's own.
    void Detach() { View = nullptr; }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // A row whose change waits for validate in italics.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    // The list's note on the row of `index` (TValueListEditor::RowNote).
    QString NoteOf(const QModelIndex& index) const;

    TValueListEditor* View;
};
