// CSV import against a model of the format written here. Every input is
// imported three times: into an empty holding-register table (values shown in
// hex, which must not matter to the new rows), into an empty coil table, and
// with no table at all. The rows, the count, every table cell and the error
// must be those of the model:
//
//   The bytes are cut into lines at LF; the first line is the header, and a
//   last piece without LF is no line. A line's cells are separated by comma or
//   tab; the first is the address, the second the value (missing cells are
//   empty), the rest is ignored. A cell keeps its first 19 bytes and its text
//   ends at its first zero byte; bytes are Latin-1. The value's text ends at
//   its first CR (the address keeps it). Both are read by the numeric rule
//   (NumericRule.h), the address first. With a table, the address must be
//   0..65535 and not imported before; the row gets the key "0x" + four upper
//   hex digits and the value in decimal, a coil's value being 0 or 1 (any
//   number but 0 is 1); the cell gets the value's low 16 bits. The first line
//   that fails stops the import with its message; the rows before it stay.
//   Without a table the lines are only read, and only a text that is no
//   number stops the import.

#include "FuzzCheck.h"
#include "NumericRule.h"
#include "framework/Exception.h"
#include "framework/KeyValueRows.h"
#include "framework/QuotedText.h"
#include "registers/CsvImport.h"
#include "registers/RegisterRows.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <bitset>
#include <memory>
#include <vector>

namespace {

constexpr int CellBytes = 19;

struct Row {
    uint16_t Address;
    uint16_t Cell;  // what the table cell holds afterwards
    QString Key;
    QString Value;
};

struct Outcome {
    std::vector<Row> Rows;
    std::bitset<TableSize> Imported;
    QString Error;  // null: no error
};

QString CellText(const QByteArray& cell)
{
    QByteArray kept = cell.left(CellBytes);
    const qsizetype zero = kept.indexOf('\0');
    if (zero >= 0)
        kept.truncate(zero);
    return QString::fromLatin1(kept);
}

QString NotANumber(const QString& text)
{
    return QuotedText(text) + QStringLiteral(" is not a valid integer value");
}

bool Number(const QString& text, int32_t& value)
{
    return fuzz::NumericRule(std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size())),
                             value);
}

QString Hex4(uint16_t value)
{
    return QStringLiteral("0x%1").arg(QString::number(value, 16).toUpper(), 4, u'0');
}

Outcome Model(const QByteArray& bytes, bool stored, bool bits)
{
    Outcome out;
    QList<QByteArray> lines = bytes.split('\n');
    lines.removeLast();  // the piece after the last LF, or the whole text without one
    for (qsizetype n = 1; n < lines.size(); ++n) {
        QByteArray line = lines[n];
        line.replace('\t', ',');
        const QList<QByteArray> cells = line.split(',');
        const QString addressText = CellText(cells[0]);
        QString valueText = CellText(cells.size() > 1 ? cells[1] : QByteArray());
        if (valueText.contains(u'\r'))
            valueText.truncate(valueText.indexOf(u'\r'));

        int32_t address = 0;
        int32_t value = 0;
        if (!Number(addressText, address)) {
            out.Error = NotANumber(addressText);
            return out;
        }
        if (!Number(valueText, value)) {
            out.Error = NotANumber(valueText);
            return out;
        }
        if (!stored)
            continue;
        if (address < 0 || address > 65535) {
            out.Error = QStringLiteral("Register address %1 is outside 0 to 65535").arg(address);
            return out;
        }
        if (out.Imported.test(size_t(address))) {
            // The row that lists the address already: the first one imported.
            size_t listed = 0;
            while (out.Rows[listed].Address != address)
                ++listed;
            out.Error = QStringLiteral("Address %1 (%2) is already listed in row %3 as '%2'")
                            .arg(address)
                            .arg(Hex4(uint16_t(address)))
                            .arg(listed + 1);
            return out;
        }
        if (bits)
            value = value != 0 ? 1 : 0;
        // A row shows what its cell holds, registers in hex (the target's form).
        const QString shown = bits ? QString::number(value) : Hex4(uint16_t(value));
        out.Rows.push_back({uint16_t(address), uint16_t(value), Hex4(uint16_t(address)), shown});
        out.Imported.set(size_t(address));
    }
    return out;
}

// An empty table with its list and count, as the window wires them, values
// shown in hex. The cells are one buffer kept for all inputs (zeroed for
// each): a fresh one every time would cost more than the import.
struct Target {
    explicit Target(bool bits) : Table(Cells, Rows, Count, bits, [] { return true; })
    {
        std::fill(Cells, Cells + TableSize, uint16_t(0));
    }
    static inline uint16_t Cells[TableSize];
    TKeyValueRows Rows;
    int32_t Count = 0;
    RegisterRowTable Table;
};

// The first cell that holds something but was not imported, TableSize when none.
FUZZ_NOT_GUIDED size_t FirstStrayCell(const uint16_t* cells, const std::bitset<TableSize>& imported)
{
    for (size_t a = 0; a < size_t(TableSize); ++a)
        if (cells[a] != 0 && !imported.test(a))
            return a;
    return TableSize;
}

void Check(const QByteArray& bytes, bool stored, bool bits)
{
    const Outcome want = Model(bytes, stored, bits);
    const char* what = !stored ? "no table" : bits ? "coil table" : "register table";
    std::unique_ptr<Target> t;
    if (stored)
        t = std::make_unique<Target>(bits);
    QString error;
    try {
        ImportCsvBytes(bytes, stored ? &t->Table : nullptr);
    } catch (const Exception& e) {
        error = e.Message;
        FUZZ_CHECK(!error.isNull(), "%s: an error without a message", what);
    }
    FUZZ_CHECK(error == want.Error, "%s: error \"%s\", model \"%s\"", what, error.toStdString().c_str(),
               want.Error.toStdString().c_str());
    if (!stored)
        return;

    FUZZ_CHECK(t->Rows.RowCount() == int(want.Rows.size()) && t->Count == int(want.Rows.size()),
               "%s: %d rows, count %d, model %zu", what, t->Rows.RowCount(), t->Count, want.Rows.size());
    for (size_t i = 0; i < want.Rows.size(); ++i) {
        const Row& row = want.Rows[i];
        const int position = int(i) + 1;
        FUZZ_CHECK(t->Rows.Cell(TKeyValueRows::KeyColumn, position) == row.Key && t->Rows.Cell(TKeyValueRows::ValueColumn, position) == row.Value,
                   "%s: row %d is %s = %s, model %s = %s", what, position, t->Rows.Cell(TKeyValueRows::KeyColumn, position).toStdString().c_str(),
                   t->Rows.Cell(TKeyValueRows::ValueColumn, position).toStdString().c_str(), row.Key.toStdString().c_str(),
                   row.Value.toStdString().c_str());
        FUZZ_CHECK(t->Cells[row.Address] == row.Cell, "%s: cell %u holds %u, model %u", what, row.Address,
                   t->Cells[row.Address], row.Cell);
    }
    const size_t stray = FirstStrayCell(t->Cells, want.Imported);
    FUZZ_CHECK(stray == size_t(TableSize), "%s: cell %zu holds %u, nothing imported there", what, stray,
               t->Cells[stray]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    Check(bytes, true, false);
    Check(bytes, true, true);
    Check(bytes, false, false);
    return 0;
}
