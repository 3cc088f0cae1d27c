// Who may have a port: one device under several names opens once, a port
// another program holds is refused with that program's name where its lock
// file gives one, a device the user may not open names the group that may,
// and a lock file whose holder is gone names itself and how to remove it.
// All on pseudo-terminals; the lock folder is the test's own except where
// QSerialPort's own lock files are the point.
#include "framework/Exception.h"
#include "framework/IniFile.h"
#include "serial/PortLocks.h"
#include "serial/SerialErrors.h"
#include "serial/SerialWorker.h"
#include "serial/TSeryCommDevice.h"
#include "support/PtyPair.h"
#include "support/QtPrinters.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString InUse = QStringLiteral("the port is in use by another program");
const QString WhatToDo = QStringLiteral("close that program or pick another port");

// The message the device's open fails with, or "opened".
QString OpenMessage(TSeryCommDevice& device)
{
    try {
        device.SetActive(true);
    } catch (const ESerialError& e) {
        return e.Message;
    }
    return QStringLiteral("opened");
}

// Another program holding a device: a child process that opens it, takes
// its flock as serial programs do, and goes by the name `command` until the
// test ends. It writes no lock file of its own.
class HolderProcess {
public:
    HolderProcess(const QString& device, const char* command)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        const QByteArray path = QFile::encodeName(device);
        Pid = ::fork();
        if (Pid == 0) {
            // Only system calls from here: the parent has other threads.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
                ::_exit(1);
            ::prctl(PR_SET_NAME, command, 0, 0, 0);
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        Release = release[1];
        pollfd p{ready[0], POLLIN, 0};
        char byte = 0;
        const bool up = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!up)
            ADD_FAILURE() << "the holder did not take the device";
    }
    ~HolderProcess()
    {
        if (Release >= 0)
            ::close(Release);
        if (Pid > 0) {
            int status = 0;
            ::waitpid(Pid, &status, 0);
        }
    }
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    pid_t Pid = -1;

private:
    int Release = -1;
};

// A process id that no process has any more.
pid_t EndedPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

class PortAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Folder.isValid());
        ASSERT_TRUE(QDir(Folder.path()).mkdir(QStringLiteral("lock")));
    }

    QString Ini() const { return Folder.filePath(QStringLiteral("modbus_cfg.ini")); }
    QString LockFolder() const { return Folder.filePath(QStringLiteral("lock")); }
    QString Link(const QString& name, const QString& target)
    {
        const QString path = Folder.filePath(name);
        EXPECT_TRUE(QFile::link(target, path));
        return path;
    }
    // A port object on COMn mapped to `device`, its holders looked for in
    // the test's lock folder.
    void Setup(TSeryCommDevice& device, int n, const QString& path)
    {
        TIniFile(Ini()).WriteString("Ports", QStringLiteral("COM%1").arg(n), path);
        device.SetPortMapFile(Ini());
        device.SetPortNo(n);
        SerialPortSources sources = SerialPortSources::System();
        sources.LockFolders = {LockFolder()};
        device.SetPortSources(sources);
    }
    // An empty lock folder, with one lock file in it when a name is given.
    void ResetLockFolder(const QString& name, const QByteArray& content)
    {
        QDir(LockFolder()).removeRecursively();
        ASSERT_TRUE(QDir(Folder.path()).mkdir(QStringLiteral("lock")));
        if (!name.isEmpty())
            WriteLock(name, content);
    }
    void WriteLock(const QString& name, const QByteArray& content)
    {
        QFile file(QDir(LockFolder()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QTemporaryDir Folder;
    PtyPair Pty;
};

}  // namespace

// The pty and symlinks to it are one device: whichever name opens it first,
// the other is refused until it lets go.
TEST_F(PortAccess, OneDeviceUnderTwoNamesOpensOnce)
{
    const QString path = Pty.SlavePath();
    const QString link = Link("usb-FTDI_FT232R_A1-if00-port0", path);
    const QString second = Link("alias", path);
    const struct {
        const char* what;
        QString first;
        QString other;
    } cases[] = {
        {"path, then link", path, link},
        {"link, then path", link, path},
        {"link, then another link", link, second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSeryCommDevice one;
        TSeryCommDevice two;
        Setup(one, 1, c.first);
        Setup(two, 2, c.other);
        ASSERT_EQ(OpenMessage(one), QStringLiteral("opened"));
        EXPECT_EQ(OpenMessage(two), QStringLiteral("Cannot open COM2 (%1): %2; %3.").arg(c.other, InUse, WhatToDo));
        EXPECT_FALSE(two.Active());
        EXPECT_TRUE(one.Active());

        one.SetActive(false);
        EXPECT_EQ(OpenMessage(two), QStringLiteral("opened")) << "free again once the first let go";
    }
}

// A program that only takes the device's flock (as other serial programs
// do, writing no lock file Qt would look at) keeps the port from opening by
// any name; when it is gone the port opens.
TEST_F(PortAccess, TheDevicesFlockIsHonouredWhateverTheName)
{
    const QString link = Link("usb-FTDI_FT232R_A1-if00-port0", Pty.SlavePath());
    for (const QString& name : {Pty.SlavePath(), link}) {
        SCOPED_TRACE(name.toStdString());
        TSeryCommDevice device;
        Setup(device, 3, name);
        {
            HolderProcess holder(Pty.SlavePath(), "plc-poller");
            EXPECT_EQ(OpenMessage(device), QStringLiteral("Cannot open COM3 (%1): %2; %3.").arg(name, InUse, WhatToDo));
        }
        EXPECT_EQ(OpenMessage(device), QStringLiteral("opened"));
    }
}

// The holder is named from a lock file of any of the usual forms, for the
// device's own name or the name it was opened by; a lock file of an ended
// process, of a process number now another program's, or of another device
// names no one.
TEST_F(PortAccess, ABusyPortNamesTheProgramItsLockFileNames)
{
    const QString path = Pty.SlavePath();
    const QString link = Link("usb-FTDI_FT232R_A1-if00-port0", path);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    const QString slashed = path.mid(5).replace('/', '_');  // "pts_3"
    const QString linkSlashed = QString(link).replace('/', '_');
    const QString lockdev = QString::asprintf("LCK.%03u.%03u", major(st.st_rdev), minor(st.st_rdev));

    // The program's name holds %2, and the message shows it as it is.
    HolderProcess holder(path, "plc%2poller");
    const QByteArray pid = QByteArray::number(holder.Pid);
    const QByteArray uucp = pid.rightJustified(10, ' ') + '\n';
    const QString named =
        QStringLiteral("%1 (%2, process %3)").arg(InUse, QStringLiteral("plc%2poller"), QString::number(holder.Pid));
    const QByteArray ended = QByteArray::number(EndedPid()).rightJustified(10, ' ') + '\n';

    const struct {
        const char* what;
        QString opened;    // the name the port is opened by
        QString lockFile;  // empty: none
        QByteArray content;
        QString reason;
    } cases[] = {
        {"QLockFile form", path, "LCK.." + slashed, pid + "\nplc%2poller\nhost\n", named},
        {"UUCP form", path, "LCK.." + slashed, uucp, named},
        {"lockdev form", path, lockdev, uucp, named},
        {"by the file name alone", path, "LCK.." + QFileInfo(path).fileName(), uucp, named},
        {"by the link it was opened by", link, "LCK.." + linkSlashed, uucp, named},
        {"opened by the link, locked by the device", link, "LCK.." + slashed, uucp, named},
        {"no lock file", path, QString(), QByteArray(), InUse},
        {"an ended process", path, "LCK.." + slashed, ended, InUse},
        {"a number since given to another program", path, "LCK.." + slashed, pid + "\nmbpoll\nhost\n", InUse},
        {"another device's", path, "LCK..pts_99999", uucp, InUse},
        {"no number in it", path, "LCK.." + slashed, "plc%2poller\n", InUse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(ResetLockFolder(c.lockFile, c.content));
        TSeryCommDevice device;
        Setup(device, 5, c.opened);
        EXPECT_EQ(OpenMessage(device),
                  QStringLiteral("Cannot open COM5 (%1): %2; %3.").arg(c.opened, c.reason, WhatToDo));
    }
}

// A device of group G with mode 0660 is open to G's members: the message
// names G, read from the device (through a link too), and the command that
// joins it. Mode 0600 shuts out every group, and the message says that
// instead. Run as nobody, in a child: root opens anything.
TEST_F(PortAccess, APermissionFailureNamesTheDevicesGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the device to another owner and group; CI runs it";
    // The link lives in a folder nobody may read but not write, so that
    // RunUnprivileged hands over only an empty folder of its own.
    QTemporaryDir links;
    ASSERT_TRUE(links.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(links.path()).constData(), 0755), 0);
    const QString link = links.filePath(QStringLiteral("usb-FTDI_FT232R_A1-if00-port0"));
    ASSERT_TRUE(QFile::link(Pty.SlavePath(), link));
    const QString join = QStringLiteral("permission denied; add your user to the device's group '%1' with "
                                        "'sudo usermod -aG %1 $USER' and log in again");
    const struct {
        const char* group;
        mode_t mode;
        QString opened;
        QString reason;
    } cases[] = {
        {"dialout", 0660, Pty.SlavePath(), join.arg("dialout")},
        {"uucp", 0660, Pty.SlavePath(), join.arg("uucp")},
        {"plugdev", 0660, link, join.arg("plugdev")},
        {"dialout", 0600, Pty.SlavePath(),
         "permission denied; only its owner 'root' may use the device (mode 0600): a udev rule must give it a "
         "group that may read and write it"},
    };
    const QByteArray device = QFile::encodeName(Pty.SlavePath());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        SCOPED_TRACE(c.opened.toStdString());
        const group* g = ::getgrnam(c.group);
        ASSERT_NE(g, nullptr) << "Debian has the group " << c.group;
        ASSERT_EQ(::chown(device.constData(), 0, g->gr_gid), 0);
        ASSERT_EQ(::chmod(device.constData(), c.mode), 0);
        QTemporaryDir own;
        ASSERT_TRUE(own.isValid());
        RunUnprivileged(own.path(), [&] {
            // The port's own side of an open, on this thread: the child has
            // none of the parent's other threads.
            SerialChannel channel(4096);
            SerialWorker worker(channel);
            LineSettings settings;
            settings.Device = c.opened;
            settings.Label = PortLabel("COM6", c.opened);
            settings.LockFolders = {own.path()};
            const QString reason = worker.Open(settings);
            EXPECT_EQ(OpenFailureMessage(settings.Label, reason),
                      QStringLiteral("Cannot open COM6 (%1): %2.").arg(c.opened, c.reason));
            EXPECT_FALSE(channel.Active);
        });
    }
}

// ---- lock files whose holder is gone ----

// The finder judges a lock file as FindHolder does: one of an ended process,
// or of a number now another program's, is stale; one of a live holder or of
// this process is not. Files of another device or without a number are not
// looked at.
TEST_F(PortAccess, FindStaleLockJudgesTheProcessTheFileNames)
{
    const QString path = Pty.SlavePath();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    const QString qtName = "LCK.." + path.mid(5).replace('/', '_');  // "LCK..pts_3"
    const QString lockdev = QString::asprintf("LCK.%03u.%03u", major(st.st_rdev), minor(st.st_rdev));
    const qint64 ended = EndedPid();
    const QByteArray endedText = QByteArray::number(ended);
    // The test's parent outlives the test; no program of this name runs it.
    const QByteArray parent = QByteArray::number(qint64(::getppid()));
    const QByteArray self = QByteArray::number(qint64(::getpid()));

    const struct {
        const char* what;
        QString lockFile;
        QByteArray content;
        qint64 pid;  // 0: none is stale
        bool ended;
    } cases[] = {
        {"QLockFile form, ended", qtName, endedText + "\nvarnel\nhost\n", ended, true},
        {"UUCP form, ended", qtName, endedText.rightJustified(10, ' ') + '\n', ended, true},
        {"lockdev form, ended", lockdev, endedText.rightJustified(10, ' ') + '\n', ended, true},
        {"a number since given to another program", qtName, parent + "\nno-such-program\nhost\n", ::getppid(), false},
        {"a live holder", qtName, parent.rightJustified(10, ' ') + '\n', 0, false},
        {"this process's own", qtName, self + "\nserial_tests\nhost\n", 0, false},
        {"no number in it", qtName, "varnel\n", 0, false},
        {"another device's", "LCK..pts_99999", endedText + '\n', 0, false},
        {"no lock file", QString(), QByteArray(), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(ResetLockFolder(c.lockFile, c.content));
        const std::optional<PortLocks::StaleLock> stale = PortLocks::FindStaleLock(path, {LockFolder()});
        if (c.pid == 0) {
            EXPECT_FALSE(stale) << stale->File.toStdString();
            continue;
        }
        ASSERT_TRUE(stale);
        EXPECT_EQ(stale->File, QDir(LockFolder()).filePath(c.lockFile));
        EXPECT_EQ(stale->Pid, c.pid);
        EXPECT_EQ(stale->Ended, c.ended);
        EXPECT_TRUE(stale->Removable) << "the test's own folder";
    }
}

// In a sticky folder (as /run/lock is) a user may delete only his own files:
// a stale lock file of root's is not removable for nobody, nobody's own is.
// Each in a sticky folder of root's, as the system's lock folder is.
TEST_F(PortAccess, InAStickyFolderOnlyOnesOwnStaleLockIsRemovable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave a file of another user; CI runs it";
    const QString path = Pty.SlavePath();
    const QString name = "LCK.." + path.mid(5).replace('/', '_');
    QTemporaryDir rootsFolder;
    QTemporaryDir nobodysFolder;
    for (const QTemporaryDir* dir : {&rootsFolder, &nobodysFolder}) {
        ASSERT_TRUE(dir->isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(dir->path()).constData(), 01777), 0);
    }
    const QByteArray content = QByteArray::number(EndedPid()) + "\nvarnel\nhost\n";
    const auto write = [&](const QTemporaryDir& dir) {
        QFile file(QDir(dir.path()).filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    ASSERT_TRUE(write(rootsFolder));
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    RunUnprivileged(own.path(), [&] {
        ASSERT_TRUE(write(nobodysFolder)) << "nobody leaves one of his own";
        const struct {
            const char* whose;
            const QTemporaryDir& folder;
            bool removable;
        } cases[] = {{"root's", rootsFolder, false}, {"nobody's own", nobodysFolder, true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.whose);
            const std::optional<PortLocks::StaleLock> stale = PortLocks::FindStaleLock(path, {c.folder.path()});
            ASSERT_TRUE(stale);
            EXPECT_EQ(stale->File, QDir(c.folder.path()).filePath(name));
            EXPECT_EQ(stale->Removable, c.removable);
            EXPECT_EQ(QFile::remove(stale->File), c.removable) << "as the system judges it";
        }
    });
}

namespace {

// The system's lock folder, where QSerialPort leaves its lock files: /var/lock,
// which points to the sticky, world-writable /run/lock on Debian. Empty when
// the machine has it; else why these tests cannot run here.
QString SystemLockFolderProblem()
{
    struct stat st {};
    if (::stat("/run/lock", &st) != 0 || !S_ISDIR(st.st_mode))
        return QStringLiteral("this machine has no /run/lock");
    if ((st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return QStringLiteral("/run/lock is not a sticky folder every user may write to");
    if (QFileInfo(QStringLiteral("/var/lock")).canonicalFilePath() != QStringLiteral("/run/lock"))
        return QStringLiteral("/var/lock, where QSerialPort keeps its lock files, is not /run/lock here");
    return QString();
}

// QSerialPort's lock file for the device in the system's lock folder, removed
// when the test ends however it ends (QLockFile's helper file too).
class SystemLockFile {
public:
    explicit SystemLockFile(const QString& device)
        : Path(QStringLiteral("/run/lock/LCK..") + QString(device).mid(5).replace('/', '_'))
    {}
    ~SystemLockFile()
    {
        QFile::remove(Path);
        QFile::remove(Path + QStringLiteral(".rmlock"));
    }
    SystemLockFile(const SystemLockFile&) = delete;
    SystemLockFile& operator=(const SystemLockFile&) = delete;

    // As a program killed while it held the port leaves it: QLockFile's form.
    bool Write(qint64 pid) const
    {
        QFile file(Path);
        const QByteArray content = QByteArray::number(pid) + "\nvarnel\n" + QSysInfo::machineHostName().toUtf8() + '\n';
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    }
    qint64 Pid() const
    {
        QFile file(Path);
        return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed().toLongLong() : 0;
    }

    const QString Path;
};

}  // namespace

// Root was killed while it held the port; its lock file stays in /run/lock,
// where no one else may delete it. Nobody then cannot open the port (Qt's
// lock file is in the way although no process holds the device), and the
// message names the file and the command that removes it.
TEST_F(PortAccess, AStaleLockFileOfAnotherUserIsNamedWithTheCommandThatRemovesIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave a lock file of another user; CI runs it";
    if (const QString problem = SystemLockFolderProblem(); !problem.isEmpty())
        GTEST_SKIP() << problem.toStdString();
    const QString path = Pty.SlavePath();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    const SystemLockFile lock(path);
    const qint64 ended = EndedPid();
    ASSERT_TRUE(lock.Write(ended));
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    RunUnprivileged(own.path(), [&] {
        TSeryCommDevice device;
        device.SetPortName(path);
        EXPECT_EQ(OpenMessage(device), QStringLiteral("Cannot open %1: a lock file left by process %2, which has "
                                                      "ended, is in the way: %3; remove it with 'sudo rm %3'.")
                                           .arg(path)
                                           .arg(ended)
                                           .arg(lock.Path));
        EXPECT_FALSE(device.Active());
    });
    EXPECT_EQ(lock.Pid(), ended) << "the file is still root's";
}

// The same left by the user's own earlier run: QLockFile removes it itself
// and the port opens; the lock file is then this run's until the close.
TEST_F(PortAccess, AStaleLockFileOfOnesOwnIsReplacedAndThePortOpens)
{
    if (const QString problem = SystemLockFolderProblem(); !problem.isEmpty())
        GTEST_SKIP() << problem.toStdString();
    const QString path = Pty.SlavePath();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    }
    const SystemLockFile lock(path);
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    RunUnprivileged(own.path(), [&] {
        ASSERT_TRUE(lock.Write(EndedPid()));
        TSeryCommDevice device;
        device.SetPortName(path);
        ASSERT_EQ(OpenMessage(device), QStringLiteral("opened"));
        EXPECT_EQ(lock.Pid(), qint64(::getpid()));
        device.SetActive(false);
        EXPECT_FALSE(QFile::exists(lock.Path)) << "let go with the port";
    });
}
