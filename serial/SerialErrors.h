#pragma once
// The serial component's wording for what goes wrong with a port: why an open
// failed, the messages an ESerialError carries and the one ConnectionLost
// sends. Every message names the port and, when it differs, its device.

#include <QSerialPort>
#include <QString>

// "COM5 (/dev/ttyUSB0)"; just the device when the port is named by its path.
QString PortLabel(const QString& portName, const QString& device);

// The reason an open failed, in words the operator can act on. qtText is
// QSerialPort's own error text, quoted where nothing better is known.
QString OpenFailureReason(QSerialPort::SerialPortError error, const QString& device, const QString& qtText);

// The reason the line refused XON/XOFF on top of RTS/CTS; systemText is the
// system's text for errno.
QString XonXoffFailureReason(const QString& systemText);

// "Cannot open <label>: <reason>." and "Cannot close <label>: <reason>."
QString OpenFailureMessage(const QString& label, const QString& reason);
QString CloseFailureMessage(const QString& label, const QString& reason);

// The port was closed under us; detail is left out when empty.
QString ConnectionLostMessage(const QString& label, const QString& detail);
