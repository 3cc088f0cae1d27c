#pragma once
#include <cstdint>

constexpr int TableSize = 65536;  // one cell for every Modbus data address, no offset

// The four tables of the simulated device. Coil and discrete-input cells hold
// only 0 or 1, because the read replies pack each of them as one bit.
struct RegisterBank {
    uint16_t HoldingRegs[TableSize] = {};
    uint16_t Coils[TableSize] = {};
    uint16_t DiscreteInputs[TableSize] = {};
    uint16_t InputRegs[TableSize] = {};
};
