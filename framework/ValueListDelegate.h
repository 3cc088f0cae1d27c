#pragma once
// The in-place editor of both columns of a TValueListEditor. Commits go
// through the list, so that it can refuse a taken key and note the change for
// validate; the keys and the focus-out of the open editor reach the list
// before Qt's own handling.

#include <QStyledItemDelegate>

class TValueListEditor;

class TValueListDelegate : public QStyledItemDelegate {
public:
    explicit TValueListDelegate(TValueListEditor* view);

    // The list is going away: from now on the delegate behaves as Qt's own.
    void Detach() { View = nullptr; }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    TValueListEditor* View;
};
