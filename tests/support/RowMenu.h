#pragma once
// A register row's menu as the operator opens it: a right click on the row
// (the press, then the menu event, which the window system sends with the
// press on X11) or the menu key; and its captions picked with clicks as the
// menus pop up. The menu runs its own event loop, so the picking runs from a
// timer started before the click.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QMenu>
#include <QStringList>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

// What the window manager does once a menu or a dialog has gone: the window
// is active again, so that focus moves reach the list. Offscreen has none.
inline void BackToWindow(QWidget* widget)
{
    widget->window()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(widget->window()));
}

inline void RightClickRow(QTableView* list, int position, int column = 0)
{
    QWidget* viewport = list->viewport();
    const QPoint point = list->visualRect(list->model()->index(position - 1, column)).center();
    QTest::mousePress(viewport, Qt::RightButton, {}, point);
    QContextMenuEvent event(QContextMenuEvent::Mouse, point, viewport->mapToGlobal(point));
    QApplication::sendEvent(viewport, &event);
    QTest::mouseRelease(viewport, Qt::RightButton, {}, point);
    BackToWindow(list);
}

// The menu key on the list's current row: the event goes to the focus widget.
inline void MenuKey(QTableView* list)
{
    const QPoint point = list->visualRect(list->currentIndex()).center();
    QContextMenuEvent event(QContextMenuEvent::Keyboard, point, list->mapToGlobal(point));
    QApplication::sendEvent(list, &event);
    BackToWindow(list);
}

inline QAction* FindAction(const QMenu* menu, const QString& caption)
{
    for (QAction* action : menu->actions())
        if (action->text() == caption)
            return action;
    return nullptr;
}

// Clicks `captions` one after the other in the popup menus as they open: a
// submenu's caption opens it, the last caption is chosen. When a caption does
// not come, the test fails and the menus are closed.
inline void PickFromMenus(QStringList captions, int timeoutMs = 5000)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, captions]() mutable {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QAction* action = menu && menu->isVisible() ? FindAction(menu, captions.front()) : nullptr;
        if (action && action->isEnabled()) {
            captions.removeFirst();
            if (captions.isEmpty()) {
                timer->stop();
                timer->deleteLater();
            }
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        } else if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no menu item " << captions.front().toStdString();
            while (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
        }
    });
    timer->start();
}

// Runs `look` on the first popup menu that opens, then closes every menu as
// Escape would.
inline void LookAtMenu(std::function<void(QMenu*)> look, int timeoutMs = 5000)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, look] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu && !deadline.hasExpired())
            return;
        timer->stop();
        timer->deleteLater();
        if (!menu) {
            ADD_FAILURE() << "no menu opened";
            return;
        }
        look(menu);
        while (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
    });
    timer->start();
}
