#include "registers/CsvImport.h"

#include "framework/Exception.h"
#include "framework/RegularFile.h"
#include "framework/NumericText.h"
#include "framework/QuotedText.h"
#include "registers/RegisterRows.h"

#include <QDir>
#include <cstring>

namespace {

// A cell buffer: at most CsvCellCapacity bytes and a terminating zero. The
// text is the bytes up to the first zero, so a zero byte in the file (a
// two-byte encoding) ends the cell.
struct CsvCell {
    char Bytes[CsvCellCapacity + 1] = {};
    int Length = 0;

    QString Text() const { return QString::fromLatin1(Bytes, qstrnlen(Bytes, sizeof Bytes)); }
    void Clear()
    {
        std::memset(Bytes, 0, sizeof Bytes);
        Length = 0;
    }
};

void ImportLine(const CsvCell& addressCell, const CsvCell& valueCell, RegisterRowTable* target)
{
    QString valueText = valueCell.Text();
    const qsizetype cr = valueText.indexOf(u'\r');
    if (cr >= 0)
        valueText.truncate(cr);

    const int32_t addressNumber = StrToInt(addressCell.Text());
    int32_t value = StrToInt(valueText);
    if (!target)
        return;
    const uint16_t address = AddressFromNumber(addressNumber);
    if (target->BitCells() && value != 0)
        value = 1;
    target->AppendImported(HexText(address), QString::number(value));
}

}  // namespace

void ImportCsvBytes(const QByteArray& bytes, RegisterRowTable* target)
{
    CsvCell cells[2];
    int column = 0;
    bool headerPassed = false;
    for (const char byte : bytes) {
        switch (byte) {
        case '\t':
        case ',':
            ++column;
            break;
        case '\n':
            if (headerPassed)
                ImportLine(cells[0], cells[1], target);
            cells[0].Clear();
            cells[1].Clear();
            column = 0;
            headerPassed = true;
            break;
        default:
            if (column <= 1 && cells[column].Length < CsvCellCapacity)
                cells[column].Bytes[cells[column].Length++] = byte;
            break;
        }
    }
}

void ImportCsvFile(const QString& fileName, RegisterRowTable* target)
{
    const QString shown = EscapedText(QDir::toNativeSeparators(fileName));
    const RegularFileRead file = ReadRegularFile(fileName, CsvReadBufferSize);
    switch (file.Result) {
    case RegularFileRead::Outcome::Read:
        break;
    case RegularFileRead::Outcome::NotRegular:
        throw Exception(QStringLiteral("Cannot import %1: %2").arg(shown, file.Reason));
    case RegularFileRead::Outcome::CannotOpen:
        throw Exception(QStringLiteral("Cannot open %1: %2").arg(shown, file.Reason));
    case RegularFileRead::Outcome::TooLarge:
        throw Exception(QStringLiteral("Cannot import %1: the file is %2 bytes long; a register list "
                                       "must be smaller than %3 bytes")
                            .arg(shown)
                            .arg(file.Size)
                            .arg(CsvReadBufferSize));
    }
    ImportCsvBytes(file.Bytes, target);
}
