#include "registers/RegisterRows.h"

#include "framework/Exception.h"
#include "registers/NumericText.h"

#include <algorithm>

QString AddressOutOfRangeMessage(int32_t address)
{
    return QStringLiteral("Register address %1 is outside 0 to 65535").arg(address);
}

uint16_t AddressFromNumber(int32_t address)
{
    if (address < 0 || address > 0xFFFF)
        throw Exception(AddressOutOfRangeMessage(address));
    return uint16_t(address);
}

RegisterRowTable::RegisterRowTable(uint16_t* cells, TKeyValueRows& list, int32_t& count,
                                   bool bitCells, std::function<bool()> valuesInHex)
    : Cells(cells), Rows(list), RowCount(count), Bits(bitCells), ValuesInHex(std::move(valuesInHex))
{
}

int RegisterRowTable::ScanLimit() const
{
    return std::clamp(RowCount, 0, Rows.RowCount());
}

void RegisterRowTable::SetFromText(const QString& addressText, const QString& valueText)
{
    const int32_t addressNumber = StrToInt(addressText);
    int32_t value = StrToInt(valueText);
    const uint16_t address = AddressFromNumber(addressNumber);
    if (Bits) {
        if (value != 0 && value != 1) {
            value = 1;
            ShowValue(address, 1);
        }
    } else {
        ShowValue(address, uint16_t(value));
    }
    Cells[address] = uint16_t(value);  // low 16 bits; -1 is stored as 65535
}

void RegisterRowTable::ShowValue(uint16_t address, uint16_t value)
{
    const int position = FindRow(address, true);
    if (position == 0)
        return;
    const bool hex = !Bits && ValuesInHex && ValuesInHex();
    Rows.SetCell(TKeyValueRows::ValueColumn, position, hex ? HexText(value) : DecimalText(value));
}

bool RegisterRowTable::IsListed(uint16_t address)
{
    return FindRow(address, false) != 0;
}

int RegisterRowTable::FindRow(uint16_t address, bool lowBitsOnly)
{
    UpdateIndex();
    const int position = lowBitsOnly ? Index.FirstLow16[address] : Index.FirstWhole[address];
    if (Index.FirstBadKey != 0 && (position == 0 || Index.FirstBadKey < position))
        throw EConvertError(InvalidIntegerMessage(Rows.Cell(TKeyValueRows::KeyColumn, Index.FirstBadKey)));
    return position;
}

void RegisterRowTable::UpdateIndex()
{
    const int limit = ScanLimit();
    if (Index.KeysVersion != Rows.KeysVersion() || limit < Index.Indexed || Index.FirstWhole.empty()) {
        Index.KeysVersion = Rows.KeysVersion();
        Index.Indexed = 0;
        Index.FirstBadKey = 0;
        Index.FirstWhole.assign(TableSize, 0);
        Index.FirstLow16.assign(TableSize, 0);
    }
    // Rows appended at the end (an import) leave earlier positions as they
    // were, so the index only grows by the new positions.
    for (int position = Index.Indexed + 1; position <= limit; ++position) {
        int32_t key = 0;
        if (!TryStrToInt(Rows.Cell(TKeyValueRows::KeyColumn, position), key)) {
            if (Index.FirstBadKey == 0)
                Index.FirstBadKey = position;
            continue;
        }
        if (key >= 0 && key <= 0xFFFF && Index.FirstWhole[key] == 0)
            Index.FirstWhole[key] = position;
        int32_t& low = Index.FirstLow16[uint16_t(key)];
        if (low == 0)
            low = position;
    }
    Index.Indexed = limit;
}

void RegisterRowTable::SwitchColumn(int column, bool hex)
{
    const int limit = ScanLimit();
    for (int position = 1; position <= limit; ++position) {
        const uint16_t value = uint16_t(StrToInt(Rows.Cell(column, position)));
        Rows.SetCell(column, position, hex ? HexText(value) : DecimalText(value));
    }
}

void RegisterRowTable::SwitchKeyForm(bool hex)
{
    SwitchColumn(TKeyValueRows::KeyColumn, hex);
}

void RegisterRowTable::SwitchValueForm(bool hex)
{
    SwitchColumn(TKeyValueRows::ValueColumn, hex);
}

void RegisterRowTable::AppendImported(const QString& keyText, const QString& valueText)
{
    Rows.AppendRow(keyText, valueText);
    SetFromText(keyText, valueText);
    ++RowCount;
}
