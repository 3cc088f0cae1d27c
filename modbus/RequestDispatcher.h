#pragma once
// The request dispatcher: one received frame (CRC already checked) in, at
// most one reply frame out. It reads and writes the register tables in place
// and asks the window, through SlaveHost, for the device address, the
// address-check option, the listed-address lookups and the row write-backs.

#include "modbus/FrameCodec.h"
#include "registers/RegisterBank.h"

#include <cstdint>

class SlaveHost {
public:
    // The device address field converted anew; raises when it holds no number.
    virtual int32_t DeviceAddress() = 0;
    virtual bool AddressCheckOn() = 0;
    virtual bool IsCoilListed(uint16_t address) = 0;
    virtual bool IsDiscreteListed(uint16_t address) = 0;
    virtual bool IsHoldingListed(uint16_t address) = 0;
    virtual bool IsInputRegListed(uint16_t address) = 0;
    virtual void ShowCoilValue(uint16_t address, uint16_t value) = 0;
    virtual void ShowHoldingValue(uint16_t address, uint16_t value) = 0;

protected:
    ~SlaveHost() = default;
};

// Exception codes of the exception reply.
constexpr uint8_t ExIllegalFunction = 0x01;
constexpr uint8_t ExIllegalDataAddress = 0x02;
constexpr uint8_t ExIllegalDataValue = 0x03;

// Limits that follow from the frame sizes: a reply carries at most 250 data
// bytes, a request frame is at most 256 bytes.
constexpr int MaxRequestFrame = 256;
constexpr uint16_t MaxReadBits = 2000;        // 250 bytes of packed bits
constexpr uint16_t MaxReadRegisters = 125;    // 250 bytes of registers
constexpr uint16_t MaxWriteRegisters = 123;   // 7 + 246 + 2 = 255-byte request
constexpr uint32_t MinDispatchedFrame = 4;    // address, function, CRC
constexpr int ReplyDataSize = MaxReadReplyData;

struct SlaveContext {
    RegisterBank& Bank;
    SlaveHost& Host;
    FrameSink& Link;
    uint8_t* ReplyData;  // ReplyDataSize bytes, overwritten by every read
};

void ProcessRequest(SlaveContext& slave, const uint8_t* frame, uint32_t length);
