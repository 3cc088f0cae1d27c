#pragma once
// One register table together with the list that names its addresses and the
// count of rows imported into that list. The operations keep table and rows
// in step:
//  - SetFromText stores a value given as texts (an operator edit, an import),
//    and the row listing the address shows what the cell now holds;
//  - ShowValue writes a value into the row that lists the address;
//  - IsListed tells whether an imported row lists the address.
// A row's address is its key read as a number from 0 to 65535. The list takes
// each address once, whatever its notation (5 and 0x0005 are one address): a
// second row for it is refused with a message naming the row that lists it.
// A row whose key is no such number lists nothing. Whether a row was imported
// or typed belongs to the row, so inserting, moving or deleting rows changes
// no answer about the others. The rows are indexed by address: a lookup costs
// the same with 65536 rows as with one.

#include "framework/KeyValueRows.h"
#include "registers/RegisterBank.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

class RegisterRowTable {
public:
    RegisterRowTable(uint16_t* cells, TKeyValueRows& list, int32_t& count, bool bitCells,
                     std::function<bool()> valuesInHex = {});

    void SetFromText(const QString& addressText, const QString& valueText);
    // The program's display of a changed cell: a row the operator is editing
    // shows it when the edit ends without a store.
    void ShowValue(uint16_t address, uint16_t value);
    bool IsListed(uint16_t address);
    // Position of the row listing the address, 0 when none does.
    int RowOf(uint16_t address);

    // Rewrites every key as hex or decimal text.
    void SwitchKeyForm(bool hex);
    // Every row with an address shows its cell in the new form.
    void SwitchValueForm(bool hex);

    // Appends an imported row and stores it: the row first (the list may refuse
    // its key), then the store, then the count.
    void AppendImported(const QString& keyText, const QString& valueText);

    bool BitCells() const { return Bits; }
    // Rows imported into the list since start (deleting rows lowers nothing).
    int32_t Count() const { return RowCount; }

private:
    QString ValueText(uint16_t value) const;
    void UpdateIndex();

    uint16_t* Cells;
    TKeyValueRows& Rows;
    int32_t& RowCount;
    bool Bits;
    std::function<bool()> ValuesInHex;

    // Address -> position of the row listing it, kept while the keys do not
    // change; rows appended at the end (an import) only add to it.
    struct KeyIndex {
        quint64 KeysVersion = ~quint64(0);
        int Indexed = 0;                  // positions 1..Indexed are in the index
        std::vector<int32_t> Position;    // address -> position, 0 = none
    } Index;
};

// Message for a register address outside the tables.
QString AddressOutOfRangeMessage(int32_t address);
// An address as a table index: numbers outside 0..65535 are refused with
// AddressOutOfRangeMessage.
uint16_t AddressFromNumber(int32_t address);
// Message for a row whose address another row of the list already lists.
QString AddressListedMessage(const QString& key, const QString& listedKey, int listedPosition);
// The address a key text names, when it names one (a number from 0 to 65535).
bool KeyAddress(const QString& key, uint16_t& address);
