/*
 * Wraps a libmodbus RTU context so that each request yields one result holding the return code,
 * errno and any values read. A request first flushes the line, then makes the libmodbus call,
 * saves errno at once and packs the result. The context is kept only if the connection succeeds;
 * otherwise a failure text is stored in its place. Raw exchanges bypass the result type and return
 * the reply's bytes, or an empty array when there is none.
 */
#include "ModbusMaster.h"

#include <modbus.h>

#include <algorithm>
#include <cerrno>

// GoogleTest finds this overload by argument-dependent lookup and uses it wherever a result is
// printed, as in PrintToString.
void PrintTo(const MasterResult& result, std::ostream* out)
{
    *out << "rc " << result.Rc;
    // After a success errno may be left over from some earlier call, so it is printed only for
    // failures.
    if (result.Rc < 0)
        *out << ", errno " << result.Errno << " (" << modbus_strerror(result.Errno) << ")";
    *out << ", values {";
    for (size_t i = 0; i < result.Values.size(); ++i)
        *out << (i ? ", " : "") << result.Values[i];
    *out << "}";
}

namespace {

// `error` is errno taken right after the libmodbus call, before anything
// else can touch it.
MasterResult Finish(int rc, int error, std::vector<uint16_t> values = {})
{
    MasterResult result;
    result.Errno = error;
    result.Rc = rc;
    // Values stay empty on failure, so a failed read cannot pass for a row of zeros.
    if (rc >= 0)
        result.Values = std::move(values);
    return result;
}

// One read call of libmodbus: bits come as bytes, registers as 16-bit words;
// both are handed back as 16-bit values.
template <typename Element>
MasterResult Read(modbus_t* ctx, int (*call)(modbus_t*, int, int, Element*), int address, int count)
{
    // At least one element, so that data() points to real storage even for a count of 0, a request
    // that tests send on purpose. The resize after the call brings the size back to 0.
    std::vector<Element> values(size_t(count > 0 ? count : 1));
    // Drops bytes left from an earlier exchange, such as a reply that came after its timeout,
    // which would otherwise be read as the answer to this request.
    modbus_flush(ctx);
    const int rc = call(ctx, address, count, values.data());
    const int error = errno;
    values.resize(size_t(count > 0 ? count : 0));
    return Finish(rc, error, std::vector<uint16_t>(values.begin(), values.end()));
}

}  // namespace

ModbusMaster::ModbusMaster(const QString& device, int slave, int responseTimeoutMs, int bitsPerSecond, char parity)
{
    // The fixed arguments are 8 data bits and 1 stop bit.
    modbus_t* ctx = modbus_new_rtu(device.toLocal8Bit().constData(), bitsPerSecond, parity, 8, 1);
    if (!ctx) {
        Failure = QStringLiteral("modbus_new_rtu(%1): %2").arg(device, QString::fromLocal8Bit(modbus_strerror(errno)));
        return;
    }
    if (modbus_connect(ctx) != 0) {
        Failure = QStringLiteral("modbus_connect(%1): %2").arg(device, QString::fromLocal8Bit(modbus_strerror(errno)));
        // The destructor frees only Ctx, which is not set yet, so the context is released here,
        // after errno has gone into the message.
        modbus_free(ctx);
        return;
    }
    // Must come before the two setters, which work on Ctx.
    Ctx = ctx;
    SetSlave(slave);
    SetResponseTimeout(responseTimeoutMs);
}

ModbusMaster::~ModbusMaster()
{
    if (Ctx) {
        // modbus_free does not close the connection, so closing comes first.
        modbus_close(Ctx);
        modbus_free(Ctx);
    }
}

void ModbusMaster::SetSlave(int slave)
{
    modbus_set_slave(Ctx, slave);
}

void ModbusMaster::SetResponseTimeout(int ms)
{
    // libmodbus wants seconds and microseconds apart: 2500 ms becomes 2 and 500000.
    modbus_set_response_timeout(Ctx, uint32_t(ms / 1000), uint32_t(ms % 1000) * 1000);
}

