#pragma once
// Saving a list: its rows, all of them in list order, with their texts as
// shown, in the import's format: a header line, then "address,value" per
// line, lines ended by CR LF. A file written from a list that is larger than
// the import takes (CsvReadBufferSize) is still written whole; it must be
// split before it can be imported again.
//
// A list with a row whose tag gives a form (RegisterRows.h) is written with
// the header CsvTypedHeader and every row's type and order after its value
// (a plain row as u16,ABCD); a text value holding a comma, a tab or a line
// break cannot be a cell, and is refused with an Exception naming the row.

#include <QByteArray>
#include <QString>

class TKeyValueRows;

extern const char* const CsvHeader;       // "address,value"
extern const char* const CsvTypedHeader;  // "address,value,type,order"

QByteArray ExportCsvBytes(const TKeyValueRows& rows);

// Replaces the file whole once the new text is complete; an existing file is
// left as it was when that fails. Raises an Exception naming the file and the
// reason when it cannot be written.
void ExportCsvFile(const QString& fileName, const TKeyValueRows& rows);
