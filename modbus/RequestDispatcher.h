#pragma once
// The request dispatcher: one received frame (CRC already checked) in, what
// became of it out: at most one reply frame and its outcome. It reads and
// writes the register tables in place and asks its host, through SlaveHost,
// for the device address, the address-check option, the listed-address
// lookups and the row write-backs. It sends nothing itself: the caller sends
// the reply it returns.

#include "modbus/FrameCodec.h"
#include "modbus/ProtocolOptions.h"
#include "modbus/RequestLayout.h"

#include <cstdint>

class SlaveHost {
public:
    // The device address, 1 to 247; anything else (0 included) matches no
    // frame, and a frame for address 0 is never this device's.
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
constexpr uint16_t MaxReadBits = 2000;        // 250 bytes of packed bits
constexpr uint16_t MaxReadRegisters = 125;    // 250 bytes of registers
constexpr uint16_t MaxWriteRegisters = 123;   // 7 + 246 + 2 = 255-byte request
constexpr uint16_t MaxWriteBits = 1968;       // 15: 246 bytes of packed bits
constexpr uint16_t MaxReadWriteWrites = 121;  // 23: 11 + 242 + 2 = 255-byte request
constexpr uint32_t MinDispatchedFrame = 4;    // address, function, CRC
constexpr int ReplyDataSize = MaxReadReplyData;

// The four tables of the simulated device, TableSize cells each.
struct DataTables {
    uint16_t* Coils;
    uint16_t* DiscreteInputs;
    uint16_t* HoldingRegs;
    uint16_t* InputRegs;
};

// Who answers a request for `address`: this device at its own address, or
// at one of the protocol additions' added addresses. Address 0 is a
// broadcast, which nobody answers. Reads the device address once.
enum class Addressee : uint8_t { Nobody, Device, AddedAddress };
Addressee WhoAnswers(SlaveHost& host, const ProtocolOptions* options, uint8_t address);

struct SlaveContext {
    DataTables Tables;
    SlaveHost& Host;
    uint8_t* ReplyData;  // ReplyDataSize bytes, overwritten by every read
    const ProtocolOptions* Options = nullptr;  // none: the six functions alone
};

// What became of a received frame. The dispatcher gives the first five; the
// reception knows the frames that fail the CRC test.
enum class FrameOutcome : uint8_t {
    NotAnswered,  // the dispatch raised before a reply was made
    Answered,
    Exception,    // with DispatchResult::ExceptionCode
    OtherDevice,
    Broadcast,    // device address 0: not for this device, or a broadcast that is no write
    BroadcastApplied,  // a broadcast write carried out (never answered)
    TooShort,     // fewer bytes than an address, a function and a CRC
    BadCrc,
    Incomplete,   // fails the CRC, but is the start of a served request: cut short
};

// The reply frame the builders made, and the outcome. The builders of the
// codec write into it as into a link.
struct DispatchResult final : FrameSink {
    FrameOutcome Outcome = FrameOutcome::NotAnswered;
    uint8_t ExceptionCode = 0;
    uint8_t ReplyLength = 0;  // 0: no reply
    uint8_t Reply[MaxReplyFrame] = {};

    void CommSend(const uint8_t* bytes, uint8_t count) override;
};

// Handles one frame into result. A host call that raises (a device address
// that is no number, a failing row write-back) leaves at once; what the
// result holds by then was done: a write whose reply was made before its row
// write-back failed has its reply in result.
void ProcessRequest(SlaveContext& slave, const uint8_t* frame, uint32_t length, DispatchResult& result);

// Who the slave says it is (17, 43/14): "Varnel", the version, both.
class QByteArray;
QByteArray ProgramName();
QByteArray ProgramVersion();
QByteArray ProgramIdentity();
