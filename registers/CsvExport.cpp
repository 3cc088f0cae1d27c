/*
 * Turns a register list into CSV text and puts it into a file in one replacement. ExportCsvBytes
 * first looks for a row with a form, because header and number of cells are settled once for the
 * whole text, and then builds the lines. ExportCsvFile hands the finished bytes to
 * ReplaceFileContents, so a row that is refused stops the export before the file is touched.
 */
#include "registers/CsvExport.h"

#include "framework/Exception.h"
#include "framework/FileReplace.h"
#include "framework/KeyValueRows.h"
#include "framework/QuotedText.h"
#include "registers/CsvImport.h"
#include "registers/TypedValue.h"

#include <QDir>

const char* const CsvHeader = "address,value";
const char* const CsvTypedHeader = "address,value,type,order";

namespace {

ValueFormat RowFormat(const TKeyValueRows& rows, int position)
{
    // A tag that gives no form counts as the default form.
    return FormatFromLabel(rows.Tag(position)).value_or(ValueFormat{});
}

}  // namespace

QByteArray ExportCsvBytes(const TKeyValueRows& rows)
{
    bool typed = false;
    // Rows are numbered from 1. One row with a form is enough to give all lines four cells, so the
    // search stops there.
    for (int position = 1; position <= rows.RowCount() && !typed; ++position)
        typed = !RowFormat(rows, position).Plain();
    QByteArray text = QByteArray(typed ? CsvTypedHeader : CsvHeader) + "\r\n";
    for (int position = 1; position <= rows.RowCount(); ++position) {
        const QString value = rows.Cell(TKeyValueRows::ValueColumn, position);
        text += rows.Cell(TKeyValueRows::KeyColumn, position).toUtf8();
        text += ',';
        text += value.toUtf8();
        if (typed) {
            const ValueFormat format = RowFormat(rows, position);
            // The importer knows no quoting: a comma inside a text would end the cell and push
            // type and order one column on.
            if (format.Type == ValueType::Text &&
                (value.contains(u',') || value.contains(u'\t') || value.contains(u'\r') || value.contains(u'\n')))
                throw Exception(QStringLiteral("Row %1 holds the text %2, whose comma, tab or line break no CSV "
                                               "cell can carry; save the device file instead")
                                    .arg(position)
                                    .arg(QuotedText(value)));
            text += ',' + CsvTypeText(format).toLatin1() + ',' + OrderName(format.Order).toLatin1();
        }
        text += "\r\n";
    }
    return text;
}

void ExportCsvFile(const QString& fileName, const TKeyValueRows& rows)
{
    // An empty reason means that the file was replaced.
    const QString reason = ReplaceFileContents(fileName, ExportCsvBytes(rows));
    if (!reason.isEmpty())
        throw Exception(
            QStringLiteral("Cannot export to %1: %2").arg(EscapedText(QDir::toNativeSeparators(fileName)), reason));
}
