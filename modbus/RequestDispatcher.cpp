#include "modbus/RequestDispatcher.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace {

// One request over a bounded copy of its PDU (the layouts are drawn in
// RequestLayout.h, where the PDU starts at the function code).
class Request {
public:
    Request(SlaveContext& slave, const uint8_t* pdu, uint32_t length, DispatchResult& result)
        : Slave(slave), Result(result), Length(length)
    {
        std::memcpy(Pdu, pdu, length < sizeof Pdu ? length : sizeof Pdu);
    }

    void Dispatch(bool broadcast);

private:
    uint8_t Function() const { return Pdu[0]; }
    uint16_t Start() const { return GetBeWord(Pdu + 1); }
    uint16_t Quantity() const { return GetBeWord(Pdu + 3); }
    bool More() const { return Slave.Options && Slave.Options->MoreFunctions; }

    void Except(uint8_t code)
    {
        Result.Outcome = FrameOutcome::Exception;
        Result.ExceptionCode = code;
        SendExceptionReply(Result, Function(), code);
    }
    // Where a normal reply is built.
    PduSink& Answer()
    {
        Result.Outcome = FrameOutcome::Answered;
        return Result;
    }
    bool RangeListed(bool (SlaveHost::*isListed)(uint16_t), uint16_t start, uint16_t quantity);

    void ReadBits(const uint16_t* table, bool (SlaveHost::*isListed)(uint16_t),
                  void (*send)(PduSink&, uint8_t, const uint8_t*));
    void ReadRegisters(const uint16_t* table, bool (SlaveHost::*isListed)(uint16_t),
                       void (*send)(PduSink&, uint8_t, const uint8_t*));
    void WriteCoil();
    void WriteRegister();
    void WriteMultiple();
    // Serves a request this device takes, by its function.
    void Serve();
    // With the protocol additions.
    void WriteCoils();
    void MaskWrite();
    void ReadWriteMultiple();
    void Diagnostics();
    void ReportServerId();
    void ReadDeviceId();

    SlaveContext& Slave;
    DispatchResult& Result;
    uint32_t Length;
    uint8_t Pdu[MaxRequestPdu] = {};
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
                       void (*send)(PduSink&, uint8_t, const uint8_t*))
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
    send(Answer(), uint8_t(byteCount), data);
}

void Request::ReadRegisters(const uint16_t* table, bool (SlaveHost::*isListed)(uint16_t),
                            void (*send)(PduSink&, uint8_t, const uint8_t*))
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
    send(Answer(), uint8_t(2 * quantity), data);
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
    SendWriteCoilReply(Answer(), address, value);  // echoes the value as received
    Slave.Host.ShowCoilValue(address, state);
}

void Request::WriteRegister()
{
    const uint16_t address = Start();
    const uint16_t value = Quantity();
    if (Slave.Host.AddressCheckOn() && !Slave.Host.IsHoldingListed(address))
        return Except(ExIllegalDataAddress);
    Slave.Tables.HoldingRegs[address] = value;
    SendWriteRegisterReply(Answer(), address, value);
    Slave.Host.ShowHoldingValue(address, value);
}

void Request::WriteMultiple()
{
    const uint16_t start = Start();
    const uint16_t quantity = Quantity();
    const uint32_t byteCount = Pdu[PduWriteMultipleHeader - 1];
    if (quantity == 0 || quantity > MaxWriteRegisters || byteCount != 2u * quantity)
        return Except(ExIllegalDataValue);
    if (!RangeListed(&SlaveHost::IsHoldingListed, start, quantity))
        return;
    // Register by register, each row shown as soon as its cell is written; a
    // failing write-back leaves the registers before it written and sends nothing.
    for (uint16_t i = 0; i < quantity; ++i) {
        const uint16_t value = GetBeWord(Pdu + PduWriteMultipleHeader + 2 * i);
        Slave.Tables.HoldingRegs[start + i] = value;
        Slave.Host.ShowHoldingValue(uint16_t(start + i), value);
    }
    SendWriteMultipleReply(Answer(), start, quantity);
}

void Request::Dispatch(bool broadcast)
{
    if (!broadcast)
        return Serve();
    const uint8_t function = Function();
    const bool write = function == FnWriteSingleCoil || function == FnWriteSingleRegister ||
                       function == FnWriteMultipleRegisters ||
                       (More() && (function == FnWriteMultipleCoils || function == FnMaskWriteRegister));
    if (write)
        Serve();
    // Carried out or not, a broadcast is never answered.
    Result.Outcome = Result.Outcome == FrameOutcome::Answered ? FrameOutcome::BroadcastApplied : FrameOutcome::Broadcast;
    Result.ReplyLength = 0;
}

