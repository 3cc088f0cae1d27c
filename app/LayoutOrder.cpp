/*
 * Gathers a window's Tab-taking widgets by walking its tree depth first, each parent's children
 * cut into rows and put left to right, then chains the resulting list pair by pair.
 */
#include "app/LayoutOrder.h"

#include <QWidget>

#include <algorithm>

namespace {

bool TakesTab(const QWidget& control)
{
    // StrongFocus and WheelFocus contain the TabFocus bit and pass; ClickFocus alone does not.
    return (control.focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

void AddInLayoutOrder(QWidget& parent, QWidget& window, QList<QWidget*>& order)
{
    QList<QWidget*> children;
    for (QObject* child : parent.children()) {
        auto* control = qobject_cast<QWidget*>(child);
        // Asked relative to the window, so the order can be made before the window itself is
        // shown.
        if (control && !control->isWindow() && control->isVisibleTo(&window))
            children << control;
    }
    std::stable_sort(children.begin(), children.end(), [](const QWidget* a, const QWidget* b) {
        return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
    });
    for (qsizetype first = 0; first < children.size();) {
        // The band stays the topmost control's however the row grows: top 10 and height 20 give 10
        // to 29, so a middle at 29 joins and one at 30 starts the next row.
        const QRect band = children[first]->geometry();
        qsizetype end = first + 1;
        while (end < children.size()) {
            const int middle = children[end]->geometry().center().y();
            if (middle < band.top() || middle > band.bottom())
                break;
            ++end;
        }
        std::stable_sort(children.begin() + first, children.begin() + end,
                         [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
        for (qsizetype i = first; i < end; ++i) {
            QWidget& control = *children[i];
            // A control that takes Tab ends the descent: widgets inside it are not listed.
            if (TakesTab(control))
                order << &control;
            else
                AddInLayoutOrder(control, window, order);
        }
        first = end;
    }
}

}  // namespace

QList<QWidget*> ControlsByLayout(QWidget& window)
{
    QList<QWidget*> order;
    AddInLayoutOrder(window, window, order);
    return order;
}

void OrderTabsByLayout(QWidget& window)
{
    const QList<QWidget*> order = ControlsByLayout(window);
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}
