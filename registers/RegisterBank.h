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

// The bank as the dispatcher sees it.
inline DataTables TablesOf(RegisterBank& bank)
{
    return {bank.Coils, bank.DiscreteInputs, bank.HoldingRegs, bank.InputRegs};
}
