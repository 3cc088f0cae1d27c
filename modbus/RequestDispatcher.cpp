#include "modbus/RequestDispatcher.h"

#include <cstring>

namespace {

// One request over a bounded copy of its frame (the layouts are drawn in
// RequestLayout.h). Every reply, normal or exception, converts the device
// address anew for its first byte.
class Request {
public:
    Request(SlaveContext& slave, const uint8_t* frame, uint32_t length, DispatchResult& result)
        : Slave(slave), Result(result), Length(length)
    {
        std::memcpy(Frame, frame, length < sizeof Frame ? length : sizeof Frame);
    }

    void Dispatch();

private:
    uint8_t Function() const { return Frame[1]; }
    uint16_t Start() const { return GetBeWord(Frame + 2); }
    uint16_t Quantity() const { return GetBeWord(Frame + 4); }
    uint8_t ReplyAddress() { return uint8_t(Slave.Host.DeviceAddress()); }

    void Except(uint8_t code)
    {
        const uint8_t device = ReplyAddress();
        Result.Outcome = FrameOutcome::Exception;
        Result.ExceptionCode = code;
        SendExceptionReply(Result, device, Function(), code);
    }
    // Where a normal reply is built.
    FrameSink& Answer()
    {
        Result.Outcome = FrameOutcome::Answered;
        return Result;
    }
    bool RangeListed(bool (SlaveHost::*isListed)(uint16_t), uint16_t start, uint16_t quantity);

    void ReadBits(const uint16_t* table, bool (SlaveHost::*isListed)(uint16_t),
                  void (*send)(FrameSink&, uint8_t, uint8_t, const uint8_t*));
    void ReadRegisters(const uint16_t* table, bool (SlaveHost::*isListed)(uint16_t),
                       void (*send)(FrameSink&, uint8_t, uint8_t, const uint8_t*));
    void WriteCoil();
    void WriteRegister();
    void WriteMultiple();

