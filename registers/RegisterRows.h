#pragma once
// One register table together with the list that names its addresses and the
// count of rows imported into that list. The list is a view of the table:
//  - SetFromText stores a value given as texts (an operator edit, an import)
//    through the table's store, and the row listing the address shows what
//    the cell now holds;
//  - CellsChanged hears of cells changed elsewhere (a master's write, a
//    control `set`): it only marks them, and the rows listing them show
//    their values at the next refresh, at most every RefreshMs, so that
//    whoever changes cells formats no text and touches no row;
//  - ShowValue writes a cell's value into the row that lists the address now;
//  - IsListed tells whether an imported row lists the address. What the list
//    says of its table (imported addresses, forms, each row's address) is
//    kept in a TableListing as the rows change, so the answer is one bit.
// A row's address is its key read as a number from 0 to 65535. The list takes
// each address once, whatever its notation (5 and 0x0005 are one address): a
// second row for it is refused with a message naming the row that lists it.
// A row whose key is no such number lists nothing. Whether a row was imported
// or typed belongs to the row, so inserting, moving or deleting rows changes
// no answer about the others. The rows are indexed by address: a lookup costs
// the same with 65536 rows as with one.
//
// A row of a register list may have a form (TypedValue.h): a 32-bit float,
// a 64-bit counter, a text of N registers, in one of the word orders. The
// form is the row's tag (FormatLabel; no tag: the plain 16-bit cell), so it
// moves with the row. A row with a form covers every register of its value:
// it lists each of those addresses (for the address check, RowOf and the
// refusal of a second row) and its value cell shows and takes the value
// over all of them. Storing a value writes all its registers in one call,
// so a request sees either the old value or the new one, never half of it.
// A master's write to any of them shows in the row's value at the next
// refresh. Bit lists have no forms.

#include "framework/KeyValueRows.h"
#include "registers/RegisterBank.h"
#include "registers/TableListing.h"
#include "registers/TypedValue.h"

#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

class RegisterRowTable {
public:
    // Stores `count` cells from `first` for `origin`; false when refused,
    // and then nothing is stored.
    using StoreCells = std::function<bool(uint16_t first, const uint16_t* words, int count, ChangeOrigin origin)>;

    // The listing and the store are the device's; without them the table
    // keeps a listing of its own and stores into the cells itself.
    RegisterRowTable(uint16_t* cells, TKeyValueRows& list, int32_t& count, bool bitCells,
                     std::function<bool()> valuesInHex = {}, TableListing* listing = nullptr, StoreCells store = {});
    ~RegisterRowTable();
    RegisterRowTable(const RegisterRowTable&) = delete;
    RegisterRowTable& operator=(const RegisterRowTable&) = delete;

    // The refresh of cells changed elsewhere waits at most this long.
    static constexpr int RefreshMs = 30;

    // Stores the value and shows it in the row listing the address: a
    // plain cell takes the low 16 bits of an integer; a row with a form
    // stores its value over all its registers, or refuses the text with the
    // ETypedValue naming the range and stores nothing.
    void SetFromText(const QString& addressText, const QString& valueText, ChangeOrigin origin = ChangeOrigin::Operator);
    // The program's display of a changed cell: a row the operator is editing
    // shows it when the edit ends without a store. A row with a form shows
    // its value as all its registers hold it then.
    void ShowValue(uint16_t address, uint16_t value);
    // Cells from `first` changed: their rows show them at the next refresh.
    void CellsChanged(uint16_t first, int count);
    // Shows at once what waits for the next refresh.
    void Refresh();
    // Whether changed cells wait for the refresh.
    bool RefreshDue() const { return MarkedHigh >= 0; }
    bool IsListed(uint16_t address) const { return Listing->Listed(address); }
    const TableListing& Listed() const { return *Listing; }
    // Position of the row listing (or covering) the address, 0 when none does.
    int RowOf(uint16_t address);

