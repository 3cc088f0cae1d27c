#pragma once
// Runs an action on a modal widget (a dialog, a message box) once it is the
// active one, from a timer, so a test can answer boxes that block in exec().
// When it does not come, the test fails and whatever modal dialog is up is
// rejected, so that a dialog that misbehaves cannot hang the run.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>

inline void WhenModal(const char* name, std::function<void(QWidget*)> action, int timeoutMs = 10000)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    const QDeadlineTimer deadline(timeoutMs);
    const QString wanted = QString::fromLatin1(name);
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, wanted, action] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->objectName() == wanted) {
            timer->stop();
            timer->deleteLater();
            action(modal);
        } else if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal widget named " << wanted.toStdString();
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        }
    });
    timer->start();
}
