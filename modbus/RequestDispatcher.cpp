#include "modbus/RequestDispatcher.h"

#include <QByteArray>

#include <algorithm>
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
    // The device address converted anew; a request to one of the added
    // addresses is answered with its own.
    uint8_t ReplyAddress() { return AddedAddress ? Frame[0] : uint8_t(Slave.Host.DeviceAddress()); }
    bool More() const { return Slave.Options && Slave.Options->MoreFunctions; }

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
    // Serves a request this device takes, by its function.
    void Serve();
    // With the protocol additions.
    bool Addressed();
    void WriteCoils();
    void MaskWrite();
    void ReadWriteMultiple();
    void Diagnostics();
    void ReportServerId();
    void ReadDeviceId();

    SlaveContext& Slave;
    DispatchResult& Result;
    uint32_t Length;
    bool AddedAddress = false;  // the request is for one of the added addresses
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
    const uint16_t start = Start();
    const uint16_t quantity = Quantity();
    const uint32_t byteCount = Frame[6];
    if (quantity == 0 || quantity > MaxWriteRegisters || byteCount != 2u * quantity)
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

// Whether the frame is for this device. Without the protocol additions only
// the device address counts, compared as a whole number.
bool Request::Addressed()
{
    const Addressee addressee = WhoAnswers(Slave.Host, Slave.Options, Frame[0]);
    AddedAddress = addressee == Addressee::AddedAddress;
    return addressee != Addressee::Nobody;
}

void Request::Dispatch()
{
    const ProtocolOptions* options = Slave.Options;
    // A broadcast (address 0, with broadcasts on): writes are carried out
    // and never answered, anything else is ignored.
    const bool broadcast = Frame[0] == 0 && options && options->Broadcast;
    if (!broadcast && !Addressed()) {
        Result.Outcome = Frame[0] == 0 ? FrameOutcome::Broadcast : FrameOutcome::OtherDevice;
        return;
    }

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
    // Nothing is read past the end of the received frame, and no request is
    // longer than 256 bytes: a frame shorter than its layout, or longer than
    // that, gets exception 03 before a field is looked at.
    const uint32_t need = RequestLength(Frame, Length, More());
    if (Length > uint32_t(MaxRequestFrame) || need == 0 || Length < need)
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
    case FnReadExceptionStatus: {
        const uint8_t device = ReplyAddress();
        const uint8_t status = 0;  // no exception status is kept
        return SendReply(Answer(), device, function, &status, 1);
    }
    case FnDiagnostics:
        return Diagnostics();
    case FnWriteMultipleCoils:
        return WriteCoils();
    case FnReportServerId:
        return ReportServerId();
    case FnMaskWriteRegister:
        return MaskWrite();
    case FnReadWriteMultiple:
        return ReadWriteMultiple();
    case FnEncapsulatedInterface:
        return ReadDeviceId();
    }
}

// 15: quantity 1 to 1968, a byte count that carries them, then as 16.
void Request::WriteCoils()
{
    const uint16_t start = Start();
    const uint16_t quantity = Quantity();
    const uint32_t byteCount = Frame[6];
    if (quantity == 0 || quantity > MaxWriteBits || byteCount != (quantity + 7u) / 8u)
        return Except(ExIllegalDataValue);
    if (!RangeListed(&SlaveHost::IsCoilListed, start, quantity))
        return;
    for (uint16_t i = 0; i < quantity; ++i) {
        const uint16_t state = (Frame[WriteMultipleHeader + i / 8] >> (i % 8)) & 1;
        Slave.Tables.Coils[start + i] = state;
        Slave.Host.ShowCoilValue(uint16_t(start + i), state);
    }
    const uint8_t device = ReplyAddress();
    SendWriteCoilsReply(Answer(), device, start, quantity);
}

// 22: the register becomes (value AND and-mask) OR (or-mask AND NOT and-mask);
// the reply echoes the request.
void Request::MaskWrite()
{
    const uint16_t address = Start();
    const uint16_t andMask = GetBeWord(Frame + 4);
    const uint16_t orMask = GetBeWord(Frame + 6);
    if (Slave.Host.AddressCheckOn() && !Slave.Host.IsHoldingListed(address))
        return Except(ExIllegalDataAddress);
    uint16_t& cell = Slave.Tables.HoldingRegs[address];
    cell = uint16_t((cell & andMask) | (orMask & ~andMask));
    const uint16_t value = cell;
    const uint8_t device = ReplyAddress();
    SendReply(Answer(), device, FnMaskWriteRegister, Frame + 2, 6);
    Slave.Host.ShowHoldingValue(address, value);
}

