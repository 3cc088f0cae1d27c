#pragma once
// The serial component's wording for what goes wrong with a port: why an open
// failed, the messages an ESerialError carries and the one ConnectionLost
// sends. Every message names the port and, when it differs, its device.

#include "serial/PortLocks.h"

#include <QSerialPort>
#include <QString>
#include <QStringList>

// "COM5 (/dev/ttyUSB0)"; just the device when the port is named by its path.
QString PortLabel(const QString& portName, const QString& device);

// The reason an open failed, in words the operator can act on. qtText is
// QSerialPort's own error text, quoted where nothing better is known; the
// lock folders are searched for the holder of a busy port.
QString OpenFailureReason(QSerialPort::SerialPortError error, const QString& device, const QString& qtText,
                          const QStringList& lockFolders = PortLocks::DefaultLockFolders());

// The device is not there: plug it in or pick another, and where the
// adapters' lasting names are.
QString MissingDeviceReason();
// The operator may not open the device: the group that may (read from the
// device itself) and the command that joins it.
QString PermissionReason(const QString& device);
// Another open holds the device; the program, where a lock file names it.
QString BusyReason(const QString& device, const QStringList& lockFolders);
// A lock file whose holder is gone keeps the port from opening: the file,
// and the command that removes it.
QString StaleLockReason(const PortLocks::StaleLock& lock);

// The reason the line refused XON/XOFF on top of RTS/CTS; systemText is the
// system's text for errno.
QString XonXoffFailureReason(const QString& systemText);

// "Cannot open <label>: <reason>." and "Cannot close <label>: <reason>."
QString OpenFailureMessage(const QString& label, const QString& reason);
QString CloseFailureMessage(const QString& label, const QString& reason);

// The port was closed under us; detail is left out when empty.
QString ConnectionLostMessage(const QString& label, const QString& detail);
