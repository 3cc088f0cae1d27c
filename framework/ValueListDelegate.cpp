#include "framework/ValueListDelegate.h"

#include "framework/ValueListEditor.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>

TValueListDelegate::TValueListDelegate(TValueListEditor* view) : QStyledItemDelegate(view), View(view) {}

QWidget* TValueListDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const
{
    if (!View)
        return QStyledItemDelegate::createEditor(parent, option, index);
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    View->EditorOpened(editor, index);
    return editor;
}

void TValueListDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    if (View)
        View->EditorClosing(editor);
    QStyledItemDelegate::destroyEditor(editor, index);
}

void TValueListDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (!View || !line) {
        QStyledItemDelegate::setEditorData(editor, index);
        return;
    }
    // Text the operator typed stays: the cell changing under the editor
    // does not take it away.
    if (line->isModified())
        return;
    const QString text = View->EditorText(index);
    if (line->text() != text)
        line->setText(text);
}

void TValueListDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (View && line)
        View->OperatorCommit(index, line->text());
    else
        QStyledItemDelegate::setModelData(editor, model, index);
}

bool TValueListDelegate::eventFilter(QObject* object, QEvent* event)
{
    auto* editor = qobject_cast<QLineEdit*>(object);
    if (View && editor) {
        if (event->type() == QEvent::KeyPress) {
            if (View->EditorKeyPress(editor, static_cast<QKeyEvent*>(event)))
                return true;
        } else if (event->type() == QEvent::FocusOut) {
            if (View->EditorFocusOut(editor, static_cast<QFocusEvent*>(event)))
                return false;  // the line edit still sees its focus-out; the editor stays open
        }
    }
    return QStyledItemDelegate::eventFilter(object, event);
}
