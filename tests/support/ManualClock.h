#pragma once
// A clock that moves only when a test moves it: Advance calls the alarms
// that fall due on the way, each at its own time and in the order of their
// times, so what a delay, a split or a silence does is seen without waiting.
#include "framework/EngineClock.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ManualClock final : public EngineClock {
public:
    // Just below 2^32 ms: the polled reception's 32-bit tick wraps a few
    // milliseconds in, so every test crosses the wrap.
    explicit ManualClock(uint64_t startUs = (0xFFFFFFF0ull) * 1000) : Now(startUs) {}

    uint64_t NowUs() const override { return Now; }
    std::unique_ptr<ClockAlarm> NewAlarm(std::function<void()> call) override
    {
        auto alarm = std::make_unique<Alarm>(*this, std::move(call));
        Alarms.push_back(alarm.get());
        return alarm;
    }

    // Moves the clock by us, calling the alarms due on the way.
    void Advance(uint64_t us) { AdvanceTo(Now + us); }
    void AdvanceMs(uint64_t ms) { Advance(ms * 1000); }
    void AdvanceTo(uint64_t targetUs)
    {
        for (;;) {
            Alarm* next = nullptr;
            for (Alarm* alarm : Alarms) {
                if (alarm->IsArmed && alarm->DueUs <= targetUs && (!next || alarm->DueUs < next->DueUs))
                    next = alarm;
            }
            if (!next)
                break;
            Now = std::max(Now, next->DueUs);
            next->IsArmed = false;
            next->Call();
        }
        Now = std::max(Now, targetUs);
    }
    // The time of the next alarm armed, or none.
    bool NextDue(uint64_t& dueUs) const
    {
        bool any = false;
        for (const Alarm* alarm : Alarms) {
            if (alarm->IsArmed && (!any || alarm->DueUs < dueUs)) {
                dueUs = alarm->DueUs;
                any = true;
            }
        }
        return any;
    }
    // Runs the clock on until no alarm is armed (at most limitUs on); true
    // when none is left.
    bool RunDown(uint64_t limitUs = 60'000'000)
    {
        const uint64_t until = Now + limitUs;
        uint64_t due = 0;
        while (NextDue(due) && due <= until)
            AdvanceTo(due);
        return !NextDue(due);
    }

private:
    struct Alarm final : ClockAlarm {
        Alarm(ManualClock& clock, std::function<void()> call) : Clock(clock), Call(std::move(call)) {}
        ~Alarm() override
        {
            auto& all = Clock.Alarms;
            all.erase(std::remove(all.begin(), all.end(), this), all.end());
        }
        void CallAt(uint64_t dueUs) override
        {
            DueUs = dueUs;
            IsArmed = true;
        }
        void Cancel() override { IsArmed = false; }
        bool Armed() const override { return IsArmed; }

        ManualClock& Clock;
        std::function<void()> Call;
        uint64_t DueUs = 0;
        bool IsArmed = false;
    };
    uint64_t Now;
    std::vector<Alarm*> Alarms;
};
