#pragma once
// The engine's one clock: "now" on a monotonic microsecond scale, and alarms
// that call back at a time on that scale. The program gives the engine
// SteadyClock (the steady clock the serial thread stamps arrivals with, and
// precise Qt timers on the thread that arms them); a test gives it a clock it
// moves by hand (tests/support/ManualClock.h), so delays, splits and
// silences run without real waiting.

#include <cstdint>
#include <functional>
#include <memory>

class QThread;

// One alarm: armed for a time, it calls its callback once, on the thread it
// was made for, at the first look at or after that time. Arming it again
// moves it; destroying it disarms it.
class ClockAlarm {
public:
    virtual ~ClockAlarm() = default;
    virtual void CallAt(uint64_t dueUs) = 0;
    virtual void Cancel() = 0;
    virtual bool Armed() const = 0;
};

class EngineClock {
public:
    virtual ~EngineClock() = default;
    // Monotonic microseconds; the stamps of the serial line's chunks are on
    // this scale when the clock is SteadyClock.
    virtual uint64_t NowUs() const = 0;
    // A new alarm that calls `call`; the clock outlives it.
    virtual std::unique_ptr<ClockAlarm> NewAlarm(std::function<void()> call) = 0;
    // The same, calling on `thread` (a running thread with an event loop;
    // nullptr: as NewAlarm). A clock that calls its alarms from the code that
    // moves it (a test's) makes them as NewAlarm does.
    virtual std::unique_ptr<ClockAlarm> NewAlarmOn(QThread* thread, std::function<void()> call)
    {
        (void)thread;
        return NewAlarm(std::move(call));
    }
};

// The steady clock and Qt's precise timers, whole milliseconds rounded up so
// that an alarm never calls before its time. An alarm may be armed and
// cancelled from any thread (requests served on the serial port's thread);
// it calls on the application's thread, or on the one NewAlarmOn names. One
// that calls on another thread than the one destroying it is stopped there
// first: destroying it waits for a call under way.
class SteadyClock final : public EngineClock {
public:
    uint64_t NowUs() const override;
    std::unique_ptr<ClockAlarm> NewAlarm(std::function<void()> call) override;
    std::unique_ptr<ClockAlarm> NewAlarmOn(QThread* thread, std::function<void()> call) override;

    // The one the program shares.
    static SteadyClock& Instance();
};
