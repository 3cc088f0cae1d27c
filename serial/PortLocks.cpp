#include "serial/PortLocks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace PortLocks {

namespace {

// The name QSerialPort and the UUCP tools give a path: what follows /dev/,
// with every '/' made '_'.
QString SlashedName(const QString& path)
{
    QString name = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return name;
}

struct LockFile {
    qint64 Pid = 0;   // 0: none could be read
    QString Program;  // QLockFile's second line; empty in the one-line forms
};

LockFile ReadLockFile(const QString& path)
{
    LockFile lock;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lock;
    const QList<QByteArray> lines = file.read(512).split('\n');
    bool isNumber = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&isNumber);
    if (!isNumber || pid <= 0)
        return lock;
    lock.Pid = pid;
    lock.Program = QString::fromLocal8Bit(lines.value(1).trimmed());
    return lock;
}

// Whether the process is the program the lock file names: a lock file
// outlives a killed holder, and its number may since have gone to another.
bool IsProgram(const QString& proc, const QString& command, const QString& program)
{
    if (program.isEmpty() || command == program.left(15))  // comm keeps 15 characters
        return true;
    return QFileInfo(QFileInfo(proc + QStringLiteral("/exe")).symLinkTarget()).fileName() == program;
}

// The process a lock file names, when it is alive and the program the file
// names (the one-line forms name none, so any live process counts).
std::optional<Holder> LiveHolder(const LockFile& lock)
{
    const QString proc = QStringLiteral("/proc/%1").arg(lock.Pid);
    if (lock.Pid <= 0 || !QFileInfo::exists(proc))
        return std::nullopt;
    Holder holder;
    holder.Pid = lock.Pid;
    QFile comm(proc + QStringLiteral("/comm"));
    if (comm.open(QIODevice::ReadOnly))
        holder.Command = QString::fromLocal8Bit(comm.readAll()).trimmed();
    if (!IsProgram(proc, holder.Command, lock.Program))
        return std::nullopt;
    return holder;
}

// Whether this process may unlink the file: it may write to the folder and,
// where the folder is sticky (as /run/lock is), it owns the file or the
// folder, or is root.
bool MayRemove(const QString& file)
{
#ifdef Q_OS_UNIX
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    struct stat dir {};
    struct stat own {};
    if (::stat(folder.constData(), &dir) != 0 || ::lstat(QFile::encodeName(file).constData(), &own) != 0)
        return false;
    const uid_t me = ::geteuid();
    return !(dir.st_mode & S_ISVTX) || me == 0 || own.st_uid == me || dir.st_uid == me;
#else
    return QFileInfo(QFileInfo(file).absolutePath()).isWritable();
#endif
}

}  // namespace

QStringList DefaultLockFolders()
{
    return {QStringLiteral("/run/lock"), QStringLiteral("/var/lock")};
}

QString CanonicalDevice(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    const QString trimmed = path.trimmed();
    return trimmed.isEmpty() ? trimmed : QDir::cleanPath(trimmed);
}

QStringList LockFileNames(const QString& path)
{
    QStringList names;
    const auto add = [&names](const QString& name) {
        if (!name.isEmpty() && !names.contains(name))
            names.append(name);
    };
    const QString given = QDir::cleanPath(path.trimmed());
    const QString canonical = CanonicalDevice(path);
    for (const QString& p : {canonical, given}) {
        add(QStringLiteral("LCK..") + SlashedName(p));
        add(QStringLiteral("LCK..") + QFileInfo(p).fileName());
    }
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(canonical).constData(), &st) == 0 && S_ISCHR(st.st_mode))
        add(QString::asprintf("LCK.%03u.%03u", unsigned(major(st.st_rdev)), unsigned(minor(st.st_rdev))));
#endif
    return names;
}

std::optional<Holder> FindHolder(const QString& path, const QStringList& lockFolders)
{
    QSet<qint64> seen;
    for (const QString& folder : lockFolders) {
        for (const QString& name : LockFileNames(path)) {
            const LockFile lock = ReadLockFile(QDir(folder).filePath(name));
            const qint64 pid = lock.Pid;
            // This process's own lock is another open within this program,
            // which the operator cannot close from outside.
            if (pid == 0 || seen.contains(pid) || pid == QCoreApplication::applicationPid())
                continue;
            seen.insert(pid);
            // A lock left by a process that has ended names no one.
            if (std::optional<Holder> holder = LiveHolder(lock))
                return holder;
        }
    }
    return std::nullopt;
}

std::optional<StaleLock> FindStaleLock(const QString& path, const QStringList& lockFolders)
{
    QSet<QString> seen;  // /var/lock and /run/lock are one folder on Debian
    for (const QString& folder : lockFolders) {
        for (const QString& name : LockFileNames(path)) {
            const QString file = QDir(folder).filePath(name);
            const QString real = QFileInfo(file).canonicalFilePath();
            if (real.isEmpty() || seen.contains(real))
                continue;
            seen.insert(real);
            const LockFile lock = ReadLockFile(file);
            // A file without a number is not judged; this process's own
            // lock is another open within this program.
            if (lock.Pid == 0 || lock.Pid == QCoreApplication::applicationPid() || LiveHolder(lock))
                continue;
            StaleLock stale;
            stale.File = file;
            stale.Pid = lock.Pid;
            stale.Ended = !QFileInfo::exists(QStringLiteral("/proc/%1").arg(lock.Pid));
            stale.Removable = MayRemove(file);
            return stale;
        }
    }
    return std::nullopt;
}

bool LockDescriptor(int fd)
{
#ifdef Q_OS_UNIX
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno != EWOULDBLOCK;
#else
    Q_UNUSED(fd);
    return true;
#endif
}

}  // namespace PortLocks
