#include "framework/FileReplace.h"

#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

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
    case ENOSPC:
        return QStringLiteral("no space left on the device");
    case EDQUOT:
        return QStringLiteral("the disk quota is used up");
    case EFBIG:
        return QStringLiteral("the file would be larger than the system lets this program write");
    case EIO:
        return QStringLiteral("the device reported an input/output error");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

QString ReplaceFileContents(const QString& path, const QByteArray& data)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return QStringLiteral("it is not a regular file");
    // Unbuffered, and written straight to the descriptor: the reason of a
    // write that fails is its errno, which QFileDevice loses when a write
    // is cut short (a full disk then reads "Unknown error").
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    if (const int error = WriteWhole(file.handle(), data); error != 0) {
        file.cancelWriting();
        return WriteFailureReason(error);
    }
    if (!file.commit())
        return file.errorString();
    return QString();
}
