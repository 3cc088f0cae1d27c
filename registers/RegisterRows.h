#pragma once
// One register table together with the list that names its addresses and the
// count of rows imported into that list. The operations keep table and rows
// in step:
//  - SetFromText stores a value given as texts (an operator edit, an import);
//  - ShowValue writes a value into the first counted row that lists the address;
//  - IsListed tells whether a counted row lists the address.
// Every scan visits positions 1..count, stopping at the list's last row when
// the operator deleted rows: positions past the end are treated as unlisted.
// A counted key that is not a number fails the scan when the scan reaches it.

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
    void ShowValue(uint16_t address, uint16_t value);
    bool IsListed(uint16_t address);

    // Rewrites the key (or value) texts of the counted rows as hex or decimal text.
    void SwitchKeyForm(bool hex);
    void SwitchValueForm(bool hex);

    // Appends an imported row and stores it: the row first (the list may refuse
    // its key), then the store, then the count.
    void AppendImported(const QString& keyText, const QString& valueText);

    bool BitCells() const { return Bits; }
    int32_t Count() const { return RowCount; }

private:
    int ScanLimit() const;
    // Position of the first counted row whose key equals address (whole number,
    // or its low 16 bits), 0 when none; raises for a bad key met before it.
    int FindRow(uint16_t address, bool lowBitsOnly);
    void UpdateIndex();
    void SwitchColumn(int column, bool hex);

    uint16_t* Cells;
    TKeyValueRows& Rows;
    int32_t& RowCount;
    bool Bits;
    std::function<bool()> ValuesInHex;

    // Parsed keys of the counted rows, kept while the keys do not change, so
    // that a range check over 2000 addresses does not parse the list 2000 times.
    // Gives the same answers and the same failures as a scan from the top.
    struct KeyIndex {
        quint64 KeysVersion = ~quint64(0);
        int Indexed = 0;                   // positions 1..Indexed are in the index
        int FirstBadKey = 0;               // first position whose key is not a number
        std::vector<int32_t> FirstWhole;   // address -> first position, 0 = none
        std::vector<int32_t> FirstLow16;   // low 16 bits -> first position, 0 = none
    } Index;
};

// Message for a register address outside the tables.
QString AddressOutOfRangeMessage(int32_t address);
// An address as a table index: numbers outside 0..65535 are refused with
// AddressOutOfRangeMessage.
uint16_t AddressFromNumber(int32_t address);
