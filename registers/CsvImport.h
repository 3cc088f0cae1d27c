#pragma once
// CSV register lists: a header line, then one address and one value per line,
// cells separated by comma or tab, lines ended by LF (CR LF allowed). Cells
// keep at most 19 bytes; a cell's text ends at its first zero byte; a last
// line without its LF is not imported. The first bad line stops the import
// with its error; the rows before it stay.
//
// When the header's third cell is "type" ("address,value,type,order"), the
// third and fourth cells of a line give the row's form (TypedValue.h): its type
// (u16, i16, u32, i32, f32, u64, i64, f64, or text:N for a text of N
// registers padded with NUL, text:N:space padded with spaces) and its word
// order (ABCD, CDAB, BADC, DCBA; ABCD when left empty). A line whose type
// cell is empty or missing is a plain 16-bit row, read exactly as a
// two-column line. With a type, the value cell keeps up to
// CsvTypedValueCapacity bytes of UTF-8 (a text keeps its spaces), and a
// type, order or value that is refused stops the import with a message
// naming the line (the header is line 1). A list of bits takes no type but
// u16. Cells after the fourth are ignored, and so are all cells after the
// second in a file whose header does not name a type.

#include "registers/TypedValue.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

class RegisterRowTable;

constexpr qint64 CsvReadBufferSize = 65535;  // files of this size or more are refused
constexpr int CsvCellCapacity = 19;
constexpr int CsvTypedValueCapacity = 1024;

// A type cell as the form it gives ("f32", "text:5", "text:5:space"), order
// ABCD; nullopt for anything else. CsvTypeText writes it.
std::optional<ValueFormat> CsvTypeFormat(const QString& text);
QString CsvTypeText(const ValueFormat& format);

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
