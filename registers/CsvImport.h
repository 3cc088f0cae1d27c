#pragma once
// CSV register lists: a header line, then one address and one value per line,
// cells separated by comma or tab, lines ended by LF (CR LF allowed). Cells
// keep at most 19 bytes; a cell's text ends at its first zero byte; a last
// line without its LF is not imported. The first bad line stops the import
// with its error; the rows before it stay.

#include <QByteArray>
#include <QString>
#include <cstdint>

class RegisterRowTable;

constexpr qint64 CsvReadBufferSize = 65535;  // files of this size or more are refused
constexpr int CsvCellCapacity = 19;

// Walks the bytes of a whole file and imports every complete data line into
// target. A null target converts the lines but stores nothing.
void ImportCsvBytes(const QByteArray& bytes, RegisterRowTable* target);

// Opens the file for reading only (other readers may share it), refuses
// anything that is not a regular file (a pipe, a device, a socket, a folder)
// and a file of CsvReadBufferSize bytes or more, reads it in one read and
// imports it. A file that cannot be opened, is no regular file or is too large
// raises an Exception naming the file (its control characters escaped) and
// the reason; nothing is imported. A cell that is no number is named in the
// message as NumericText names it, its control characters escaped.
void ImportCsvFile(const QString& fileName, RegisterRowTable* target);
