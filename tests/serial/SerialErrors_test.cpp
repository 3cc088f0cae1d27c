// The wording of the serial component's failures: why an open failed, told
// from what Qt reports and what the device file looks like, and the messages
// built around it.
#include "serial/SerialErrors.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

// Checks the full wording of the serial failure messages. The first test passes OpenFailureReason
// a Qt error together with real paths, because the reason also depends on whether the file exists
// and who may use it. The second needs no files: it puts fixed names and details into the
// functions that build labels and messages and compares the finished sentences.
TEST(SerialErrors, OpenFailureReasonFromQtErrorAndDevice)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Never created, so this path stands for an adapter that was unplugged. The other two are
    // ordinary files in place of device files.
    const QString missing = dir.filePath(QStringLiteral("gone"));
    const QString present = dir.filePath(QStringLiteral("tty"));
    const QString locked = dir.filePath(QStringLiteral("locked"));
    for (const QString& path : {present, locked}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // Takes every permission away, giving mode 0000. This has to follow the loop, which needs to
    // open the file for writing to create it.
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));

    struct Case {
        const char* name;
        QSerialPort::SerialPortError error;
        QString device;
        QString expected;
    };
    // Three cases expect this text: Qt's not-found error even though the file is present, and two
    // other errors where the file is missing.
    const QString gone = QStringLiteral("the device does not exist; plug it in or pick another port "
                                        "(USB adapters are listed by name in /dev/serial/by-id/)");
    // A permission error has two meanings here. If the file's mode lets us in, another program
    // must hold the port; if not, the mode is to blame, which is the case added below. Qt's own
    // text is shown only where the reason does not explain the failure by itself.
    std::vector<Case> cases = {
        {"not found", QSerialPort::DeviceNotFoundError, present, gone},
        {"permission on a missing device", QSerialPort::PermissionError, missing, gone},
        {"permission on a device we may use", QSerialPort::PermissionError, present,
         "the port is in use by another program; close that program or pick another port"},
        {"already open", QSerialPort::OpenError, present, "the port is already open"},
        {"settings refused", QSerialPort::UnsupportedOperationError, present,
         "the device does not accept these settings (qt text)"},
        {"other error on a missing device", QSerialPort::UnknownError, missing, gone},
        {"other error on a present device", QSerialPort::ResourceError, present,
         "the device could not be opened (qt text)"},
    };
    // Root may open any file, so a mode of 0 keeps only others out (the
    // groups a device gives its users are tested as nobody, in
    // SerialPortAccess_test.cpp).
    if (::geteuid() != 0) {
        // The test made the locked file, so its owner is the user running the test, and the
        // message should give that name.
        const passwd* me = ::getpwuid(::geteuid());
        // getpwuid returns null for a user id without an account entry, and the name is read from
        // it just below.
        ASSERT_NE(me, nullptr);
        cases.push_back({"permission on a device we may not use", QSerialPort::PermissionError, locked,
                         QStringLiteral("permission denied; only its owner '%1' may use the device (mode 0000): "
                                        "a udev rule must give it a group that may read and write it")
                             .arg(QString::fromLocal8Bit(me->pw_name))});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Qt text is passed in every case, so the exact comparison also shows that it stays
        // out of the reasons that should not have it.
        EXPECT_EQ(OpenFailureReason(c.error, c.device, QStringLiteral("qt text")), c.expected);
    }
}

TEST(SerialErrors, MessagesNameThePortOnce)
{
    struct Case {
        const char* name;
        // Filled in while the table is built, so all the functions have already run when the loop
        // compares.
        QString actual;
        QString expected;
    };
    // The names with %1 and %2 must come through untouched; filling placeholders one after another
    // could replace them inside text already inserted. The open and close messages add the final
    // full stop, so reasons are passed without one. In the lock file cases the two flags decide
    // between 'sudo rm' and 'rm' and between a process that has ended and a number in use again.
    const Case cases[] = {
        {"label of a mapped name", PortLabel("COM5", "/dev/ttyUSB0"), "COM5 (/dev/ttyUSB0)"},
        {"label of a path", PortLabel("/dev/ttyS0", "/dev/ttyS0"), "/dev/ttyS0"},
        {"label with a percent sign", PortLabel("COM3", "/dev/tty%1"), "COM3 (/dev/tty%1)"},
        {"open", OpenFailureMessage("COM1 (/dev/x%2)", "the device does not exist"),
         "Cannot open COM1 (/dev/x%2): the device does not exist."},
        {"close", CloseFailureMessage("COM1 (/dev/ttyS0)", "Input/output error"),
         "Cannot close COM1 (/dev/ttyS0): Input/output error."},
        {"lost without detail", ConnectionLostMessage("COM2 (/dev/ttyACM0)", QString()),
         "COM2 (/dev/ttyACM0) was closed: the device stopped working or was removed."},
        {"lost with detail", ConnectionLostMessage("/dev/ttyUSB1", "No such device"),
         "/dev/ttyUSB1 was closed: the device stopped working or was removed (No such device)."},
        {"xon/xoff refused", XonXoffFailureReason("Invalid argument"),
         "the device does not accept XON/XOFF flow control (Invalid argument)"},
        {"another user's lock file of an ended process", StaleLockReason({"/run/lock/LCK..pts_3", 1234, true, false}),
         "a lock file left by process 1234, which has ended, is in the way: /run/lock/LCK..pts_3; "
         "remove it with 'sudo rm /run/lock/LCK..pts_3'"},
        {"one's own lock file of a number now reused", StaleLockReason({"/var/lock/LCK..ttyUSB0", 77, false, true}),
         "a lock file left by process 77, a number another program has now, is in the way: "
         "/var/lock/LCK..ttyUSB0; remove it with 'rm /var/lock/LCK..ttyUSB0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}
