#include "serial/SerialErrors.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <unistd.h>
#endif

QString PortLabel(const QString& portName, const QString& device)
{
    return device == portName ? device : QStringLiteral("%1 (%2)").arg(portName, device);
}

QString OpenFailureReason(QSerialPort::SerialPortError error, const QString& device, const QString& qtText)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return QStringLiteral("the device does not exist");
    case QSerialPort::PermissionError:
        // Qt reports a device it may not open and one that someone else holds
        // (a lock file, an exclusive open) alike; tell them apart here.
        if (!QFileInfo::exists(device))
            return QStringLiteral("the device does not exist");
#ifdef Q_OS_UNIX
        if (::access(QFile::encodeName(device).constData(), R_OK | W_OK) != 0 && errno == EACCES)
            return QStringLiteral("permission denied; add your user to the 'dialout' group and log in again");
#endif
        return QStringLiteral("the port is in use by another program");
    case QSerialPort::OpenError:
        return QStringLiteral("the port is already open");
    case QSerialPort::UnsupportedOperationError:
        return QStringLiteral("the device does not accept these settings (%1)").arg(qtText);
    default:
        break;
    }
    if (!QFileInfo::exists(device))
        return QStringLiteral("the device does not exist");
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
