#include "registers/RegisterRows.h"

#include "framework/Exception.h"
#include "framework/NumericText.h"
#include "framework/QuotedText.h"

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

QString AddressListedMessage(const QString& key, const QString& listedKey, int listedPosition)
{
    uint16_t address = 0;
    KeyAddress(key, address);
    return QStringLiteral("Address %1 (%2) is already listed in row %3 as %4")
        .arg(DecimalText(address), HexText(address))
        .arg(listedPosition)
        .arg(QuotedText(listedKey));
}

bool KeyAddress(const QString& key, uint16_t& address)
{
    int32_t number = 0;
    if (!TryStrToInt(key, number) || number < 0 || number > 0xFFFF)
        return false;
    address = uint16_t(number);
    return true;
}

RegisterRowTable::RegisterRowTable(uint16_t* cells, TKeyValueRows& list, int32_t& count,
                                   bool bitCells, std::function<bool()> valuesInHex)
    : Cells(cells), Rows(list), RowCount(count), Bits(bitCells), ValuesInHex(std::move(valuesInHex))
{
    // Keys naming one address are one key; other texts compare as the list's
    // own rule has it, without regard to case.
    TKeyValueRows::KeyRule rule;
    rule.Fold = [](const QString& key) {
        uint16_t address = 0;
        return KeyAddress(key, address) ? QStringLiteral("#%1").arg(address) : key.toCaseFolded();
    };
    rule.Refusal = [this](const QString& key, int holder) {
        uint16_t address = 0;
        if (holder == 0 || !KeyAddress(key, address))
            return DuplicateKeyMessage(key);
        return AddressListedMessage(key, Rows.Cell(TKeyValueRows::KeyColumn, holder), holder);
    };
    Rows.SetKeyRule(std::move(rule));
}

QString RegisterRowTable::ValueText(uint16_t value) const
{
    const bool hex = !Bits && ValuesInHex && ValuesInHex();
    return hex ? HexText(value) : DecimalText(value);
}

void RegisterRowTable::SetFromText(const QString& addressText, const QString& valueText)
{
    const int32_t addressNumber = StrToInt(addressText);
    int32_t value = StrToInt(valueText);
    const uint16_t address = AddressFromNumber(addressNumber);
    if (Bits && value != 0 && value != 1)
        value = 1;
    Cells[address] = uint16_t(value);  // low 16 bits; -1 is stored as 65535
    // The operator's own store: the row shows it at once, held or not.
    if (const int position = RowOf(address))
        Rows.SetCell(TKeyValueRows::ValueColumn, position, ValueText(Cells[address]));
}

void RegisterRowTable::ShowValue(uint16_t address, uint16_t value)
{
    if (const int position = RowOf(address))
        Rows.ShowValue(position, ValueText(value));
}

bool RegisterRowTable::IsListed(uint16_t address)
{
    const int position = RowOf(address);
    return position != 0 && Rows.Imported(position);
}

int RegisterRowTable::RowOf(uint16_t address)
{
    UpdateIndex();
    return Index.Position[address];
}

void RegisterRowTable::UpdateIndex()
{
    const int rows = Rows.RowCount();
    if (Index.KeysVersion != Rows.KeysVersion() || rows < Index.Indexed || Index.Position.empty()) {
        Index.KeysVersion = Rows.KeysVersion();
        Index.Indexed = 0;
        Index.Position.assign(TableSize, 0);
    }
    for (int position = Index.Indexed + 1; position <= rows; ++position) {
        uint16_t address = 0;
        if (KeyAddress(Rows.Cell(TKeyValueRows::KeyColumn, position), address))
            Index.Position[address] = position;
    }
    Index.Indexed = rows;
}

void RegisterRowTable::SwitchKeyForm(bool hex)
{
    // The number stays, so no key can meet another row's.
    for (int position = 1; position <= Rows.RowCount(); ++position) {
        uint16_t address = 0;
        if (KeyAddress(Rows.Cell(TKeyValueRows::KeyColumn, position), address))
            Rows.SetCell(TKeyValueRows::KeyColumn, position, hex ? HexText(address) : DecimalText(address));
    }
}

void RegisterRowTable::SwitchValueForm(bool hex)
{
    for (int position = 1; position <= Rows.RowCount(); ++position) {
        uint16_t address = 0;
        if (!KeyAddress(Rows.Cell(TKeyValueRows::KeyColumn, position), address))
            continue;
        const uint16_t value = Cells[address];
        Rows.ShowValue(position, hex && !Bits ? HexText(value) : DecimalText(value));
    }
}

void RegisterRowTable::AppendImported(const QString& keyText, const QString& valueText)
{
    Rows.AppendRow(keyText, valueText, true);
    SetFromText(keyText, valueText);
    ++RowCount;
}
