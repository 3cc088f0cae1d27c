#include "framework/EngineLock.h"

#include <QThread>

EngineLock& EngineLock::Instance()
{
    static EngineLock lock;
    return lock;
}

void EngineLock::TurnOn()
{
    if (On())
        return;
    Main = QThread::currentThread();
    // The host's code that runs before its event loop holds the lock from
    // here on, until Suspend.
    Mutex.lock();
    Depth = 1;
    Enabled.store(true, std::memory_order_release);
}

bool EngineLock::OnMainThread() const
{
    return QThread::currentThread() == Main;
}

bool EngineLock::TryServe()
{
    return On() && !OnMainThread() && Mutex.try_lock();
}

EngineLock::MainHold::MainHold()
{
    EngineLock& lock = Instance();
    if (!lock.On() || !lock.OnMainThread())
        return;
    if (lock.Depth++ == 0)
        lock.Mutex.lock();
    Held = true;
}

EngineLock::MainHold::~MainHold()
{
    if (!Held)
        return;
    EngineLock& lock = Instance();
    if (--lock.Depth == 0)
        lock.Mutex.unlock();
}

void EngineLock::Suspend()
{
    if (!On() || !OnMainThread() || Depth == 0)
        return;
    Suspended = Depth;
    Depth = 0;
    Mutex.unlock();
}

void EngineLock::Resume()
{
    if (!On() || !OnMainThread() || Suspended == 0)
        return;
    Mutex.lock();
    Depth = Suspended;
    Suspended = 0;
}

bool TEngineCoreApplication::notify(QObject* receiver, QEvent* event)
{
    const EngineLock::MainHold hold;
    return QCoreApplication::notify(receiver, event);
}
