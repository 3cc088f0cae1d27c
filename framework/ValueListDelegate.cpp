#include "framework/ValueListDelegate.h"

#include "framework/KeyValueRows.h"
#include "framework/ValueListEditor.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

namespace {
QString TagOf(const QModelIndex& index)
{
    return index.column() == TKeyValueRows::ValueColumn ? index.data(TKeyValueRows::TagRole).toString() : QString();
}

// Between the value and the tag, so that the two never read as one text.
constexpr int TagGap = 4;
}  // namespace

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

void TValueListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QString tag = TagOf(index);
    if (tag.isEmpty()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    const QString value = cell.text;
    cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);  // background, selection, focus

    cell.text = value;
    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &cell, widget);
    const QFontMetrics metrics(cell.font);
    const int tagWidth = std::min(metrics.horizontalAdvance(tag), text.width() * 2 / 3);
    const QRect tagRect(text.right() - tagWidth + 1, text.top(), tagWidth, text.height());
    const QRect valueRect(text.left(), text.top(), std::max(0, text.width() - tagWidth - TagGap), text.height());

    const bool selected = cell.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = cell.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    QColor valueColour = cell.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    QColor tagColour = valueColour;
    tagColour.setAlphaF(selected ? 0.75f : 0.5f);  // grey on white, dimmed on the selection's colour

    painter->save();
    painter->setFont(cell.font);
    painter->setPen(valueColour);
    painter->drawText(valueRect, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(value, Qt::ElideRight, valueRect.width()));
    painter->setPen(tagColour);
    painter->drawText(tagRect, Qt::AlignRight | Qt::AlignVCenter, metrics.elidedText(tag, Qt::ElideRight, tagWidth));
    painter->restore();
}

bool TValueListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index)
{
    const QString tag = TagOf(index);
    if (event->type() != QEvent::ToolTip || tag.isEmpty())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString() + QStringLiteral("  (") + tag + u')',
                       view, option.rect);
    return true;
}
