#pragma once
// A Modbus RTU master on libmodbus. Every call first throws away bytes left
// over from an earlier exchange (a late reply, another master's), then
// returns the values read (or written) together with libmodbus's result and
// errno, so that a call can run on another thread and be checked afterwards
// on the test thread.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <ostream>
#include <vector>

struct _modbus;

struct MasterResult {
    int Rc = -1;
    int Errno = 0;
    std::vector<uint16_t> Values;  // registers, or bits as 0/1
    QByteArray Bytes;              // the data bytes of a reply that carries bytes (17)

    bool Ok() const { return Rc >= 0; }
};

void PrintTo(const MasterResult& result, std::ostream* out);

class ModbusMaster {
public:
    // 115200 bit/s, 8N1, as the simulator's settings file in these tests
    // says, unless another rate and parity ('N', 'E', 'O') are given.
    ModbusMaster(const QString& device, int slave, int responseTimeoutMs = 1000, int bitsPerSecond = 115200,
                 char parity = 'N');
    ~ModbusMaster();
    ModbusMaster(const ModbusMaster&) = delete;
    ModbusMaster& operator=(const ModbusMaster&) = delete;

    bool Connected() const { return Ctx != nullptr; }
    const QString& Error() const { return Failure; }
    void SetSlave(int slave);
    void SetResponseTimeout(int ms);
    // The longest silence between two bytes of one reply (libmodbus waits
    // 500 ms by default).
    void SetByteTimeout(int ms);

    MasterResult ReadCoils(int address, int count);                                 // 01
    MasterResult ReadDiscreteInputs(int address, int count);                        // 02
    MasterResult ReadHolding(int address, int count);                               // 03
    MasterResult ReadInputRegisters(int address, int count);                        // 04
    MasterResult WriteCoil(int address, bool on);                                   // 05
    MasterResult WriteRegister(int address, uint16_t value);                        // 06
    MasterResult WriteCoils(int address, const std::vector<uint16_t>& bits);        // 15
    MasterResult WriteRegisters(int address, const std::vector<uint16_t>& values);  // 16
    MasterResult ReportSlaveId();  // 17: the bytes after the byte count in Bytes
    MasterResult MaskWriteRegister(int address, uint16_t andMask, uint16_t orMask);  // 22
    MasterResult WriteAndReadRegisters(int writeAddress, const std::vector<uint16_t>& values, int readAddress,
                                       int readCount);  // 23

    // Sends `request` (device address first, no CRC: libmodbus appends it)
    // and returns the whole reply frame as received, CRC included; empty when
    // nothing came.
    QByteArray RawExchange(const QByteArray& request);

private:
    _modbus* Ctx = nullptr;
    QString Failure;
};
