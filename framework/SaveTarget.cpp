#include "framework/SaveTarget.h"

#include "framework/QuotedText.h"
#include "framework/WritePlace.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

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

// What a path that exists and is no regular file is, in words.
QString KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a named pipe");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket");
    return QStringLiteral("it is not a regular file");
}

}  // namespace

QString SaveTargetProblem(const QString& path)
{
    if (path.isEmpty())
        return QStringLiteral("no file named");
    const QString folder = EscapedText(QDir::toNativeSeparators(QFileInfo(path).absolutePath()));
    const TWritePlace place(path);
    if (!place.Ok()) {
        if (!place.Refusal().isEmpty())
            return place.Refusal();
        if (place.Error() == ENOENT)
            return QStringLiteral("the folder %1 does not exist").arg(folder);
        return SystemReason(place.Error());  // a part of the path that is no folder, a name too long ...
    }
    if (place.Exists() && !S_ISREG(place.Existing().st_mode))
        return KindOf(place.Existing().st_mode);
    if (place.Exists() && ::faccessat(place.FolderFd(), place.Name().constData(), W_OK, AT_EACCESS) != 0)
        return SystemReason(errno);  // the save keeps a file its owner made read-only
    // The save makes its file in the folder the walk found, as this trial does.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray trial = ".varnel-save-check-" + QByteArray::number(QRandomGenerator::system()->generate(), 16);
        const int fd = ::openat(place.FolderFd(), trial.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(place.FolderFd(), trial.constData(), 0);
            return QString();
        }
        if (errno != EEXIST)
            return QStringLiteral("the folder %1 takes no new file: %2").arg(folder, SystemReason(errno));
    }
    return QStringLiteral("the folder %1 takes no new file: %2").arg(folder, SystemReason(EEXIST));
}
