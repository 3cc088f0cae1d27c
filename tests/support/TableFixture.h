#pragma once
#include "framework/KeyValueRows.h"
#include "registers/RegisterRows.h"

#include <memory>

// One table with its list and count, as the window wires them.
struct TableFixture {
    explicit TableFixture(bool bitCells) : Table(Cells.get(), Rows, Count, bitCells, [this] { return ValuesHex; }) {}

    // Rows added by an import are marked and counted; rows typed by the
    // operator are not. Neither stores a cell.
    void Imported(const char* key, const char* value)
    {
        Rows.AppendRow(QString::fromUtf8(key), QString::fromUtf8(value), true);
        ++Count;
    }
    void Typed(const char* key, const char* value) { Rows.AppendRow(QString::fromUtf8(key), QString::fromUtf8(value)); }
    QString Value(int position) const { return Rows.Cell(TKeyValueRows::ValueColumn, position); }
    QString Key(int position) const { return Rows.Cell(TKeyValueRows::KeyColumn, position); }

    std::unique_ptr<uint16_t[]> Cells{new uint16_t[TableSize]()};
    TKeyValueRows Rows;
    int32_t Count = 0;
    bool ValuesHex = false;
    RegisterRowTable Table;
};

inline QString Q(const char* text)
{
    return QString::fromUtf8(text);
}