// 23: reads 1 to 125, writes 1 to 121 with their byte count; the write
// comes first, so the read returns what was written.
void Request::ReadWriteMultiple()
{
    const uint16_t readStart = Start();
    const uint16_t readQuantity = Quantity();
    const uint16_t writeStart = GetBeWord(Frame + 6);
    const uint16_t writeQuantity = GetBeWord(Frame + 8);
    const uint32_t byteCount = Frame[ReadWriteHeader - 1];
    if (readQuantity == 0 || readQuantity > MaxReadRegisters || writeQuantity == 0 ||
        writeQuantity > MaxReadWriteWrites || byteCount != 2u * writeQuantity)
        return Except(ExIllegalDataValue);
    if (!RangeListed(&SlaveHost::IsHoldingListed, writeStart, writeQuantity) ||
        !RangeListed(&SlaveHost::IsHoldingListed, readStart, readQuantity))
        return;
    for (uint16_t i = 0; i < writeQuantity; ++i) {
        const uint16_t value = GetBeWord(Frame + ReadWriteHeader + 2 * i);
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
    const uint8_t device = ReplyAddress();
    SendReadWriteReply(Answer(), device, uint8_t(2 * readQuantity), data);
}

// 08: sub-function 00 returns the request's data; others are not served.
void Request::Diagnostics()
{
    if (Start() != 0x0000)
        return Except(ExIllegalFunction);
    const uint8_t device = ReplyAddress();
    SendReply(Answer(), device, FnDiagnostics, Frame + 2, uint8_t(Length - CrcLength - 2));
}

// 17: byte count, server id (the device address), run indicator ON, then
// the program's name and version.
void Request::ReportServerId()
{
    const uint8_t device = ReplyAddress();
    const QByteArray name = ProgramIdentity();
    uint8_t body[2 + 2 + 64] = {};
    const int nameLength = std::min(int(name.size()), 64);
    body[0] = uint8_t(2 + nameLength);
    body[1] = device;
    body[2] = 0xFF;
    std::memcpy(body + 3, name.constData(), size_t(nameLength));
    SendReply(Answer(), device, FnReportServerId, body, uint8_t(3 + nameLength));
}

// 43/14: the basic objects (vendor name, product code, revision), by stream
// (codes 1 to 3: a device of basic conformity answers the higher levels with
// what it has) from the object asked for, or one by one (code 4).
void Request::ReadDeviceId()
{
    if (Frame[2] != MeiReadDeviceId)
        return Except(ExIllegalFunction);
    const uint8_t code = Frame[3];
    uint8_t object = Frame[4];
    if (code < 1 || code > 4)
        return Except(ExIllegalDataValue);
    const QByteArray objects[] = {ProgramName(), ProgramName(), ProgramVersion()};
    constexpr uint8_t ObjectCount = 3;
    if (code == 4 && object >= ObjectCount)
        return Except(ExIllegalDataAddress);
    if (object >= ObjectCount)
        object = 0;  // a stream from an object not there starts at the first
    uint8_t body[MaxReplyFrame] = {MeiReadDeviceId, code, 0x81 /* basic, stream and individual */, 0x00, 0x00, 0};
    int length = 6;
    const uint8_t last = code == 4 ? object : uint8_t(ObjectCount - 1);
    for (uint8_t id = object; id <= last; ++id) {
        body[length++] = id;
        body[length++] = uint8_t(objects[id].size());
        std::memcpy(body + length, objects[id].constData(), size_t(objects[id].size()));
        length += int(objects[id].size());
        ++body[5];
    }
    const uint8_t device = ReplyAddress();
    SendReply(Answer(), device, FnEncapsulatedInterface, body, uint8_t(length));
}

}  // namespace

Addressee WhoAnswers(SlaveHost& host, const ProtocolOptions* options, uint8_t address)
{
    if (address == 0)
        return Addressee::Nobody;
    if (host.DeviceAddress() == address)
        return Addressee::Device;
    return options && options->Answers(address) ? Addressee::AddedAddress : Addressee::Nobody;
}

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

QByteArray ProgramName()
{
    return QByteArrayLiteral("Varnel");
}

QByteArray ProgramVersion()
{
    return QByteArrayLiteral(VARNEL_VERSION);
}

QByteArray ProgramIdentity()
{
    return ProgramName() + " V" + ProgramVersion();
}
