#include "framework/WritePlace.h"

#include "framework/QuotedText.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The kernel's own walk gives up with ELOOP after 40 links.
constexpr int MostLinksFollowed = 40;

void PushNames(std::deque<QByteArray>& pending, const QByteArray& path)
{
    const QList<QByteArray> names = path.split('/');
    for (auto name = names.crbegin(); name != names.crend(); ++name) {
        if (!name->isEmpty())
            pending.push_front(*name);
    }
}

// The folder's path after one more name; the path holds no link, so ".."
// takes the last name off.
void Join(QByteArray& text, const QByteArray& name)
{
    if (name == ".")
        return;
    if (name == "..") {
        const qsizetype slash = text.lastIndexOf('/');
        text.truncate(slash <= 0 ? 1 : slash);
        return;
    }
    if (!text.endsWith('/'))
        text += '/';
    text += name;
}

QByteArray Joined(QByteArray text, const QByteArray& name)
{
    Join(text, name);
    return text;
}

// Someone but the running user and root may add, remove or replace names in
// the folder: it is another user's, or group or others may write it without
// the sticky bit (which lets only a name's owner remove it).
bool OthersMayChange(const struct stat& folder)
{
    const uid_t self = ::geteuid();
    if (folder.st_uid != self && folder.st_uid != 0)
        return true;
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

// Why the link may not be followed; empty when it may.
QString PlantedLinkReason(int folderFd, const struct stat& link, const QString& shown)
{
    const uid_t self = ::geteuid();
    if (link.st_uid != self && link.st_uid != 0)
        return QStringLiteral("%1 is a symbolic link of another user (uid %2); nothing is written through it")
            .arg(shown, QString::number(link.st_uid));
    struct stat folder {};
    if (::fstat(folderFd, &folder) != 0 || OthersMayChange(folder))
        return QStringLiteral("%1 is a symbolic link in a folder that other users may change; nothing is written "
                              "through it")
            .arg(shown);
    return QString();
}

}  // namespace

TWritePlace::TWritePlace(const QString& path)
{
    Walk(QFile::encodeName(path));
}

void TWritePlace::Walk(const QByteArray& native)
{
    if (native.isEmpty()) {
        Errno = ENOENT;
        return;
    }
    int folder = -1;
    QByteArray text;
    const auto startAt = [&](bool root) {
        if (folder >= 0)
            ::close(folder);
        folder = ::open(root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        text = root ? QByteArray("/") : QFile::encodeName(QDir::currentPath());
        return folder >= 0;
    };
    const auto fail = [&](int error) {
        Errno = error;
        if (folder >= 0)
            ::close(folder);
    };
    if (!startAt(native.startsWith('/')))
        return fail(errno);
    std::deque<QByteArray> pending;
    PushNames(pending, native);
    if (pending.empty())
        pending.push_back(".");  // "/": the folder itself

    int followed = 0;
    while (!pending.empty()) {
        const QByteArray name = pending.front();
        pending.pop_front();
        const bool last = pending.empty();
        struct stat found {};
        if (::fstatat(folder, name.constData(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                Folder = folder;
                LastName = name;
                FolderText = text;
                return;
            }
            return fail(errno);
        }
        if (S_ISLNK(found.st_mode)) {
            const QString shown = EscapedText(QFile::decodeName(Joined(text, name)));
            Refused = PlantedLinkReason(folder, found, shown);
            if (!Refused.isEmpty())
                return fail(0);
            if (++followed > MostLinksFollowed)
                return fail(ELOOP);
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(folder, name.constData(), target, sizeof target);
            if (length < 0)
                return fail(errno);
            if (size_t(length) >= sizeof target)
                return fail(ENAMETOOLONG);
            const QByteArray pointed(target, qsizetype(length));
            PushNames(pending, pointed);
            if (pointed.startsWith('/') && !startAt(true))
                return fail(errno);
            if (pending.empty())
                pending.push_back(".");
            continue;
        }
        if (last) {
            Folder = folder;
            LastName = name;
            FolderText = text;
            Found = true;
            Target = found;
            return;
        }
        if (!S_ISDIR(found.st_mode))
            return fail(ENOTDIR);
        // Not following a link: a link put here since the look above is
        // opened as itself, seen below, and looked at again.
        const int next = ::openat(folder, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return fail(errno);
        struct stat opened {};
        if (::fstat(next, &opened) != 0 || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino ||
            !S_ISDIR(opened.st_mode)) {
            ::close(next);
            if (++followed > MostLinksFollowed)
                return fail(ELOOP);
            pending.push_front(name);
            continue;
        }
        ::close(folder);
        folder = next;
        Join(text, name);
    }
}

TWritePlace::~TWritePlace()
{
    if (Folder >= 0)
        ::close(Folder);
}

QString TWritePlace::Problem() const
{
    if (!Refused.isEmpty())
        return Refused;
    return QString::fromLocal8Bit(std::strerror(Errno));
}
