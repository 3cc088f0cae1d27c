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
//
//   When the header's third cell (as a cell is read, before its first CR,
//   without blanks around it) is "type" in any case, a line's third and
//   fourth cells are its type and order, read the same way. An order that
//   is not empty must be ABCD, CDAB, BADC or DCBA, and a type u16, i16, u32,
//   i32, f32, u64, i64, f64, text:N or text:N:space or text:N:nul (N 1 to
//   125), else the line stops the import with "Line n: ..." (the header is
//   line 1). An empty type, or u16, is a plain line as above. With another
//   type the value cell keeps 1024 bytes, read as UTF-8 up to its first CR,
//   blanks kept; the address is read first, a list of bits refuses the line,
//   then the value must be one the codec (TypedValue.h, tested on its own)
//   takes, and with a table the address must be 0..65535, the value must end
//   by 65535, and no address it covers may be covered already (the message
//   names the first one and the row covering it). The row's value shows the
//   codec's hex text of its registers, its tag the form's label.

#include "FuzzCheck.h"
#include "NumericRule.h"
#include "framework/Exception.h"
#include "framework/KeyValueRows.h"
#include "framework/QuotedText.h"
#include "registers/CsvImport.h"
#include "registers/RegisterRows.h"
#include "registers/TypedValue.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <bitset>
#include <memory>
#include <vector>

namespace {

constexpr int CellBytes = 19;
constexpr int TypedValueBytes = 1024;

struct Row {
    uint16_t Address;
    std::vector<uint16_t> Cells;  // what the table cells from Address hold afterwards
    QString Key;
    QString Value;
    QString Tag;
};

struct Outcome {
    std::vector<Row> Rows;
    std::bitset<TableSize> Imported;
    QString Error;  // null: no error
};

QByteArray CellBytesKept(const QByteArray& cell, int bytes)
{
    QByteArray kept = cell.left(bytes);
    const qsizetype zero = kept.indexOf('\0');
    if (zero >= 0)
        kept.truncate(zero);
    return kept;
}

QString CellText(const QByteArray& cell)
{
    return QString::fromLatin1(CellBytesKept(cell, CellBytes));
}

QString BeforeCr(QString text)
{
    if (text.contains(u'\r'))
        text.truncate(text.indexOf(u'\r'));
    return text;
}

// A type cell's form; nullopt when it names none.
std::optional<ValueFormat> TypeCell(const QString& text)
{
    static const char* const names[] = {"u16", "i16", "u32", "i32", "f32", "u64", "i64", "f64"};
    ValueFormat format;
    for (int i = 0; i < 8; ++i) {
        if (text == QLatin1String(names[i])) {
            format.Type = ValueType(i);
            return format;
        }
    }
    const QStringList parts = text.split(u':');
    if (parts[0] != QLatin1String("text") || parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    bool number = false;
    const int registers = parts[1].toInt(&number);
    if (!number || registers < 1 || registers > 125)
        return std::nullopt;
    format.Type = ValueType::Text;
    format.TextRegisters = registers;
    if (parts.size() == 3) {
        if (parts[2] == QLatin1String("space"))
            format.Pad = TextPad::Space;
        else if (parts[2] != QLatin1String("nul"))
            return std::nullopt;
    }
    return format;
}

QString NotANumber(const QString& text)
{
    return QuotedText(text) + QStringLiteral(" is not a valid integer value");
}

bool Number(const QString& text, int32_t& value)
{
    return fuzz::NumericRule(std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size())), value);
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
    bool typedFile = false;
    if (!lines.isEmpty()) {
        QByteArray header = lines[0];
        header.replace('\t', ',');
        const QList<QByteArray> cells = header.split(',');
        typedFile = cells.size() > 2 &&
                    BeforeCr(CellText(cells[2])).trimmed().compare(QLatin1String("type"), Qt::CaseInsensitive) == 0;
    }
    // By address, the row (from 1) covering it.
    std::vector<int> coveredBy(TableSize, 0);
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const int lineNumber = int(n) + 1;
        QByteArray line = lines[n];
        line.replace('\t', ',');
        const QList<QByteArray> cells = line.split(',');
        const QString addressText = CellText(cells[0]);
        QString valueText = CellText(cells.size() > 1 ? cells[1] : QByteArray());
        if (valueText.contains(u'\r'))
            valueText.truncate(valueText.indexOf(u'\r'));

