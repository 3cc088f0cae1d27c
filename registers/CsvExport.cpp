#include "registers/CsvExport.h"

#include "framework/Exception.h"
#include "framework/FileReplace.h"
#include "framework/KeyValueRows.h"
#include "framework/QuotedText.h"

#include <QDir>

const char* const CsvHeader = "address,value";

QByteArray ExportCsvBytes(const TKeyValueRows& rows)
{
    QByteArray text = QByteArray(CsvHeader) + "\r\n";
    for (int position = 1; position <= rows.RowCount(); ++position) {
        text += rows.Cell(TKeyValueRows::KeyColumn, position).toUtf8();
        text += ',';
        text += rows.Cell(TKeyValueRows::ValueColumn, position).toUtf8();
        text += "\r\n";
    }
    return text;
}

void ExportCsvFile(const QString& fileName, const TKeyValueRows& rows)
{
    const QString reason = ReplaceFileContents(fileName, ExportCsvBytes(rows));
    if (!reason.isEmpty())
        throw Exception(QStringLiteral("Cannot export to %1: %2").arg(EscapedText(QDir::toNativeSeparators(fileName)), reason));
}
