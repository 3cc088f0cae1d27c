#pragma once
// PortLocks: one serial device under any of its names, and who holds it.
//
// A USB adapter is reached as /dev/ttyUSB0 and as its /dev/serial/by-id/ link;
// both lead to one device, so the port is opened and locked by the path the
// links resolve to. Programs that hold a port leave a lock file named after
// it in the lock folder (/run/lock, which /var/lock points to on Debian):
//   LCK..ttyUSB0      the UUCP form, and QSerialPort's ("LCK..pts_3" for
//                     /dev/pts/3: the path below /dev with '/' made '_')
//   LCK.188.000       lockdev's form, by the device's major and minor numbers
// The file starts with the holder's process id, as ten padded digits
// (UUCP, lockdev) or on a line of its own (QLockFile).

#include <QString>
#include <QStringList>

#include <optional>

namespace PortLocks {

// The folders searched for lock files when nothing else is set.
QStringList DefaultLockFolders();

// The path a device is reached by once every symlink is followed; the
// cleaned path itself when nothing is there.
QString CanonicalDevice(const QString& path);

// The lock file names that may stand for the device at `path` (and at the
// path it resolves to), without folders.
QStringList LockFileNames(const QString& path);

struct Holder {
    qint64 Pid = 0;
    QString Command;  // /proc/<pid>/comm; empty when it cannot be read
};

// The live process, other than this one, that a lock file of the device names.
std::optional<Holder> FindHolder(const QString& path, const QStringList& lockFolders);

// A lock file of the device that no one holds any more: the process it names
// has ended, or its number now belongs to another program. QLockFile (and so
// QSerialPort) removes such a file itself where it may; where it may not (a
// file of another user in the sticky lock folder) the file keeps the port
// from opening although nothing holds it.
struct StaleLock {
    QString File;            // the lock file's path
    qint64 Pid = 0;          // the process it names
    bool Ended = true;       // false: the number is another program's now
    bool Removable = false;  // this process may delete it
};
std::optional<StaleLock> FindStaleLock(const QString& path, const QStringList& lockFolders);

// Takes the device's advisory lock (flock, exclusive, without waiting) on an
// open descriptor. False only when another open of the device holds it; a
// device that cannot be locked at all is not refused for that.
bool LockDescriptor(int fd);

}  // namespace PortLocks
