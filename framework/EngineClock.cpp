#include "framework/EngineClock.h"

#include <QTimer>

#include <chrono>

namespace {

class TimerAlarm final : public ClockAlarm {
public:
    TimerAlarm(const EngineClock& clock, std::function<void()> call) : Clock(clock)
    {
        Timer.setSingleShot(true);
        Timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&Timer, &QTimer::timeout, &Timer, std::move(call));
    }
    void CallAt(uint64_t dueUs) override
    {
        const uint64_t nowUs = Clock.NowUs();
        const uint64_t waitUs = dueUs > nowUs ? dueUs - nowUs : 0;
        Timer.start(int((waitUs + 999) / 1000));
    }
    void Cancel() override { Timer.stop(); }
    bool Armed() const override { return Timer.isActive(); }

private:
    const EngineClock& Clock;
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
    return std::make_unique<TimerAlarm>(*this, std::move(call));
}

SteadyClock& SteadyClock::Instance()
{
    static SteadyClock clock;
    return clock;
}
