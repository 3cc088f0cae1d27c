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
// Off (as at start, and in every test that builds an engine itself),
// nothing takes it and everything runs on the main thread.

#include <QCoreApplication>

#include <atomic>
#include <mutex>

class QThread;

class EngineLock {
public:
    static EngineLock& Instance();

    // The hosts turn it on once, on the main thread, before the port opens.
    void TurnOn();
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
    // Lets go of every hold of the main thread until Resume (a host's event
    // loop, which holds the lock event by event); main thread only.
    void Suspend();
    void Resume();

private:
    bool OnMainThread() const;

    std::atomic<bool> Enabled{false};
    std::mutex Mutex;
    QThread* Main = nullptr;
    int Depth = 0;  // the main thread's holds; only it reads and writes it
    int Suspended = 0;
};

// The headless host's application: QCoreApplication, each event handled on
// the main thread with the engine lock held.
class TEngineCoreApplication : public QCoreApplication {
    Q_OBJECT
public:
    TEngineCoreApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};
