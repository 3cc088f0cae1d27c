/*
 * Splits a CSV register list byte by byte into four fixed-size cells and appends one row to the
 * table for each data line. ImportCsvFile gets the bytes, ImportCsvBytes cuts them into cells, and
 * ImportLine converts a finished line. The header decides once, for the whole file, whether
 * LineFormat is asked for a form. Without a target the texts are still converted, but the checks
 * on the address range and on bit lists do not run.
 */
#include "registers/CsvImport.h"

#include "framework/Exception.h"
#include "framework/RegularFile.h"
#include "framework/NumericText.h"
#include "framework/QuotedText.h"
#include "registers/RegisterRows.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// A cell buffer: at most Capacity bytes and a terminating zero. The text is
// the bytes up to the first zero, so a zero byte in the file (a two-byte
// encoding) ends the cell.
template <int Capacity>
struct CsvCell {
    // One byte more than Capacity, so that a full cell still ends in a zero.
    char Bytes[Capacity + 1] = {};
    int Length = 0;

    int Stored() const { return int(qstrnlen(Bytes, sizeof Bytes)); }
    QString Text() const { return QString::fromLatin1(Bytes, Stored()); }
    // The first CsvCellCapacity bytes, as a two-column line reads its value.
    QString PlainText() const { return QString::fromLatin1(Bytes, std::min(Stored(), CsvCellCapacity)); }
    QString Utf8Text() const { return QString::fromUtf8(Bytes, Stored()); }
    void Add(char byte)
    {
        // Bytes beyond Capacity are dropped without an error: of a 25-byte address cell the first
        // 19 bytes are kept.
        if (Length < Capacity)
            Bytes[Length++] = byte;
    }
    void Clear()
    {
        // The old bytes must go, because Stored looks for the first zero and not at Length.
        // Otherwise "7" read after "12345" would come out as "72345".
        std::memset(Bytes, 0, size_t(Length));
        Length = 0;
    }
};

struct CsvLine {
    CsvCell<CsvCellCapacity> Address;
    // The value comes before the type in a line, so its cell must have room for a typed value
    // before the type is known. PlainText cuts it back to 19 bytes for a plain line.
    CsvCell<CsvTypedValueCapacity> Value;
    CsvCell<CsvCellCapacity> Type;
    CsvCell<CsvCellCapacity> Order;

    void Add(int column, char byte)
    {
        switch (column) {
        case 0: Address.Add(byte); break;
        case 1: Value.Add(byte); break;
        case 2: Type.Add(byte); break;
        case 3: Order.Add(byte); break;
        default: break;
        }
    }
    void Clear()
    {
        Address.Clear();
        Value.Clear();
        Type.Clear();
        Order.Clear();
    }
};

// A text up to its first CR: the CR of a CR LF line end, in its last cell.
QString BeforeCr(QString text)
{
    // A CR in the middle of a cell ends its text too. A text without a CR is returned whole.
    const qsizetype cr = text.indexOf(u'\r');
    if (cr >= 0)
        text.truncate(cr);
    return text;
}

[[noreturn]] void RefuseLine(int line, const QString& reason)
{
    throw Exception(QStringLiteral("Line %1: %2").arg(line).arg(reason));
}

// The form a line's type and order cells give; nullopt for a plain line.
std::optional<ValueFormat> LineFormat(const CsvLine& cells, int line)
{
    const QString typeText = BeforeCr(cells.Type.Text()).trimmed();
    const QString orderText = BeforeCr(cells.Order.Text()).trimmed();
    // An empty order cell means ABCD. The order is checked before the type, so a wrong order is
    // refused even on a line whose type cell is empty.
    std::optional<WordOrder> order = WordOrder::ABCD;
    if (!orderText.isEmpty())
        order = OrderFromName(orderText);
    if (!order)
        RefuseLine(line, QStringLiteral("%1 is not a word order: ABCD, CDAB, BADC or DCBA").arg(QuotedText(orderText)));
    if (typeText.isEmpty())
        return std::nullopt;
    const std::optional<ValueFormat> format = CsvTypeFormat(typeText);
    if (!format)
        RefuseLine(line, QStringLiteral("%1 is not a type: u16, i16, u32, i32, f32, u64, i64, f64, text:N or "
                                        "text:N:space (N from 1 to %2)")
                             .arg(QuotedText(typeText), QString::number(MaxTextRegisters)));
    // CsvTypeFormat knows nothing of the order cell, so the order is put in here.
    ValueFormat ordered = *format;
    ordered.Order = *order;
    return ordered;
}

// Whether the header names the third cell "type": the file gives forms.
bool TypedHeader(const CsvLine& header)
{
    return BeforeCr(header.Type.Text()).trimmed().compare(QLatin1String("type"), Qt::CaseInsensitive) == 0;
}