    // The form of the row at position (plain for a row without one, and for
    // every row of a bit list).
    ValueFormat FormatAt(int position);
    // Gives the row a form and shows its value as its cells hold it (the
    // cells stay as they are). Refused with an Exception, and nothing
    // changes, when the value would cover an address another row lists
    // (naming that row), run past 65535, or sit in a bit list.
    void SetFormat(int position, const ValueFormat& format);

    // Rewrites every key as hex or decimal text.
    void SwitchKeyForm(bool hex);
    // Every row with an address shows its cell in the new form.
    void SwitchValueForm(bool hex);

    // Appends an imported row and stores it: the value is checked against the
    // form first, then the row is added (the list may refuse its key), then
    // stored, then counted.
    void AppendImported(const QString& keyText, const QString& valueText, const ValueFormat& format = {});
    // Appends an imported row of the form whose registers hold `words`
    // (format.Registers() of them, lowest address first), as a device file
    // gives them: the value shows what they make.
    void AppendImportedWords(const QString& keyText, const ValueFormat& format, const std::vector<uint16_t>& words);

    bool BitCells() const { return Bits; }
    // Rows imported into the list since start (deleting rows lowers nothing).
    int32_t Count() const { return RowCount; }

private:
    // What a row with a form covers: Format's registers from Start.
    struct RowSpan {
        int32_t Start = 0;
        ValueFormat Format;
    };

    QString ValueText(uint16_t value) const;
    QString SpanText(const RowSpan& span, bool hex) const;
    bool ValuesShownInHex() const;
    ValueFormat FormatOfTag(const QString& tag) const;
    // The refusal for a row at position (0: one being appended) that would
    // cover the registers of `format` from `start`, or empty when it fits.
    QString CoverRefusal(uint32_t start, const ValueFormat& format, int position);
    // What the row at position covers, when it has a form (RowOf first).
    const RowSpan* TypedSpan(int position) const;
    // Brings the index and the listing up to what the rows hold.
    void UpdateIndex();
    bool Store(uint16_t first, const uint16_t* words, int count, ChangeOrigin origin);
    void ShowRow(int position, uint16_t address);

    uint16_t* Cells;
    TKeyValueRows& Rows;
    int32_t& RowCount;
    bool Bits;
    std::function<bool()> ValuesInHex;
    TableListing OwnListing;
    TableListing* Listing;
    StoreCells StoreInto;
    bool StoringOwn = false;  // its own store: the rows show it already
    bool KeysKept = false;    // keys rewritten to the same addresses
    std::vector<QMetaObject::Connection> Watching;

    // Cells changed elsewhere, waiting for the refresh.
    std::bitset<TableSize> Marked;
    int32_t MarkedLow = TableSize;
    int32_t MarkedHigh = -1;
    QTimer RefreshTimer;
    // A change on another thread (bus mode's, under the engine lock) has
    // asked this one to start the timer; one such request at a time.
    std::atomic<bool> StartAsked{false};

    // Address -> position of the row listing or covering it, kept while the
    // keys and tags do not change; rows appended at the end (an import) only
    // add to it. The rows with a form are few: their spans sit apart, so a
    // list of plain rows pays nothing for them.
    struct KeyIndex {
        quint64 KeysVersion = ~quint64(0);
        int Indexed = 0;                         // positions 1..Indexed are in the index
        std::vector<int32_t> Position;           // address -> position, 0 = none
        std::unordered_map<int, RowSpan> Typed;  // position -> what a row with a form covers
    } Index;
};

// Message for a register address outside the tables.
QString AddressOutOfRangeMessage(int32_t address);
// An address as a table index: numbers outside 0..65535 are refused with
// AddressOutOfRangeMessage.
uint16_t AddressFromNumber(int32_t address);
// Message for a row whose address another row of the list already lists.
QString AddressListedMessage(const QString& key, const QString& listedKey, int listedPosition);
QString AddressListedMessage(uint16_t address, const QString& listedKey, int listedPosition);
// The address a key text names, when it names one (a number from 0 to 65535).
bool KeyAddress(const QString& key, uint16_t& address);