        std::optional<ValueFormat> form;
        if (typedFile) {
            const QString typeText = BeforeCr(CellText(cells.size() > 2 ? cells[2] : QByteArray())).trimmed();
            const QString orderText = BeforeCr(CellText(cells.size() > 3 ? cells[3] : QByteArray())).trimmed();
            const QStringList orders = {QStringLiteral("ABCD"), QStringLiteral("CDAB"), QStringLiteral("BADC"),
                                        QStringLiteral("DCBA")};
            if (!orderText.isEmpty() && !orders.contains(orderText)) {
                out.Error = QStringLiteral("Line %1: %2 is not a word order: ABCD, CDAB, BADC or DCBA")
                                .arg(lineNumber)
                                .arg(QuotedText(orderText));
                return out;
            }
            if (!typeText.isEmpty()) {
                form = TypeCell(typeText);
                if (!form) {
                    out.Error = QStringLiteral("Line %1: %2 is not a type: u16, i16, u32, i32, f32, u64, i64, f64, "
                                               "text:N or text:N:space (N from 1 to 125)")
                                    .arg(lineNumber)
                                    .arg(QuotedText(typeText));
                    return out;
                }
                form->Order = orderText.isEmpty() ? WordOrder::ABCD : WordOrder(orders.indexOf(orderText));
                if (form->Type == ValueType::U16)
                    form.reset();
            }
        }

        int32_t address = 0;
        int32_t value = 0;
        std::vector<uint16_t> words;
        if (!Number(addressText, address)) {
            out.Error = NotANumber(addressText);
            return out;
        }
        if (form) {
            const QString typedText =
                BeforeCr(QString::fromUtf8(CellBytesKept(cells.size() > 1 ? cells[1] : QByteArray(), TypedValueBytes)));
            if (stored && bits) {
                out.Error = QStringLiteral("Line %1: a list of bits holds single bits, not %2 values")
                                .arg(lineNumber)
                                .arg(TypeName(form->Type));
                return out;
            }
            try {
                words = EncodeValue(*form, typedText);
            } catch (const ETypedValue& refused) {
                out.Error = QStringLiteral("Line %1: %2").arg(lineNumber).arg(refused.Message);
                return out;
            }
        } else if (!Number(valueText, value)) {
            out.Error = NotANumber(valueText);
            return out;
        }
        if (!stored)
            continue;
        if (address < 0 || address > 65535) {
            out.Error = QStringLiteral("Register address %1 is outside 0 to 65535").arg(address);
            return out;
        }
        const int registers = form ? form->Registers() : 1;
        if (address + registers > 65536) {
            out.Error = QStringLiteral("Line %1: A %2 at address %3 covers %4 registers and runs past 65535")
                            .arg(lineNumber)
                            .arg(FormatLabel(*form))
                            .arg(address)
                            .arg(registers);
            return out;
        }
        for (int at = address; at < address + registers; ++at) {
            if (coveredBy[size_t(at)] != 0) {
                const int listed = coveredBy[size_t(at)];
                out.Error = QStringLiteral("Address %1 (%2) is already listed in row %3 as '%4'")
                                .arg(at)
                                .arg(Hex4(uint16_t(at)))
                                .arg(listed)
                                .arg(out.Rows[size_t(listed - 1)].Key);
                return out;
            }
        }
        Row row;
        row.Address = uint16_t(address);
        row.Key = Hex4(uint16_t(address));
        if (form) {
            row.Cells = words;
            row.Value = DecodeValue(*form, words.data(), true);
            row.Tag = FormatLabel(*form);
        } else {
            if (bits)
                value = value != 0 ? 1 : 0;
            row.Cells = {uint16_t(value)};
            // A row shows what its cell holds, registers in hex (the target's form).
            row.Value = bits ? QString::number(value) : Hex4(uint16_t(value));
        }
        out.Rows.push_back(row);
        for (int at = address; at < address + registers; ++at) {
            coveredBy[size_t(at)] = int(out.Rows.size());
            out.Imported.set(size_t(at));
        }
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
        FUZZ_CHECK(t->Rows.Cell(TKeyValueRows::KeyColumn, position) == row.Key &&
                       t->Rows.Cell(TKeyValueRows::ValueColumn, position) == row.Value,
                   "%s: row %d is %s = %s, model %s = %s", what, position,
                   t->Rows.Cell(TKeyValueRows::KeyColumn, position).toStdString().c_str(),
                   t->Rows.Cell(TKeyValueRows::ValueColumn, position).toStdString().c_str(),
                   row.Key.toStdString().c_str(), row.Value.toStdString().c_str());
        FUZZ_CHECK(t->Rows.Tag(position) == row.Tag, "%s: row %d has the tag %s, model %s", what, position,
                   qPrintable(t->Rows.Tag(position)), qPrintable(row.Tag));
        for (size_t at = 0; at < row.Cells.size(); ++at)
            FUZZ_CHECK(t->Cells[row.Address + at] == row.Cells[at], "%s: cell %zu holds %u, model %u", what,
                       row.Address + at, t->Cells[row.Address + at], row.Cells[at]);
    }
    const size_t stray = FirstStrayCell(t->Cells, want.Imported);
    FUZZ_CHECK(stray == size_t(TableSize), "%s: cell %zu holds %u, nothing imported there", what, stray, t->Cells[stray]);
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
