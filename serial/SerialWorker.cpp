#include "serial/SerialWorker.h"

#include "serial/PortLocks.h"
#include "serial/SerialErrors.h"

#include <QByteArray>
#include <QMetaObject>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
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
    case TSeryCommDevice::Flow::RtsCtsXonXoff: return QSerialPort::HardwareControl;
    case TSeryCommDevice::Flow::XonXoff: return QSerialPort::SoftwareControl;
    case TSeryCommDevice::Flow::None: break;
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
    // One device has several names (/dev/ttyUSB0, its /dev/serial/by-id/
    // link): it is opened and locked by the one they all lead to.
    const QString device = PortLocks::CanonicalDevice(s.Device);
    Port->setPortName(device);
    Port->setBaudRate(s.Rate);
    Port->setDataBits(s.DataBits);
    Port->setParity(s.Parity);
    Port->setStopBits(s.StopBits);
    Port->setFlowControl(QtFlowControl(s.Flow));
    Port->clearError();
    // QSerialPort opens the device exclusively (a lock file and TIOCEXCL),
    // but the lock file goes by name and TIOCEXCL stops no one running as
    // root; the flock on the device itself is what every name shares, and
    // what other serial programs take too.
    if (!Port->open(QIODevice::ReadWrite)) {
        const QString reason = OpenFailureReason(Port->error(), s.Device, Port->errorString(), s.LockFolders);
        Port->clearError();
        return reason;
    }
    if (!PortLocks::LockDescriptor(int(Port->handle()))) {
        CloseQuietly();
        return BusyReason(s.Device, s.LockFolders);  // the lock files of either name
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
    // What the master sent while the port was closed (the device's input,
    // tcflush), what came before a close and was not read, and what was
    // queued for sending meanwhile all belong to requests that are over: an
    // answer to them now would be taken for the answer to the next one.
    Port->clear(QSerialPort::AllDirections);
    Port->clearError();

    ++Session;
    SessionLabel = s.Label;
    Channel.StartSession(int(Port->handle()));
    TakeOverReading();
    Channel.Active = true;
    if (!Reader)
        Receive();
    return QString();
}

// QSerialPort reads what arrives into a buffer of its own, from which readAll
// copies it once more, per arrival. With its read notifier off (nothing here
// reads from QSerialPort, so nothing turns it on again), a notifier of the
// worker's own reads the descriptor straight into the receive queue.
// QSerialPort keeps opening, setting up, writing from its buffer, closing
// and reporting its errors.
void SerialWorker::TakeOverReading()
{
#ifdef Q_OS_UNIX
    const qintptr fd = Port->handle();
    bool found = false;
    for (QSocketNotifier* notifier : Port->findChildren<QSocketNotifier*>()) {
        if (notifier->type() == QSocketNotifier::Read && notifier->socket() == fd) {
            notifier->setEnabled(false);
            found = true;
        }
    }
    if (!found)
        return;
    Reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(Reader, &QSocketNotifier::activated, this, &SerialWorker::ReceiveDirect);
#endif
}

// Before the descriptor closes. Deleted later: a close may come from within
// what the notifier called.
void SerialWorker::DropReader()
{
    if (!Reader)
        return;
    Reader->setEnabled(false);
    Reader->deleteLater();
    Reader = nullptr;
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
    DropReader();
    Channel.EndSession();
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
    DropReader();
    Channel.EndSession();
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
    if (!data.isEmpty())
        Queue(reinterpret_cast<const uint8_t*>(data.constData()), int(data.size()));
}

void SerialWorker::ReceiveDirect()
{
#ifdef Q_OS_UNIX
    if (!Reader || Closing || !Channel.Active)
        return;
    uint8_t bytes[4096];
    ssize_t n;
    do {
        n = ::read(int(Reader->socket()), bytes, sizeof bytes);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        Queue(bytes, int(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // Woken with nothing to read (the line is set to return at once): a
    // device that went away. The read fails (EIO, ENXIO) or, after a
    // hang-up, finds the end of the input.
    const QString detail = n < 0 ? qt_error_string(errno) : QString();
    Reader->setEnabled(false);
    LoseLater(detail);
#endif
}

void SerialWorker::Queue(const uint8_t* bytes, int count)
{
    const uint64_t arrivedUs = TSeryCommDevice::MonotonicUs();
    {
        std::lock_guard<std::mutex> lock(Channel.RxLock);
        Channel.PutReceived(bytes, count, arrivedUs);
    }
    Channel.RxArrived.notify_all();
    if (!Channel.NotifyArrival || Channel.Serve())
        return;
    if (!Channel.ArrivalPending.exchange(true))
        emit BytesArrived();
}

// Runs when something waits in the transmit queue, and after QSerialPort has
// written from its own buffer. The queue goes straight to the device while
// it takes the bytes; only what it refuses (a full line) is left to
// QSerialPort, whose buffer then keeps the order until it is empty.
void SerialWorker::SendPending()
{
    if (!Port || !Port->isOpen())
        return;
    std::lock_guard<std::mutex> lock(Channel.TxLock);
    Channel.PortBuffered = Port->bytesToWrite() > 0;
    uint8_t chunk[SendChunk];
    while (Channel.Tx.Count() > 0) {
        if (Channel.PortBuffered) {
            const int room = SendChunk - int(Port->bytesToWrite());
            if (room <= 0)
                break;
            const int n = Channel.Tx.Take(chunk, room);
            Port->write(reinterpret_cast<const char*>(chunk), n);
            continue;
        }
        const int n = Channel.Tx.Take(chunk, SendChunk);
        const int direct = Channel.WriteToDevice(chunk, n);
        if (direct < n) {
            Port->write(reinterpret_cast<const char*>(chunk) + direct, n - direct);
            Channel.PortBuffered = true;
        }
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
    LoseLater(error == QSerialPort::ReadError ? QString() : Port->errorString());
}

void SerialWorker::LoseLater(const QString& detail)
{
    const quint64 session = Session;
    Channel.Active = false;  // the GUI sees it at once; a new open queues behind the close below
    QMetaObject::invokeMethod(
        this, [this, session, detail] { Lose(session, detail); }, Qt::QueuedConnection);
}

void SerialWorker::Lose(quint64 session, const QString& detail)
{
    if (session != Session || !Port || !Port->isOpen())
        return;
    ++Session;
    CloseQuietly();  // ends the direct writes first
    Channel.Active = false;
    Channel.RxArrived.notify_all();
    emit ConnectionLost(ConnectionLostMessage(SessionLabel, detail));
}
