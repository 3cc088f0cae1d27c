#pragma once
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

// Processes events until pred() holds or the timeout ends; returns pred().
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 3000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}
