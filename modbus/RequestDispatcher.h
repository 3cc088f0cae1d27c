#pragma once
// The request dispatcher: one request PDU (function code and data) in, what
// became of it out: at most one reply PDU and its outcome. It knows nothing
// of the frame around the PDU (an RTU frame's device address and CRC), so
// every transport uses it alike. It reads and writes the device's register
// tables in place and asks its host, through SlaveHost, for the
// address-check option, the listed-address lookups and the row write-backs.
// It sends nothing itself: the caller frames and sends the reply it returns.

#include "modbus/FrameCodec.h"
#include "modbus/ProtocolOptions.h"
#include "modbus/RequestLayout.h"

#include <QByteArray>

#include <cstdint>

class SlaveHost {
public:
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
constexpr uint8_t ExGatewayTargetFailed = 0x0B;  // a gateway's: the device behind it did not answer

// Limits that follow from the frame sizes: a reply carries at most 250 data
// bytes, a request frame is at most 256 bytes.
constexpr uint16_t MaxReadBits = 2000;        // 250 bytes of packed bits
constexpr uint16_t MaxReadRegisters = 125;    // 250 bytes of registers
constexpr uint16_t MaxWriteRegisters = 123;   // 7 + 246 + 2 = 255-byte request
constexpr uint16_t MaxWriteBits = 1968;       // 15: 246 bytes of packed bits
constexpr uint16_t MaxReadWriteWrites = 121;  // 23: 11 + 242 + 2 = 255-byte request
constexpr uint32_t MinDispatchedFrame = 4;    // address, function, CRC
constexpr uint32_t MaxRequestPdu = MaxRequestFrame - RtuFrameOverhead;
constexpr int ReplyDataSize = MaxReadReplyData;

// The four tables of the simulated device, TableSize cells each.
struct DataTables {
    uint16_t* Coils;
    uint16_t* DiscreteInputs;
    uint16_t* HoldingRegs;
    uint16_t* InputRegs;
};

// Who a device says it is: the objects of 43/14 (vendor name, product code,
// revision) and the text after the run indicator of 17.
struct DeviceIdentity {
    QByteArray Vendor;
    QByteArray Product;
    QByteArray Version;
    QByteArray ServerId;

    bool operator==(const DeviceIdentity& other) const
    {
        return Vendor == other.Vendor && Product == other.Product && Version == other.Version &&
               ServerId == other.ServerId;
    }
};
// The program's own: "Varnel", "Varnel", the version, "Varnel V<version>".
DeviceIdentity ProgramIdentity();
// The longest text of an identity: an object of 43/14 and the text of 17
// both fit one reply.
constexpr int MaxIdentityText = 64;

struct SlaveContext {
    DataTables Tables;
    SlaveHost& Host;
    uint8_t* ReplyData;                        // ReplyDataSize bytes, overwritten by every read
    const ProtocolOptions* Options = nullptr;  // none: the six functions alone
    const DeviceIdentity* Identity = nullptr;  // none: the program's own
    uint8_t ServerId = 0;                      // the id byte of 17: the device address
};

// What became of a received frame. The dispatcher gives Answered, Exception
// and BroadcastApplied; the framing around it gives the others.
enum class FrameOutcome : uint8_t {
    NotAnswered,  // taken, no reply sent: the dispatch raised before one was made, or "no reply" withheld it
    Answered,
    Exception,  // with DispatchResult::ExceptionCode
    OtherDevice,
    Broadcast,         // device address 0: not taken by any device, or a broadcast that is no write
    BroadcastApplied,  // a broadcast write carried out (never answered)
    TooShort,          // fewer bytes than an address, a function and a CRC
    BadCrc,
    Incomplete,  // fails the CRC, but is the start of a served request: cut short
    DeviceBusy,  // for a device whose replies still waiting leave no room: not taken
    BadHeader,   // a Modbus TCP header that is no Modbus: its connection closed
};

// The reply PDU the builders made, and the outcome. The builders of the
// codec write into it.
struct DispatchResult final : PduSink {
    FrameOutcome Outcome = FrameOutcome::NotAnswered;
    uint8_t ExceptionCode = 0;
    uint16_t ReplyLength = 0;  // 0: no reply
    uint8_t Reply[MaxPdu] = {};

    void PutPdu(const uint8_t* bytes, uint16_t count) override;
};

// Handles one request PDU into result, whose ReplyRoom it keeps. A
// broadcast carries out a write and makes no reply (BroadcastApplied), and
// leaves any other request alone (Broadcast). A row write-back that raises
// leaves at once; what the result holds by then was done.
void DispatchPdu(SlaveContext& slave, const uint8_t* pdu, uint32_t length, bool broadcast, DispatchResult& result);

// The program's name and version, for the identity and --version.
QByteArray ProgramName();
QByteArray ProgramVersion();
