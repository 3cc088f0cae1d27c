#include "registers/CsvImport.h"

#include "framework/Exception.h"
#include "registers/NumericText.h"
#include "registers/RegisterRows.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString NotRegularFileMessage(const QString& shown, mode_t mode)
{
    QString kind;
    if (S_ISDIR(mode))
        kind = QStringLiteral(" but a folder");
    else if (S_ISFIFO(mode))
        kind = QStringLiteral(" but a named pipe");
    else if (S_ISCHR(mode) || S_ISBLK(mode))
        kind = QStringLiteral(" but a device");
    else if (S_ISSOCK(mode))
        kind = QStringLiteral(" but a socket");
    return QStringLiteral("Cannot import %1: it is not a regular file%2").arg(shown, kind);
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
    const QString shown = QDir::toNativeSeparators(fileName);
    const QByteArray native = QFile::encodeName(fileName);
    // Only a regular file has an end: opening a named pipe would wait for a
    // writer, and a device or a pipe would never finish the read, with the
    // window frozen meanwhile. The path is looked at before it is opened, and
    // the opened file again (without waiting, in case the path changed in
    // between).
    struct stat info {};
    if (::stat(native.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        throw Exception(NotRegularFileMessage(shown, info.st_mode));
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw Exception(QStringLiteral("Cannot open %1: %2").arg(shown, QString::fromLocal8Bit(std::strerror(errno))));
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw Exception(NotRegularFileMessage(shown, info.st_mode));
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw Exception(QStringLiteral("Cannot open %1: %2").arg(shown, file.errorString()));
    }
    if (file.size() >= CsvReadBufferSize)
        throw Exception(QStringLiteral("Cannot import %1: the file is %2 bytes long; a register list "
                                       "must be smaller than %3 bytes")
                            .arg(shown)
                            .arg(file.size())
                            .arg(CsvReadBufferSize));
    const QByteArray bytes = file.read(CsvReadBufferSize);
    ImportCsvBytes(bytes, target);
}