void ModbusMaster::SetByteTimeout(int ms)
{
    // Split in the same way, so 50 ms becomes 0 and 50000. With 0 libmodbus applies no byte
    // timeout, and the response timeout governs the whole reply.
    modbus_set_byte_timeout(Ctx, uint32_t(ms / 1000), uint32_t(ms % 1000) * 1000);
}

MasterResult ModbusMaster::ReadCoils(int address, int count)
{
    return Read(Ctx, modbus_read_bits, address, count);
}

MasterResult ModbusMaster::ReadDiscreteInputs(int address, int count)
{
    return Read(Ctx, modbus_read_input_bits, address, count);
}

MasterResult ModbusMaster::ReadHolding(int address, int count)
{
    return Read(Ctx, modbus_read_registers, address, count);
}

MasterResult ModbusMaster::ReadInputRegisters(int address, int count)
{
    return Read(Ctx, modbus_read_input_registers, address, count);
}

MasterResult ModbusMaster::WriteCoil(int address, bool on)
{
    modbus_flush(Ctx);
    const int rc = modbus_write_bit(Ctx, address, on ? 1 : 0);
    const int error = errno;
    return Finish(rc, error);
}

MasterResult ModbusMaster::WriteRegister(int address, uint16_t value)
{
    modbus_flush(Ctx);
    const int rc = modbus_write_register(Ctx, address, value);
    const int error = errno;
    return Finish(rc, error);
}

MasterResult ModbusMaster::WriteCoils(int address, const std::vector<uint16_t>& bits)
{
    // libmodbus takes one byte per coil. Only the low 8 bits of each value survive, so 256 would
    // become 0.
    std::vector<uint8_t> narrow(bits.begin(), bits.end());
    modbus_flush(Ctx);
    const int rc = modbus_write_bits(Ctx, address, int(narrow.size()), narrow.data());
    const int error = errno;
    return Finish(rc, error);
}

MasterResult ModbusMaster::WriteRegisters(int address, const std::vector<uint16_t>& values)
{
    modbus_flush(Ctx);
    // An empty vector is passed on as quantity 0, leaving the refusal to the slave.
    const int rc = modbus_write_registers(Ctx, address, int(values.size()), values.data());
    const int error = errno;
    return Finish(rc, error);
}

MasterResult ModbusMaster::ReportSlaveId()
{
    uint8_t id[MODBUS_MAX_PDU_LENGTH];
    modbus_flush(Ctx);
    const int rc = modbus_report_slave_id(Ctx, int(sizeof id), id);
    const int error = errno;
    MasterResult result = Finish(rc, error);
    // rc is the reply's byte count; libmodbus copies at most sizeof id of them.
    if (rc > 0)
        result.Bytes = QByteArray(reinterpret_cast<const char*>(id), std::min(rc, int(sizeof id)));
    return result;
}

MasterResult ModbusMaster::MaskWriteRegister(int address, uint16_t andMask, uint16_t orMask)
{
    modbus_flush(Ctx);
    const int rc = modbus_mask_write_register(Ctx, address, andMask, orMask);
    const int error = errno;
    return Finish(rc, error);
}

MasterResult ModbusMaster::WriteAndReadRegisters(int writeAddress, const std::vector<uint16_t>& values, int readAddress,
                                                 int readCount)
{
    // readCount must not be negative, as the cast would turn it into an enormous size.
    std::vector<uint16_t> readBack(static_cast<size_t>(readCount));
    modbus_flush(Ctx);
    const int rc = modbus_write_and_read_registers(Ctx, writeAddress, int(values.size()), values.data(), readAddress,
                                                   readCount, readBack.data());
    const int error = errno;
    return Finish(rc, error, readBack);
}

QByteArray ModbusMaster::RawExchange(const QByteArray& request)
{
    modbus_flush(Ctx);
    // The first byte of the request names the slave, whatever SetSlave was given.
    if (modbus_send_raw_request(Ctx, reinterpret_cast<const uint8_t*>(request.constData()), int(request.size())) < 0)
        return {};
    uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
    const int n = modbus_receive_confirmation(Ctx, reply);
    // A timeout or a reply with a bad CRC makes n negative and gives an empty array.
    return n > 0 ? QByteArray(reinterpret_cast<const char*>(reply), n) : QByteArray();
}
