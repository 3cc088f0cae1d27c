#pragma once
// The serial component as the slave bus's line.
#include "slave/SlaveBus.h"

class TSeryCommDevice;

class TSerialSlaveLink final : public SlaveLink {
public:
    explicit TSerialSlaveLink(TSeryCommDevice& device) : Device(device) {}

    bool ReadByte(uint8_t& byte) override;
    // The byte's arrival stamp is its chunk's, taken by the serial thread on
    // the steady clock (SteadyClock's).
    bool ReadStampedByte(uint8_t& byte, uint32_t& arrivedMs) override;
    int ReadChunk(uint8_t* buffer, int count, uint64_t& arrivedUs) override;
    void Send(const uint8_t* bytes, uint8_t count) override;

private:
    TSeryCommDevice& Device;
};

// The program clock's 32-bit millisecond counter (SteadyClock), wrapping as
// the polled reception expects.
uint32_t SteadyTickMs();
