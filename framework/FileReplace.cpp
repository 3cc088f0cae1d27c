#include "framework/FileReplace.h"

#include "framework/WritePlace.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

int WriteWhole(int fd, const QByteArray& data)
{
    const char* bytes = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // A write that fills the disk writes part and says nothing; the next
        // one fails and carries the reason.
        const ssize_t written = ::write(fd, bytes, size_t(std::min<qsizetype>(left, 1 << 30)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return EIO;
        bytes += written;
        left -= written;
    }
    return 0;
}

QString WriteFailureReason(int error)
{
    switch (error) {
    case ENOSPC: return QStringLiteral("no space left on the device");
    case EDQUOT: return QStringLiteral("the disk quota is used up");
    case EFBIG: return QStringLiteral("the file would be larger than the system lets this program write");
    case EIO: return QStringLiteral("the device reported an input/output error");
    default: return QString::fromLocal8Bit(std::strerror(error));
    }
}

QString ReplaceFileContents(const QString& path, const QByteArray& data)
{
    const TWritePlace place(path);
    if (!place.Ok())
        return place.Problem();
    if (place.Exists() && !S_ISREG(place.Existing().st_mode))
        return QStringLiteral("it is not a regular file");
    const int folder = place.FolderFd();
    // A file its owner made read-only stays as it is, though the folder
    // would let a new one take its name.
    if (place.Exists() && ::faccessat(folder, place.Name().constData(), W_OK, AT_EACCESS) != 0)
        return SystemReason(errno);
    // A name of its own beside the target, made here and nowhere else
    // (O_EXCL: never a file or link already there). Owner-only until written,
    // then the old file's permission bits; a new file gets the usual ones.
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = ".varnel-save-" + QByteArray::number(QRandomGenerator::system()->generate(), 16);
        fd = ::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      place.Exists() ? S_IRUSR | S_IWUSR : 0666);
        if (fd < 0 && errno != EEXIST)
            return SystemReason(errno);
    }
    if (fd < 0)
        return SystemReason(EEXIST);
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlinkat(folder, temporary.constData(), 0);
        return WriteFailureReason(error);
    };
    if (const int error = WriteWhole(fd, data); error != 0)
        return fail(error);
    if (::fsync(fd) != 0)
        return fail(errno);
    if (place.Exists() && ::fchmod(fd, place.Existing().st_mode & 0777) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.constData(), 0);
        return WriteFailureReason(error);
    }
    // rename replaces whatever holds the name now, a link planted since the
    // look above included, and never follows it.
    if (::renameat(folder, temporary.constData(), folder, place.Name().constData()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.constData(), 0);
        return SystemReason(error);
    }
    return QString();
}
