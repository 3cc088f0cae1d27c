#include "framework/EngineLock.h"

#include <QAbstractEventDispatcher>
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
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(Main)) {
        Sleeping = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] { Release(); });
        Waking = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] { Retake(); });
    }
    Enabled.store(true, std::memory_order_release);
}

void EngineLock::TurnOff()
{
    if (!On() || !OnMainThread())
        return;
    QObject::disconnect(Sleeping);
    QObject::disconnect(Waking);
    Retake();
    if (Depth > 0)
        Mutex.unlock();
    Depth = 0;
    Suspended = 0;
    Enabled.store(false, std::memory_order_release);
    Main = nullptr;
}

void EngineLock::Release()
{
    if (Depth == 0 || Released)
        return;
    Released = true;
    Mutex.unlock();
}

void EngineLock::Retake()
{
    if (!Released)
        return;
    Mutex.lock();
    Released = false;
}

bool EngineLock::MainHolds() const
{
    return On() && OnMainThread() && Depth > 0 && !Released;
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
    lock.Retake();
    if (lock.Depth++ == 0)
        lock.Mutex.lock();
    Held = true;
}

EngineLock::MainHold::~MainHold()
{
    EngineLock& lock = Instance();
    if (!Held || !lock.On())
        return;
    // A nested loop that ended without an event through notify (a quit from
    // another thread) left it let go.
    lock.Retake();
    if (--lock.Depth == 0)
        lock.Mutex.unlock();
}

EngineLock::LetGo::LetGo()
{
    EngineLock& lock = Instance();
    if (!lock.On() || !lock.OnMainThread() || lock.Depth == 0)
        return;
    lock.Retake();
    Holds = lock.Depth;
    lock.Depth = 0;
    lock.Mutex.unlock();
}

EngineLock::LetGo::~LetGo()
{
    EngineLock& lock = Instance();
    if (Holds == 0 || !lock.On())
        return;
    lock.Mutex.lock();
    lock.Depth = Holds;
}

void EngineLock::Suspend()
{
    if (!On() || !OnMainThread() || Depth == 0)
        return;
    Retake();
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
