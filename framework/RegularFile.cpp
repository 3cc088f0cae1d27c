/*
 * Checks a path with stat, opens it, checks the descriptor with fstat, then reads through a QFile
 * that takes the descriptor over. Each way out returns a RegularFileRead whose outcome tells how
 * far it got.
 */
#include "framework/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

RegularFileRead NotRegular(mode_t mode)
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
    RegularFileRead read;
    read.Result = RegularFileRead::Outcome::NotRegular;
    read.Reason = QStringLiteral("it is not a regular file") + kind;
    return read;
}

RegularFileRead CannotOpen(const QString& reason)
{
    RegularFileRead read;
    read.Result = RegularFileRead::Outcome::CannotOpen;
    read.Reason = reason;
    return read;
}

}  // namespace

RegularFileRead ReadRegularFile(const QString& path, qint64 limit)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // A failing stat is not reported here: open is still tried, and its errno gives the reason if
    // it fails too.
    if (::stat(native.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return NotRegular(info.st_mode);
    // O_NONBLOCK keeps a pipe put in place after the stat from blocking the open; O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return CannotOpen(QString::fromLocal8Bit(std::strerror(errno)));
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return NotRegular(info.st_mode);
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return CannotOpen(file.errorString());
    }
    RegularFileRead read;
    read.Size = file.size();
    // With a limit of 100, a file of 99 bytes is read and one of 100 refused. The read below is
    // still bounded by limit if the file grows after this check.
    if (read.Size >= limit) {
        read.Result = RegularFileRead::Outcome::TooLarge;
        return read;
    }
    read.Bytes = file.read(limit);
    read.Result = RegularFileRead::Outcome::Read;
    return read;
}