void ImportLine(const CsvLine& cells, int line, bool typedFile, RegisterRowTable* target)
{
    const std::optional<ValueFormat> format = typedFile ? LineFormat(cells, line) : std::nullopt;
    // A plain form, such as u16 with ABCD, takes the same path below as a line without a form.
    if (format && !format->Plain()) {
        const QString valueText = BeforeCr(cells.Value.Utf8Text());
        // The address is converted before the value, so when both are wrong the address is the one
        // reported.
        const int32_t addressNumber = StrToInt(cells.Address.Text());
        if (target && target->BitCells())
            RefuseLine(line,
                       QStringLiteral("a list of bits holds single bits, not %1 values").arg(TypeName(format->Type)));
        try {
            // The registers are not kept. The call is there to refuse a value that does not suit
            // the type, and it comes before the return so that a run without a target finds such
            // values too.
            EncodeValue(*format, valueText);
            if (!target)
                return;
            const uint16_t address = AddressFromNumber(addressNumber);
            CheckFits(*format, address);
            target->AppendImported(HexText(address), valueText, *format);
        } catch (const ETypedValue& refused) {
            RefuseLine(line, refused.Message);
        }
        return;
    }

    const QString valueText = BeforeCr(cells.Value.PlainText());
    const int32_t addressNumber = StrToInt(cells.Address.Text());
    int32_t value = StrToInt(valueText);
    if (!target)
        return;
    const uint16_t address = AddressFromNumber(addressNumber);
    // A bit cell holds 0 or 1, so any other number, 5 or -1 for instance, is stored as 1.
    if (target->BitCells() && value != 0)
        value = 1;
    target->AppendImported(HexText(address), QString::number(value));
}

}  // namespace

std::optional<ValueFormat> CsvTypeFormat(const QString& text)
{
    ValueFormat format;
    // Splitting gives at least one part even for an empty text, so parts[0] exists.
    const QStringList parts = text.split(u':');
    const std::optional<ValueType> type = TypeFromName(parts[0]);
    if (!type)
        return std::nullopt;
    format.Type = *type;
    // Only a text takes further parts: "u16:2" is refused.
    if (format.Type != ValueType::Text)
        return parts.size() == 1 ? std::optional<ValueFormat>(format) : std::nullopt;
    // "text:5" has two parts and "text:5:space" three. "text" alone is refused, as it gives no
    // number of registers.
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    bool number = false;
    format.TextRegisters = parts[1].toInt(&number);
    if (!number || format.TextRegisters < 1 || format.TextRegisters > MaxTextRegisters)
        return std::nullopt;
    if (parts.size() == 3) {
        const std::optional<TextPad> pad = PadFromName(parts[2]);
        if (!pad)
            return std::nullopt;
        format.Pad = *pad;
    }
    return format;
}

QString CsvTypeText(const ValueFormat& format)
{
    if (format.Type != ValueType::Text)
        return TypeName(format.Type);
    QString text = QStringLiteral("text:%1").arg(format.TextRegisters);
    // NUL padding is left out, since CsvTypeFormat takes a text without a third part as padded
    // that way.
    if (format.Pad == TextPad::Space)
        text += QStringLiteral(":space");
    return text;
}

void ImportCsvBytes(const QByteArray& bytes, RegisterRowTable* target)
{
    auto cells = std::make_unique<CsvLine>();
    int column = 0;
    int line = 1;
    bool headerPassed = false;
    bool typedFile = false;
    for (const char byte : bytes) {
        switch (byte) {
        case '\t':
        case ',': ++column; break;
        case '\n':
            // The first line is not imported as data. It only settles typedFile for the lines
            // after it.
            if (headerPassed)
                ImportLine(*cells, line, typedFile, target);
            else
                typedFile = TypedHeader(*cells);
            // The same cells serve the next line, so they must be emptied and the column set back
            // before its first byte.
            cells->Clear();
            column = 0;
            ++line;
            headerPassed = true;
            break;
        default: cells->Add(column, byte); break;
        }
    }
}

void ImportCsvFile(const QString& fileName, RegisterRowTable* target)
{
    const QString shown = EscapedText(QDir::toNativeSeparators(fileName));
    const RegularFileRead file = ReadRegularFile(fileName, CsvReadBufferSize);
    switch (file.Result) {
    case RegularFileRead::Outcome::Read: break;
    case RegularFileRead::Outcome::NotRegular:
        throw Exception(QStringLiteral("Cannot import %1: %2").arg(shown, file.Reason));
    case RegularFileRead::Outcome::CannotOpen:
        throw Exception(QStringLiteral("Cannot open %1: %2").arg(shown, file.Reason));
    case RegularFileRead::Outcome::TooLarge:
        throw Exception(QStringLiteral("Cannot import %1: the file is %2 bytes long; a register list "
                                       "must be smaller than %3 bytes")
                            .arg(shown, QString::number(file.Size), QString::number(CsvReadBufferSize)));
    }
    ImportCsvBytes(file.Bytes, target);
}
