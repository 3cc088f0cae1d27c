#pragma once
// What a device's list says of one of its tables, as plain data kept beside
// the cells: which addresses an imported row lists or covers (the address
// check reads one bit, whatever the list holds), the form of each typed row
// by its first register, and the address each row names in row order (what
// a device file saves). The row list keeps it in step as its rows change;
// a request only reads it.

#include "modbus/RequestDispatcher.h"
#include "registers/TypedValue.h"

#include <bitset>
#include <cstdint>
#include <map>
#include <vector>

struct TableListing {
    // Addresses an imported row lists, each register a typed one covers.
    std::bitset<TableSize> Imported;
    // A typed row's form by the register its key names, as its tag says
    // (a form that would run past the last register included, so that a
    // save can name the row).
    std::map<uint16_t, ValueFormat> Forms;
    // Each row's address, row 1 first; NoAddress for a row whose key names
    // none.
    static constexpr int32_t NoAddress = -1;
    std::vector<int32_t> RowAddresses;

    bool Listed(uint16_t address) const { return Imported[address]; }
    ValueFormat FormAt(uint16_t address) const
    {
        const auto found = Forms.find(address);
        return found == Forms.end() ? ValueFormat{} : found->second;
    }
    void Clear()
    {
        Imported.reset();
        Forms.clear();
        RowAddresses.clear();
    }
};

// Who changed cells of a device: a master's write (one addressed to the
// device, or a broadcast), a control `set`, the operator's edit of a row, a
// CSV import, a device file's load, a row's behaviour (a value that moves by
// itself).
enum class ChangeOrigin : uint8_t { Master, Broadcast, Control, Operator, Import, Load, Behaviour };
