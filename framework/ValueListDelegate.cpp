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
#include <cmath>

namespace {
QString TagOf(const QModelIndex& index)
{
    return index.column() == TKeyValueRows::ValueColumn ? index.data(TKeyValueRows::TagRole).toString() : QString();
}

// Between the value and the tag, so that the two never read as one text.
constexpr int TagGap = 4;

// A size smaller than the value's: the tag says what the value is, and in
// the designed list width "230.5" and "f32 CDAB" fit side by side.
QFont TagFont(QFont font)
{
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(8, font.pixelSize() - 2));
    else
        font.setPointSizeF(std::max(6.0, font.pointSizeF() * 0.85));
    return font;
}

// Widths are rounded up: a width rounded down cuts the text it was measured for.
int WidthNeeded(const QFont& font, const QString& shown)
{
    return int(std::ceil(QFontMetricsF(font).horizontalAdvance(shown)));
}

// What of the tag shows beside the value in a cell `width` wide. A cut
// number reads as another number, so the value is cut only when it does not
// fit the cell alone; the tag gives way first: whole ("f32 CDAB"), its type
// alone ("f32"), or nothing (the tooltip has it). A value cut anyway keeps
// the type beside it.
struct TagLayout {
    QString Tag;  // what of the tag to draw; empty: none
    int TagWidth = 0;
    int ValueWidth = 0;
};
TagLayout LayOut(int width, int valueNeeds, const QString& tag, const QFont& tagFont)
{
    const QString type = tag.section(u' ', 0, 0);
    for (const QString& shown : {tag, type}) {
        const int tagWidth = WidthNeeded(tagFont, shown);
        if (valueNeeds + TagGap + tagWidth <= width)
            return {shown, tagWidth, width - tagWidth - TagGap};
    }
    if (valueNeeds <= width)
        return {QString(), 0, width};
    const int typeWidth = std::min(WidthNeeded(tagFont, type), width / 2);
    return {type, typeWidth, std::max(0, width - typeWidth - TagGap)};
}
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

QString TValueListDelegate::NoteOf(const QModelIndex& index) const
{
    return View && View->RowNote ? View->RowNote(index.row() + 1) : QString();
}

void TValueListDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (View && View->RowWaitsForStore(index.row() + 1))
        option->font.setItalic(true);
}

void TValueListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QString tag = TagOf(index);
    if (tag.isEmpty()) {
        QStyledItemDelegate::paint(painter, option, index);
        // A row with a note: a small triangle in the key cell's right edge.
        if (index.column() == TKeyValueRows::KeyColumn && !NoteOf(index).isEmpty()) {
            const QRect cell = option.rect;
            const int side = std::min(6, cell.height() / 2);
            const QPoint tip(cell.right() - 1, cell.center().y());
            const QPolygon mark({tip, QPoint(tip.x() - side, tip.y() - side), QPoint(tip.x() - side, tip.y() + side)});
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            const bool selected = option.state & QStyle::State_Selected;
            painter->setBrush(selected ? option.palette.color(QPalette::HighlightedText) : QColor(0x1e, 0x7a, 0xd6));
            painter->drawPolygon(mark);
            painter->restore();
        }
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
    // The value keeps the margin the style leaves left of an item's text, so
    // that it stands where a row without a tag shows its own; the tag goes up
    // to a pixel from the grid line, which gives "230.5" and "f32 CDAB" room
    // side by side in the designed list width.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &cell, widget).adjusted(margin, 0, -1, 0);
    const QFont tagFont = TagFont(cell.font);
    const TagLayout layout = LayOut(text.width(), WidthNeeded(cell.font, value), tag, tagFont);
    const QRect tagRect(text.right() - layout.TagWidth + 1, text.top(), layout.TagWidth, text.height());
    const QRect valueRect(text.left(), text.top(), layout.ValueWidth, text.height());

    const bool selected = cell.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = cell.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    const QColor valueColour = cell.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    QColor tagColour = valueColour;
    tagColour.setAlphaF(selected ? 0.75f : 0.6f);  // grey on white, dimmed on the selection's colour

    painter->save();
    painter->setFont(cell.font);
    painter->setPen(valueColour);
    painter->drawText(valueRect, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(cell.font).elidedText(value, Qt::ElideRight, layout.ValueWidth));
    if (!layout.Tag.isEmpty()) {
        painter->setFont(tagFont);
        painter->setPen(tagColour);
        painter->drawText(tagRect, Qt::AlignRight | Qt::AlignVCenter, layout.Tag);
    }
    painter->restore();
}

bool TValueListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index)
{
    const QString tag = TagOf(index);
    const QString note = event->type() == QEvent::ToolTip ? NoteOf(index) : QString();
    if (event->type() != QEvent::ToolTip || (tag.isEmpty() && note.isEmpty()))
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QString tip = tag.isEmpty() ? QString() : index.data(Qt::DisplayRole).toString() + QStringLiteral("  (") + tag + u')';
    if (!note.isEmpty())
        tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + note;
    QToolTip::showText(event->globalPos(), tip, view, option.rect);
    return true;
}
