#pragma once
// The one lock of the engine's state (the devices, their lists, the
// transports, the behaviours) once a host serves requests on the serial
// port's thread: that thread serves an arrival only when it can take the
// lock at once (TryServe; else the arrival goes to the main thread, as
// without it), and the main thread holds it for every event it handles
// (TApplication::notify, TEngineCoreApplication::notify) and around the
// code a host runs outside its event loop (MainHold). So a request is never
// served in the middle of an operator's edit, an import, a load, a control
// command or a save's copy, all of which run on the main thread, whole.
//
// A nested event loop (a modal dialog, a menu, a message box) runs inside the
// event that opened it; while it sleeps the main thread lets go of every hold
// (its event dispatcher's aboutToBlock) and takes the lock again when it wakes
// (awake) or when the next event reaches notify, whichever comes first, so
// nothing of the engine runs on the main thread without it. Both dispatchers
// Qt runs on Linux emit aboutToBlock right before they may sleep: the GLib one
// once per pass, before the pass sleeps and dispatches, awake after it; the
// plain Unix one awake at the start of a pass, aboutToBlock before its poll.
// The code that opened the loop carries on after the event that ended it, so
// with the lock. What it keeps across the loop stays valid: requests served
// meanwhile only change values, counters and faults; rows, lists, devices
// and connections change only on the main thread, in events.
//
// Off (as at start, and in every test that builds an engine itself),
// nothing takes it and everything runs on the main thread.

#include <QCoreApplication>

#include <atomic>
#include <mutex>

class QThread;

class EngineLock {
public:
    static EngineLock& Instance();

    // The hosts turn it on once, on the main thread, before the port opens,
    // the application object made. Tests that turn it on turn it off at
    // their end, back to the start's state, on the main thread.
    void TurnOn();
    void TurnOff();
    bool On() const { return Enabled.load(std::memory_order_acquire); }

    // Another thread: takes the lock if no one holds it; true when taken.
    bool TryServe();
    void EndServe() { Mutex.unlock(); }

    // The main thread's hold, nested as its events are.
    class MainHold {
    public:
        MainHold();
        ~MainHold();
        MainHold(const MainHold&) = delete;
        MainHold& operator=(const MainHold&) = delete;

    private:
        bool Held = false;
    };
    // The main thread's work that touches nothing a request reaches (reading
    // and parsing a file, building devices no bus has yet): every hold let
    // go for its length, so requests are served meanwhile, and taken again at
    // its end, an exception's included. Nested in another, or with nothing
    // held, it does nothing.
    class LetGo {
    public:
        LetGo();
        ~LetGo();
        LetGo(const LetGo&) = delete;
        LetGo& operator=(const LetGo&) = delete;

    private:
        int Holds = 0;
    };
    // Lets go of every hold of the main thread until Resume (a host's event
    // loop, which holds the lock event by event); main thread only.
    void Suspend();
    void Resume();

    // True while the main thread holds it (main thread only): in an event,
    // or in a host's code outside its loop, and not asleep in a nested loop.
    bool MainHolds() const;

private:
    bool OnMainThread() const;
    // The main thread's sleep inside a nested loop, and its waking.
    void Release();
    void Retake();

    std::atomic<bool> Enabled{false};
    std::mutex Mutex;
    QThread* Main = nullptr;
    int Depth = 0;  // the main thread's holds; only it reads and writes it
    int Suspended = 0;
    bool Released = false;  // Depth > 0 but let go for a nested loop's sleep
    QMetaObject::Connection Sleeping, Waking;
};

// The headless host's application: QCoreApplication, each event handled on
// the main thread with the engine lock held.
class TEngineCoreApplication : public QCoreApplication {
    Q_OBJECT
public:
    TEngineCoreApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};