    SlaveContext& Slave;
    DispatchResult& Result;
    uint32_t Length;
    uint8_t Frame[MaxRequestFrame] = {};
};

// Checked in this order for every range request: quantity (exception 03),
// range past the end of the table (02), unlisted address (02). Returns true
// when the range may be served; otherwise the exception reply has gone out.
bool Request::RangeListed(bool (SlaveHost::*isListed)(uint16_t), uint16_t start, uint16_t quantity)
{
    if (uint32_t(start) + quantity > uint32_t(TableSize)) {
        Except(ExIllegalDataAddress);
        return false;
    }
    if (Slave.Host.AddressCheckOn()) {
        for (uint32_t address = start; address < uint32_t(start) + quantity; ++address) {
            if (!(Slave.Host.*isListed)(uint16_t(address))) {
                Except(ExIllegalDataAddress);
                return false;
            }
        }
    }
    return true;
}

void Request::ReadBits(const uint16_t* table, bool (SlaveHost::*isListed)(uint16_t),
                       void (*send)(FrameSink&, uint8_t, uint8_t, const uint8_t*))
{
    const uint16_t start = Start();
    const uint16_t quantity = Quantity();
    if (quantity == 0 || quantity > MaxReadBits)
        return Except(ExIllegalDataValue);
    if (!RangeListed(isListed, start, quantity))
        return;
    // Bit k of byte j is cell start + 8j + k; bits past the quantity stay 0.
    const int byteCount = (quantity + 7) / 8;
    uint8_t* data = Slave.ReplyData;
    for (int j = 0; j < byteCount; ++j) {
        data[j] = 0;
        for (int k = 0; k < 8 && 8 * j + k < quantity; ++k) {
            if (table[start + 8 * j + k])
                data[j] |= uint8_t(1u << k);
        }
    }
    const uint8_t device = ReplyAddress();
    send(Answer(), device, uint8_t(byteCount), data);
}

void Request::ReadRegisters(const uint16_t* table, bool (SlaveHost::*isListed)(uint16_t),
                            void (*send)(FrameSink&, uint8_t, uint8_t, const uint8_t*))
{
    const uint16_t start = Start();
    const uint16_t quantity = Quantity();
    if (quantity == 0 || quantity > MaxReadRegisters)
        return Except(ExIllegalDataValue);
    if (!RangeListed(isListed, start, quantity))
        return;
    uint8_t* data = Slave.ReplyData;
    for (int i = 0; i < quantity; ++i) {
        const uint16_t value = table[start + i];
        data[2 * i] = uint8_t(value >> 8);
        data[2 * i + 1] = uint8_t(value);
    }
    const uint8_t device = ReplyAddress();
    send(Answer(), device, uint8_t(2 * quantity), data);
}

void Request::WriteCoil()
{
    const uint16_t address = Start();
    const uint16_t value = Quantity();
    const bool checked = Slave.Host.AddressCheckOn();
    if (checked && !Slave.Host.IsCoilListed(address))
        return Except(ExIllegalDataAddress);
    uint16_t state = 1;  // with the check off any value but 0x0000 switches the coil on
    if (value == 0x0000)
        state = 0;
    else if (value != 0xFF00 && checked)
        return Except(ExIllegalDataValue);
    Slave.Tables.Coils[address] = state;
    const uint8_t device = ReplyAddress();
    SendWriteCoilReply(Answer(), device, address, value);  // echoes the value as received
    Slave.Host.ShowCoilValue(address, state);
}

void Request::WriteRegister()
{
    const uint16_t address = Start();
    const uint16_t value = Quantity();
    if (Slave.Host.AddressCheckOn() && !Slave.Host.IsHoldingListed(address))
        return Except(ExIllegalDataAddress);
    Slave.Tables.HoldingRegs[address] = value;
    const uint8_t device = ReplyAddress();
    SendWriteRegisterReply(Answer(), device, address, value);
    Slave.Host.ShowHoldingValue(address, value);
}

void Request::WriteMultiple()
{
    if (Length < WriteMultipleHeader + CrcLength)
        return Except(ExIllegalDataValue);
    const uint16_t start = Start();
    const uint16_t quantity = Quantity();
    const uint32_t byteCount = Frame[6];
    if (quantity == 0 || quantity > MaxWriteRegisters || byteCount != 2u * quantity)
        return Except(ExIllegalDataValue);
    if (Length < WriteMultipleHeader + byteCount + CrcLength)
        return Except(ExIllegalDataValue);
    if (!RangeListed(&SlaveHost::IsHoldingListed, start, quantity))
        return;
    // Register by register, each row shown as soon as its cell is written; a
    // failing write-back leaves the registers before it written and sends nothing.
    for (uint16_t i = 0; i < quantity; ++i) {
        const uint16_t value = GetBeWord(Frame + WriteMultipleHeader + 2 * i);
        Slave.Tables.HoldingRegs[start + i] = value;
        Slave.Host.ShowHoldingValue(uint16_t(start + i), value);
    }
    const uint8_t device = ReplyAddress();
    SendWriteMultipleReply(Answer(), device, start, quantity);
}

void Request::Dispatch()
{
    if (Slave.Host.DeviceAddress() != Frame[0]) {
        Result.Outcome = Frame[0] == 0 ? FrameOutcome::Broadcast : FrameOutcome::OtherDevice;
        return;
    }

    const uint8_t function = Function();
    if (!IsServedFunction(function))
        return Except(ExIllegalFunction);
    // Served functions read fixed fields up to offset 5; nothing is read past
    // the end of the received frame, and no request is longer than 256 bytes.
    if (Length > uint32_t(MaxRequestFrame) || Length < FixedRequestLength)
        return Except(ExIllegalDataValue);

    const DataTables& tables = Slave.Tables;
    switch (function) {
    case FnReadCoils:
        return ReadBits(tables.Coils, &SlaveHost::IsCoilListed, SendReadCoilsReply);
    case FnReadDiscreteInputs:
        return ReadBits(tables.DiscreteInputs, &SlaveHost::IsDiscreteListed, SendReadDiscreteReply);
    case FnReadHoldingRegisters:
        return ReadRegisters(tables.HoldingRegs, &SlaveHost::IsHoldingListed, SendReadHoldingReply);
    case FnReadInputRegisters:
        return ReadRegisters(tables.InputRegs, &SlaveHost::IsInputRegListed, SendReadInputRegsReply);
    case FnWriteSingleCoil:
        return WriteCoil();
    case FnWriteSingleRegister:
        return WriteRegister();
    case FnWriteMultipleRegisters:
        return WriteMultiple();
    }
}

}  // namespace

void DispatchResult::CommSend(const uint8_t* bytes, uint8_t count)
{
    std::memcpy(Reply, bytes, count);
    ReplyLength = count;
}

void ProcessRequest(SlaveContext& slave, const uint8_t* frame, uint32_t length, DispatchResult& result)
{
    result = DispatchResult();
    if (length < MinDispatchedFrame) {
        result.Outcome = FrameOutcome::TooShort;
        return;
    }
    Request(slave, frame, length, result).Dispatch();
}
