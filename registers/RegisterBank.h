#pragma once
#include "modbus/RequestDispatcher.h"

#include <cstdint>

// The four tables of the simulated device, one cell for every Modbus data
// address. Coil and discrete-input cells hold only 0 or 1, because the read
// replies pack each of them as one bit.
struct RegisterBank {
    uint16_t HoldingRegs[TableSize] = {};
    uint16_t Coils[TableSize] = {};
    uint16_t DiscreteInputs[TableSize] = {};
    uint16_t InputRegs[TableSize] = {};
};

// A table by its index: coils, discrete inputs, holding registers, input
// registers (the order of TSlaveDevice::Table and of the device file).
inline uint16_t* TableCells(RegisterBank& bank, int table)
{
    uint16_t* const cells[] = {bank.Coils, bank.DiscreteInputs, bank.HoldingRegs, bank.InputRegs};
    return cells[table];
}
inline const uint16_t* TableCells(const RegisterBank& bank, int table)
{
    return TableCells(const_cast<RegisterBank&>(bank), table);
}

// The bank as the dispatcher sees it.
inline DataTables TablesOf(RegisterBank& bank)
{
    return {bank.Coils, bank.DiscreteInputs, bank.HoldingRegs, bank.InputRegs};
}