void Request::Serve()
{
    const uint8_t function = Function();
    if (!IsServedFunction(function, More()))
        return Except(ExIllegalFunction);
    // Nothing is read past the end of the received PDU, and no request is
    // longer than a 256-byte frame carries: a PDU shorter than its layout, or
    // longer than that, gets exception 03 before a field is looked at.
    const uint32_t need = PduRequestLength(Pdu, Length, More());
    if (Length > MaxRequestPdu || need == 0 || Length < need)
        return Except(ExIllegalDataValue);

    const DataTables& tables = Slave.Tables;
    switch (function) {
    case FnReadCoils: return ReadBits(tables.Coils, &SlaveHost::IsCoilListed, SendReadCoilsReply);
    case FnReadDiscreteInputs:
        return ReadBits(tables.DiscreteInputs, &SlaveHost::IsDiscreteListed, SendReadDiscreteReply);
    case FnReadHoldingRegisters:
        return ReadRegisters(tables.HoldingRegs, &SlaveHost::IsHoldingListed, SendReadHoldingReply);
    case FnReadInputRegisters:
        return ReadRegisters(tables.InputRegs, &SlaveHost::IsInputRegListed, SendReadInputRegsReply);
    case FnWriteSingleCoil: return WriteCoil();
    case FnWriteSingleRegister: return WriteRegister();
    case FnWriteMultipleRegisters: return WriteMultiple();
    case FnReadExceptionStatus: {
        const uint8_t status = 0;  // no exception status is kept
        return SendReply(Answer(), function, &status, 1);
    }
    case FnDiagnostics: return Diagnostics();
    case FnWriteMultipleCoils: return WriteCoils();
    case FnReportServerId: return ReportServerId();
    case FnMaskWriteRegister: return MaskWrite();
    case FnReadWriteMultiple: return ReadWriteMultiple();
    case FnEncapsulatedInterface: return ReadDeviceId();
    }
}

// 15: quantity 1 to 1968, a byte count that carries them, then as 16.
void Request::WriteCoils()
{
    const uint16_t start = Start();
    const uint16_t quantity = Quantity();
    const uint32_t byteCount = Pdu[PduWriteMultipleHeader - 1];
    if (quantity == 0 || quantity > MaxWriteBits || byteCount != (quantity + 7u) / 8u)
        return Except(ExIllegalDataValue);
    if (!RangeListed(&SlaveHost::IsCoilListed, start, quantity))
        return;
    for (uint16_t i = 0; i < quantity; ++i) {
        const uint16_t state = (Pdu[PduWriteMultipleHeader + i / 8] >> (i % 8)) & 1;
        Slave.Tables.Coils[start + i] = state;
        Slave.Host.ShowCoilValue(uint16_t(start + i), state);
    }
    SendWriteCoilsReply(Answer(), start, quantity);
}

// 22: the register becomes (value AND and-mask) OR (or-mask AND NOT and-mask);
// the reply echoes the request.
void Request::MaskWrite()
{
    const uint16_t address = Start();
    const uint16_t andMask = GetBeWord(Pdu + 3);
    const uint16_t orMask = GetBeWord(Pdu + 5);
    if (Slave.Host.AddressCheckOn() && !Slave.Host.IsHoldingListed(address))
        return Except(ExIllegalDataAddress);
    uint16_t& cell = Slave.Tables.HoldingRegs[address];
    cell = uint16_t((cell & andMask) | (orMask & ~andMask));
    const uint16_t value = cell;
    SendReply(Answer(), FnMaskWriteRegister, Pdu + 1, 6);
    Slave.Host.ShowHoldingValue(address, value);
}

// 23: reads 1 to 125, writes 1 to 121 with their byte count; the write
// comes first, so the read returns what was written.
void Request::ReadWriteMultiple()
{
    const uint16_t readStart = Start();
    const uint16_t readQuantity = Quantity();
    const uint16_t writeStart = GetBeWord(Pdu + 5);
    const uint16_t writeQuantity = GetBeWord(Pdu + 7);
    const uint32_t byteCount = Pdu[PduReadWriteHeader - 1];
    if (readQuantity == 0 || readQuantity > MaxReadRegisters || writeQuantity == 0 ||
        writeQuantity > MaxReadWriteWrites || byteCount != 2u * writeQuantity)
        return Except(ExIllegalDataValue);
    if (!RangeListed(&SlaveHost::IsHoldingListed, writeStart, writeQuantity) ||
        !RangeListed(&SlaveHost::IsHoldingListed, readStart, readQuantity))
        return;
    for (uint16_t i = 0; i < writeQuantity; ++i) {
        const uint16_t value = GetBeWord(Pdu + PduReadWriteHeader + 2 * i);
        Slave.Tables.HoldingRegs[writeStart + i] = value;
        Slave.Host.ShowHoldingValue(uint16_t(writeStart + i), value);
    }
    // The read's data alone fills ReplyData (125 registers are all of it);
    // the byte count goes into the frame beside it.
    uint8_t* data = Slave.ReplyData;
    for (int i = 0; i < readQuantity; ++i) {
        const uint16_t value = Slave.Tables.HoldingRegs[readStart + i];
        data[2 * i] = uint8_t(value >> 8);
        data[2 * i + 1] = uint8_t(value);
    }
    SendReadWriteReply(Answer(), uint8_t(2 * readQuantity), data);
}

