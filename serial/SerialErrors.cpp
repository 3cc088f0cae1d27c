#include "serial/SerialErrors.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// The name the system has for a group or a user, or the number where it has
// none. The reentrant lookups: this runs on the port's thread.
template <typename Entry, typename Id>
QString NameOf(Id id, int (*lookup)(Id, Entry*, char*, size_t, Entry**), char* Entry::*name)
{
    Entry entry{};
    Entry* found = nullptr;
    char buffer[4096];
    if (lookup(id, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->*name);
    return QString::number(id);
}

QString GroupName(gid_t gid)
{
    return NameOf<group, gid_t>(gid, ::getgrgid_r, &group::gr_name);
}

QString UserName(uid_t uid)
{
    return NameOf<passwd, uid_t>(uid, ::getpwuid_r, &passwd::pw_name);
}
#endif

}  // namespace

QString PortLabel(const QString& portName, const QString& device)
{
    return device == portName ? device : QStringLiteral("%1 (%2)").arg(portName, device);
}

QString MissingDeviceReason()
{
    return QStringLiteral("the device does not exist; plug it in or pick another port "
                          "(USB adapters are listed by name in /dev/serial/by-id/)");
}

QString PermissionReason(const QString& device)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(device).constData(), &st) == 0) {
        const QString group = GroupName(st.st_gid);
        // Joining the group helps only where the group may read and write.
        if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
            return QStringLiteral("permission denied; add your user to the device's group '%1' "
                                  "with 'sudo usermod -aG %1 $USER' and log in again")
                .arg(group);
        return QStringLiteral("permission denied; only its owner '%1' may use the device (mode %2): "
                              "a udev rule must give it a group that may read and write it")
            .arg(UserName(st.st_uid), QString::number(st.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0')));
    }
#endif
    Q_UNUSED(device);
    return QStringLiteral("permission denied");
}

QString BusyReason(const QString& device, const QStringList& lockFolders)
{
    const std::optional<PortLocks::Holder> holder = PortLocks::FindHolder(device, lockFolders);
    if (!holder)
        return QStringLiteral("the port is in use by another program; close that program or pick another port");
    const QString who = holder->Command.isEmpty()
                            ? QStringLiteral("process %1").arg(holder->Pid)
                            : QStringLiteral("%1, process %2").arg(holder->Command, QString::number(holder->Pid));
    return QStringLiteral("the port is in use by another program (%1); close that program or pick another port").arg(who);
}

QString StaleLockReason(const PortLocks::StaleLock& lock)
{
    const QString holder = lock.Ended ? QStringLiteral("process %1, which has ended").arg(lock.Pid)
                                      : QStringLiteral("process %1, a number another program has now").arg(lock.Pid);
    return QStringLiteral("a lock file left by %1, is in the way: %2; remove it with '%3rm %2'")
        .arg(holder, lock.File, lock.Removable ? QString() : QStringLiteral("sudo "));
}

QString OpenFailureReason(QSerialPort::SerialPortError error, const QString& device, const QString& qtText,
                          const QStringList& lockFolders)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError: return MissingDeviceReason();
    case QSerialPort::PermissionError:
        // Qt reports a device it may not open and one that someone else holds
        // (a lock file, an exclusive open) alike; tell them apart here. A lock
        // file whose holder is gone stops Qt only where it may not remove it
        // (another user's, in the sticky lock folder); the flock on the device
        // is the guard that counts, so the operator is told which file to
        // remove rather than that the port is in use.
        if (!QFileInfo::exists(device))
            return MissingDeviceReason();
#ifdef Q_OS_UNIX
        if (::access(QFile::encodeName(device).constData(), R_OK | W_OK) != 0 && errno == EACCES)
            return PermissionReason(device);
#endif
        if (!PortLocks::FindHolder(device, lockFolders)) {
            if (const std::optional<PortLocks::StaleLock> stale = PortLocks::FindStaleLock(device, lockFolders))
                return StaleLockReason(*stale);
        }
        return BusyReason(device, lockFolders);
    case QSerialPort::OpenError: return QStringLiteral("the port is already open");
    case QSerialPort::UnsupportedOperationError:
        return QStringLiteral("the device does not accept these settings (%1)").arg(qtText);
    default: break;
    }
    if (!QFileInfo::exists(device))
        return MissingDeviceReason();
    return QStringLiteral("the device could not be opened (%1)").arg(qtText);
}

QString XonXoffFailureReason(const QString& systemText)
{
    return QStringLiteral("the device does not accept XON/XOFF flow control (%1)").arg(systemText);
}

QString OpenFailureMessage(const QString& label, const QString& reason)
{
    return QStringLiteral("Cannot open %1: %2.").arg(label, reason);
}

QString CloseFailureMessage(const QString& label, const QString& reason)
{
    return QStringLiteral("Cannot close %1: %2.").arg(label, reason);
}

QString ConnectionLostMessage(const QString& label, const QString& detail)
{
    QString message = QStringLiteral("%1 was closed: the device stopped working or was removed").arg(label);
    if (!detail.isEmpty())
        message += QStringLiteral(" (%1)").arg(detail);
    message += QLatin1Char('.');
    return message;
}
