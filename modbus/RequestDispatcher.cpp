#include "modbus/RequestDispatcher.h"

#include <cstring>

namespace {

// Request layouts (offsets in bytes, 16-bit fields big-endian, CRC last):
//
//   function     0        1         2..3            4..5       6            7..
//   01 02 03 04  device   function  start address   quantity   CRC
//   05           device   0x05      coil address    value      CRC
//   06           device   0x06      register addr   value      CRC
//   16 (0x10)    device   0x10      start address   quantity   byte count   2 x quantity bytes, CRC
constexpr uint32_t FixedRequestLength = 8;      // 6 field bytes + CRC
constexpr uint32_t WriteMultipleHeader = 7;     // fields before the register values
constexpr uint32_t CrcLength = 2;

class Request {
public:
    Request(SlaveContext& slave, const uint8_t* frame, uint32_t length)
        : Slave(slave), Length(length)
    {
        std::memcpy(Frame, frame, length < sizeof Frame ? length : sizeof Frame);
    }

    void Dispatch();

private:
    uint8_t Function() const { return Frame[1]; }
    uint16_t Start() const { return GetBeWord(Frame + 2); }
    uint16_t Quantity() const { return GetBeWord(Frame + 4); }
    uint8_t ReplyAddress() { return uint8_t(Slave.Host.DeviceAddress()); }

    void Except(uint8_t code) { SendExceptionReply(Slave.Link, ReplyAddress(), Function(), code); }
    bool RangeListed(bool (SlaveHost::*isListed)(uint16_t), uint16_t start, uint16_t quantity);

    void ReadBits(const uint16_t* table, bool (SlaveHost::*isListed)(uint16_t),
                  void (*send)(FrameSink&, uint8_t, uint8_t, const uint8_t*));
    void ReadRegisters(const uint16_t* table, bool (SlaveHost::*isListed)(uint16_t),
                       void (*send)(FrameSink&, uint8_t, uint8_t, const uint8_t*));
    void WriteCoil();
    void WriteRegister();
    void WriteMultiple();

    SlaveContext& Slave;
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
    send(Slave.Link, ReplyAddress(), uint8_t(byteCount), data);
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
    send(Slave.Link, ReplyAddress(), uint8_t(2 * quantity), data);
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
    Slave.Bank.Coils[address] = state;
    SendWriteCoilReply(Slave.Link, ReplyAddress(), address, value);  // echoes the value as received
    Slave.Host.ShowCoilValue(address, state);
}

void Request::WriteRegister()
{
    const uint16_t address = Start();
    const uint16_t value = Quantity();
    if (Slave.Host.AddressCheckOn() && !Slave.Host.IsHoldingListed(address))
        return Except(ExIllegalDataAddress);
    Slave.Bank.HoldingRegs[address] = value;
    SendWriteRegisterReply(Slave.Link, ReplyAddress(), address, value);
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
        Slave.Bank.HoldingRegs[start + i] = value;
        Slave.Host.ShowHoldingValue(uint16_t(start + i), value);
    }
    SendWriteMultipleReply(Slave.Link, ReplyAddress(), start, quantity);
}

void Request::Dispatch()
{
    if (Slave.Host.DeviceAddress() != Frame[0])
        return;

    const uint8_t function = Function();
    const bool served = (function >= FnReadCoils && function <= FnWriteSingleRegister) ||
                        function == FnWriteMultipleRegisters;
    if (!served)
        return Except(ExIllegalFunction);
    // Served functions read fixed fields up to offset 5; nothing is read past
    // the end of the received frame, and no request is longer than 256 bytes.
    if (Length > uint32_t(MaxRequestFrame) || Length < FixedRequestLength)
        return Except(ExIllegalDataValue);

    RegisterBank& bank = Slave.Bank;
    switch (function) {
    case FnReadCoils:
        return ReadBits(bank.Coils, &SlaveHost::IsCoilListed, SendReadCoilsReply);
    case FnReadDiscreteInputs:
        return ReadBits(bank.DiscreteInputs, &SlaveHost::IsDiscreteListed, SendReadDiscreteReply);
    case FnReadHoldingRegisters:
        return ReadRegisters(bank.HoldingRegs, &SlaveHost::IsHoldingListed, SendReadHoldingReply);
    case FnReadInputRegisters:
        return ReadRegisters(bank.InputRegs, &SlaveHost::IsInputRegListed, SendReadInputRegsReply);
    case FnWriteSingleCoil:
        return WriteCoil();
    case FnWriteSingleRegister:
        return WriteRegister();
    case FnWriteMultipleRegisters:
        return WriteMultiple();
    }
}

}  // namespace

void ProcessRequest(SlaveContext& slave, const uint8_t* frame, uint32_t length)
{
    if (length < MinDispatchedFrame)
        return;
    Request(slave, frame, length).Dispatch();
}
