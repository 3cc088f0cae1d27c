#include "framework/EngineClock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

// A Qt timer lives on the thread that made the alarm. Armed or cancelled
// from another thread (requests served on the serial port's thread), the
// alarm keeps what was asked under its own lock, and asks its own thread to
// set the timer only when the timer would otherwise fire late: a cancel
// leaves it running, and a timer that fires finds the alarm cancelled or
// moved later and does nothing or waits on. So a request served elsewhere
// wakes the alarm's thread only when its time comes.
class TimerAlarm final : public ClockAlarm {
public:
    TimerAlarm(const EngineClock& clock, std::function<void()> call) : Clock(clock), Call(std::move(call))
    {
        Timer.setSingleShot(true);
        Timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&Timer, &QTimer::timeout, &Timer, [this] { Fired(); });
    }
    // On another thread than the timer's, the timer is stopped on its own
    // thread, after what was posted to it and a call under way.
    ~TimerAlarm() override
    {
        QThread* const home = Timer.thread();
        if (home != QThread::currentThread() && home->isRunning())
            QMetaObject::invokeMethod(
                &Timer, [this] { Timer.stop(); }, Qt::BlockingQueuedConnection);
    }
    void CallAt(uint64_t dueUs) override
    {
        const bool here = QThread::currentThread() == Timer.thread();
        bool post = false;
        {
            const std::lock_guard<std::mutex> held(Lock);
            IsArmed = true;
            DueUs = dueUs;
            if (here) {
                SetTimer();
                return;
            }
            post = !PostPending && (TimerFor == 0 || TimerFor > dueUs);
            PostPending = PostPending || post;
        }
        if (post)
            QMetaObject::invokeMethod(
                &Timer, [this] { Apply(); }, Qt::QueuedConnection);
    }
    void Cancel() override
    {
        const std::lock_guard<std::mutex> held(Lock);
        IsArmed = false;
        if (QThread::currentThread() == Timer.thread())
            SetTimer();
    }
    bool Armed() const override
    {
        const std::lock_guard<std::mutex> held(Lock);
        return IsArmed;
    }

    void MoveTo(QThread* thread) { Timer.moveToThread(thread); }

private:
    // On the timer's thread, with Lock held: the timer as the alarm stands.
    void SetTimer()
    {
        if (!IsArmed) {
            Timer.stop();
            TimerFor = 0;
            return;
        }
        const uint64_t nowUs = Clock.NowUs();
        const uint64_t waitUs = DueUs > nowUs ? DueUs - nowUs : 0;
        Timer.start(int((waitUs + 999) / 1000));
        TimerFor = std::max<uint64_t>(DueUs, 1);
    }
    void Apply()
    {
        const std::lock_guard<std::mutex> held(Lock);
        PostPending = false;
        SetTimer();
    }
    void Fired()
    {
        {
            const std::lock_guard<std::mutex> held(Lock);
            TimerFor = 0;
            if (!IsArmed)
                return;
            if (DueUs > Clock.NowUs()) {
                SetTimer();  // moved later from another thread
                return;
            }
            IsArmed = false;
        }
        Call();
    }

    const EngineClock& Clock;
    std::function<void()> Call;
    mutable std::mutex Lock;
    bool IsArmed = false;
    uint64_t DueUs = 0;
    uint64_t TimerFor = 0;  // the due time the running timer was set for; 0: not running
    bool PostPending = false;
    QTimer Timer;
};

}  // namespace

uint64_t SteadyClock::NowUs() const
{
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

std::unique_ptr<ClockAlarm> SteadyClock::NewAlarm(std::function<void()> call)
{
    auto alarm = std::make_unique<TimerAlarm>(*this, std::move(call));
    // An alarm made while serving on the serial port's thread calls on the
    // application's thread, as every other does, where the engine lock is
    // held for it.
    if (QCoreApplication* app = QCoreApplication::instance(); app && QThread::currentThread() != app->thread())
        alarm->MoveTo(app->thread());
    return alarm;
}

std::unique_ptr<ClockAlarm> SteadyClock::NewAlarmOn(QThread* thread, std::function<void()> call)
{
    if (!thread)
        return NewAlarm(std::move(call));
    auto alarm = std::make_unique<TimerAlarm>(*this, std::move(call));
    alarm->MoveTo(thread);
    return alarm;
}

SteadyClock& SteadyClock::Instance()
{
    static SteadyClock clock;
    return clock;
}