// 08: sub-function 00 returns the request's data; others are not served.
void Request::Diagnostics()
{
    if (Start() != 0x0000)
        return Except(ExIllegalFunction);
    // An echo is whole or not at all: an RTU reply carries one byte less than
    // the longest request.
    if (Length > Result.ReplyRoom)
        return Except(ExIllegalDataValue);
    SendReply(Answer(), FnDiagnostics, Pdu + 1, uint8_t(Length - 1));
}

// 17: byte count, server id (the device address), run indicator ON, then
// the device's identity text.
void Request::ReportServerId()
{
    const QByteArray text = Slave.Identity ? Slave.Identity->ServerId : ProgramIdentity().ServerId;
    uint8_t body[3 + MaxIdentityText] = {};
    const int textLength = std::min(int(text.size()), MaxIdentityText);
    body[0] = uint8_t(2 + textLength);
    body[1] = Slave.ServerId;
    body[2] = 0xFF;
    std::memcpy(body + 3, text.constData(), size_t(textLength));
    SendReply(Answer(), FnReportServerId, body, uint8_t(3 + textLength));
}

// 43/14: the basic objects (vendor name, product code, revision), by stream
// (codes 1 to 3: a device of basic conformity answers the higher levels with
// what it has) from the object asked for, or one by one (code 4).
void Request::ReadDeviceId()
{
    if (Pdu[1] != MeiReadDeviceId)
        return Except(ExIllegalFunction);
    const uint8_t code = Pdu[2];
    uint8_t object = Pdu[3];
    if (code < 1 || code > 4)
        return Except(ExIllegalDataValue);
    const DeviceIdentity identity = Slave.Identity ? *Slave.Identity : ProgramIdentity();
    const QByteArray objects[] = {identity.Vendor.left(MaxIdentityText), identity.Product.left(MaxIdentityText),
                                  identity.Version.left(MaxIdentityText)};
    constexpr uint8_t ObjectCount = 3;
    if (code == 4 && object >= ObjectCount)
        return Except(ExIllegalDataAddress);
    if (object >= ObjectCount)
        object = 0;  // a stream from an object not there starts at the first
    uint8_t body[MaxPdu] = {MeiReadDeviceId, code, 0x81 /* basic, stream and individual */, 0x00, 0x00, 0};
    int length = 6;
    const uint8_t last = code == 4 ? object : uint8_t(ObjectCount - 1);
    for (uint8_t id = object; id <= last; ++id) {
        body[length++] = id;
        body[length++] = uint8_t(objects[id].size());
        std::memcpy(body + length, objects[id].constData(), size_t(objects[id].size()));
        length += int(objects[id].size());
        ++body[5];
    }
    SendReply(Answer(), FnEncapsulatedInterface, body, uint8_t(length));
}

}  // namespace

void DispatchResult::PutPdu(const uint8_t* bytes, uint16_t count)
{
    count = std::min(count, uint16_t(std::min(int(ReplyRoom), MaxPdu)));
    std::memcpy(Reply, bytes, count);
    ReplyLength = count;
}

void DispatchPdu(SlaveContext& slave, const uint8_t* pdu, uint32_t length, bool broadcast, DispatchResult& result)
{
    const uint16_t room = result.ReplyRoom;
    result = DispatchResult();
    result.ReplyRoom = room;
    if (length < 1) {
        result.Outcome = FrameOutcome::TooShort;
        return;
    }
    Request(slave, pdu, length, result).Dispatch(broadcast);
}

QByteArray ProgramName()
{
    return QByteArrayLiteral("Varnel");
}

QByteArray ProgramVersion()
{
    return QByteArrayLiteral(VARNEL_VERSION);
}

DeviceIdentity ProgramIdentity()
{
    return {ProgramName(), ProgramName(), ProgramVersion(), ProgramName() + " V" + ProgramVersion()};
}
