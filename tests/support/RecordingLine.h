#pragma once
// A serial line for the slave bus that receives nothing and records what is
// sent, and when, on the clock it is given (the bus's).
#include "framework/EngineClock.h"
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"

#include <cstdint>
#include <string>
#include <vector>

class RecordingLine final : public SlaveLink {
public:
    explicit RecordingLine(const EngineClock& clock = SteadyClock::Instance()) : Clock(clock) {}

    bool ReadByte(uint8_t&) override { return false; }
    int ReadChunk(uint8_t*, int, uint64_t&) override { return 0; }
    void Send(const uint8_t* bytes, uint8_t count) override
    {
        Sent.push_back(Spaced(QByteArray(reinterpret_cast<const char*>(bytes), count)));
        SentAtUs.push_back(Clock.NowUs());
    }

    const EngineClock& Clock;
    std::vector<std::string> Sent;  // spaced hex
    std::vector<uint64_t> SentAtUs;
};
