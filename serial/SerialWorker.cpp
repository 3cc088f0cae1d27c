#include "serial/SerialWorker.h"

#include "serial/SerialErrors.h"

#include <QByteArray>
#include <QMetaObject>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <termios.h>
#endif

namespace {

// How much the worker hands QSerialPort at a time; the rest waits in the
// transmit queue, so the queue's size is what bounds what can be pending.
constexpr int SendChunk = 512;

}  // namespace

QSerialPort::FlowControl QtFlowControl(TSeryCommDevice::Flow flow)
{
    switch (flow) {
    case TSeryCommDevice::Flow::RtsCts:
    case TSeryCommDevice::Flow::RtsCtsXonXoff:
        return QSerialPort::HardwareControl;
    case TSeryCommDevice::Flow::XonXoff:
        return QSerialPort::SoftwareControl;
    case TSeryCommDevice::Flow::None:
        break;
    }
    return QSerialPort::NoFlowControl;
}

SerialWorker::SerialWorker(SerialChannel& channel) : Channel(channel) {}

void SerialWorker::RequestSend()
{
    if (Channel.Active && !SendRequested.exchange(true))
        QMetaObject::invokeMethod(this, &SerialWorker::OnSendRequested, Qt::QueuedConnection);
}

void SerialWorker::OnSendRequested()
{
    SendRequested = false;
    SendPending();
}

void SerialWorker::MakePort()
{
    Port = new QSerialPort(this);
    connect(Port, &QSerialPort::readyRead, this, &SerialWorker::Receive);
    connect(Port, &QSerialPort::bytesWritten, this, &SerialWorker::SendPending);
    connect(Port, &QSerialPort::errorOccurred, this, &SerialWorker::OnError);
}

QString SerialWorker::Open(const LineSettings& s)
{
    if (!Port)
        MakePort();
    if (Port->isOpen()) {
        // Still open only while a loss waits to be handled: finish it here.
        ++Session;
        CloseQuietly();
    }
    Port->setPortName(s.Device);
    Port->setBaudRate(s.Rate);
    Port->setDataBits(s.DataBits);
    Port->setParity(s.Parity);
    Port->setStopBits(s.StopBits);
    Port->setFlowControl(QtFlowControl(s.Flow));
    Port->clearError();
    // QSerialPort opens the device exclusively (a lock file and TIOCEXCL).
    if (!Port->open(QIODevice::ReadWrite)) {
        const QString reason = OpenFailureReason(Port->error(), s.Device, Port->errorString());
        Port->clearError();
        return reason;
    }
    if (s.Flow == TSeryCommDevice::Flow::RtsCtsXonXoff) {
        const QString failure = AddXonXoff();
        if (!failure.isEmpty()) {
            CloseQuietly();
            return failure;
        }
    }
    // A pseudo-terminal or a bare UART may not have these lines; that is
    // no reason to refuse the port.
    Port->setDataTerminalReady(true);
    if (QtFlowControl(s.Flow) != QSerialPort::HardwareControl)
        Port->setRequestToSend(true);
    Port->clearError();

    ++Session;
    SessionLabel = s.Label;
    Channel.Active = true;
    Receive();
    SendPending();  // what was queued while the port was closed
    return QString();
}

QString SerialWorker::AddXonXoff()
{
#ifdef Q_OS_UNIX
    termios tio{};
    const int fd = int(Port->handle());
    if (::tcgetattr(fd, &tio) != 0)
        return XonXoffFailureReason(qt_error_string(errno));
    tio.c_iflag |= IXON | IXOFF;
    tio.c_iflag &= ~tcflag_t(IXANY);
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return XonXoffFailureReason(qt_error_string(errno));
#endif
    return QString();
}

void SerialWorker::CloseQuietly()
{
    Closing = true;
    Port->close();
    Closing = false;
    Port->clearError();
}

QString SerialWorker::Close()
{
    ++Session;
    if (!Port || !Port->isOpen()) {
        Channel.Active = false;
        return QString();
    }
    Port->clearError();
    Closing = true;
    Port->flush();  // hands the device what it will take without waiting
    const bool flushFailed = Port->error() != QSerialPort::NoError;
    const QString flushText = Port->errorString();
    Port->clearError();
    Port->close();
    Closing = false;
    Channel.Active = false;
    Channel.RxArrived.notify_all();
    QString reason;
    if (Port->error() != QSerialPort::NoError)
        reason = Port->errorString();
    else if (flushFailed)
        reason = flushText;
    Port->clearError();
    return reason;
}

void SerialWorker::Receive()
{
    if (!Port || !Port->isOpen())
        return;
    const QByteArray data = Port->readAll();
    if (data.isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(Channel.RxLock);
        Channel.Rx.Put(reinterpret_cast<const uint8_t*>(data.constData()), int(data.size()));
    }
    Channel.RxArrived.notify_all();
}

void SerialWorker::SendPending()
{
    if (!Port || !Port->isOpen())
        return;
    uint8_t chunk[SendChunk];
    while (Port->isOpen() && Port->bytesToWrite() < SendChunk) {
        int n;
        {
            std::lock_guard<std::mutex> lock(Channel.TxLock);
            n = Channel.Tx.Take(chunk, SendChunk - int(Port->bytesToWrite()));
        }
        if (n == 0)
            break;
        Port->write(reinterpret_cast<const char*>(chunk), n);
    }
}

void SerialWorker::OnError(QSerialPort::SerialPortError error)
{
    // Only errors of an open session count. A device that went away shows as
    // ResourceError (EIO, ENXIO) or, after a hang-up, as ReadError: the read
    // returns nothing while the descriptor keeps signalling, so Qt reports it
    // again on every wake-up (with a stale errno text) until the port is
    // closed. Failing writes mean the same to us. The port is closed from the
    // event loop, not inside QSerialPort's own handler.
    if (Closing || !Channel.Active)
        return;
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError && error != QSerialPort::WriteError)
        return;
    const quint64 session = Session;
    const QString detail = error == QSerialPort::ReadError ? QString() : Port->errorString();
    Channel.Active = false;  // the GUI sees it at once; a new open queues behind the close below
    QMetaObject::invokeMethod(this, [this, session, detail] { Lose(session, detail); }, Qt::QueuedConnection);
}

void SerialWorker::Lose(quint64 session, const QString& detail)
{
    if (session != Session || !Port || !Port->isOpen())
        return;
    ++Session;
    CloseQuietly();
    Channel.Active = false;
    Channel.RxArrived.notify_all();
    emit ConnectionLost(ConnectionLostMessage(SessionLabel, detail));
}
