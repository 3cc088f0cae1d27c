/*
 * Goes from cheap checks to a real trial and returns the first problem found: an empty path, what
 * stands at the path, its folder, then a temporary file created in that folder. An empty result
 * means that all these steps passed. An existing target is looked at but neither opened nor
 * changed.
 */
#include "framework/SaveTarget.h"

#include "framework/QuotedText.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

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
    const QByteArray local = QFile::encodeName(path);
    struct stat target = {};
    // ENOENT is let through, since either the file or its folder may be missing; the stat of the
    // folder below tells which.
    if (::stat(local.constData(), &target) == 0) {
        if (!S_ISREG(target.st_mode))
            return KindOf(target.st_mode);
    } else if (errno != ENOENT) {
        return SystemReason(errno);  // a part of the path that is no folder, a name too long ...
    }
    // Made absolute, so a bare name such as out.csv is checked against the current directory.
    const QString folder = QFileInfo(path).absolutePath();
    struct stat folderStat = {};
    if (::stat(QFile::encodeName(folder).constData(), &folderStat) != 0) {
        if (errno == ENOENT)
            return QStringLiteral("the folder %1 does not exist").arg(EscapedText(QDir::toNativeSeparators(folder)));
        return QStringLiteral("the folder %1: %2").arg(EscapedText(QDir::toNativeSeparators(folder)), SystemReason(errno));
    }
    if (!S_ISDIR(folderStat.st_mode))
        return QStringLiteral("%1 is not a folder").arg(EscapedText(QDir::toNativeSeparators(folder)));
    // QTemporaryFile replaces the X's to make a name not yet in use, so the trial overwrites no
    // existing file.
    QTemporaryFile trial(folder + QStringLiteral("/.varnel-save-check-XXXXXX"));
    if (!trial.open())
        return QStringLiteral("the folder %1 takes no new file: %2")
            .arg(EscapedText(QDir::toNativeSeparators(folder)), trial.errorString());
    return QString();  // the trial file goes with `trial`
}
