#pragma once
// A serial line for the slave bus that receives nothing and records what is
// sent, and when.
#include "slave/SlaveBus.h"
#include "support/FrameHelpers.h"

#include <chrono>
#include <string>
#include <vector>

class RecordingLine final : public SlaveLink {
public:
    bool ReadByte(uint8_t&) override { return false; }
    int ReadChunk(uint8_t*, int, uint64_t&) override { return 0; }
    void Send(const uint8_t* bytes, uint8_t count) override
    {
        Sent.push_back(Spaced(QByteArray(reinterpret_cast<const char*>(bytes), count)));
        SentAt.push_back(std::chrono::steady_clock::now());
    }
    void WaitForByte(uint32_t) override {}
    uint32_t TickNow() override { return 0; }
    uint64_t NowUs() override { return 0; }

    std::vector<std::string> Sent;  // spaced hex
    std::vector<std::chrono::steady_clock::time_point> SentAt;
};
