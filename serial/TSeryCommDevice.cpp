#include "serial/TSeryCommDevice.h"

#include "framework/Exception.h"
#include "serial/PortMap.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSerialPort>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <termios.h>
#include <unistd.h>
#endif

const int BaudRateTable[15] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                               19200, 38400, 56000, 57600, 115200, 128000, 256000};

namespace {

constexpr int DefaultQueueSize = 8192;
// How much the worker hands QSerialPort at a time; the rest waits in the
// transmit queue, so the queue's size is what bounds what can be pending.
constexpr int SendChunk = 512;

// A ring buffer of Size() bytes that holds Size() - 1 of them; bytes that
// find it full are dropped. Not locked: its owner holds the mutex.
class ByteRing {
public:
    explicit ByteRing(int size) { Resize(size); }

    void Resize(int size)
    {
        Buffer.assign(size_t(std::max(size, 1)), 0);
        Head = Tail = 0;
    }
    int Size() const { return int(Buffer.size()); }
    int Count() const { return int((Tail + Buffer.size() - Head) % Buffer.size()); }
    int Free() const { return Size() - 1 - Count(); }

    int Put(const uint8_t* bytes, int count)
    {
        const int n = std::min(count, Free());
        for (int i = 0; i < n; ++i) {
            Buffer[Tail] = bytes[i];
            Tail = (Tail + 1) % Buffer.size();
        }
        return n;
    }

    int Take(uint8_t* out, int count)
    {
        const int n = std::min(count, Count());
        for (int i = 0; i < n; ++i) {
            out[i] = Buffer[Head];
            Head = (Head + 1) % Buffer.size();
        }
        return n;
    }

private:
    std::vector<uint8_t> Buffer;
    size_t Head = 0;  // oldest byte
    size_t Tail = 0;  // where the next byte goes
};

// What an open needs, copied on the GUI thread and handed to the worker.
struct LineSettings {
    QString Label;   // "COM5 (/dev/ttyUSB0)", for messages
    QString Device;
    int Rate = 115200;
    QSerialPort::DataBits DataBits = QSerialPort::Data8;
    QSerialPort::Parity Parity = QSerialPort::NoParity;
    QSerialPort::StopBits StopBits = QSerialPort::OneStop;
    TSeryCommDevice::Flow Flow = TSeryCommDevice::Flow::None;
};

QSerialPort::FlowControl QtFlow(TSeryCommDevice::Flow flow)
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

// The reason an open failed, in words the operator can act on.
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

}  // namespace

struct TSeryCommDevice::Impl {
    explicit Impl(TSeryCommDevice* owner) : Owner(owner) {}

    TSeryCommDevice* Owner;

    // Settings: GUI thread only.
    int PortNo = 7;
    QString PortName = QStringLiteral("COM7");
    QString PortMapFile;
    int Rate = 115200;
    QSerialPort::DataBits DataBits = QSerialPort::Data8;
    QSerialPort::Parity Parity = QSerialPort::NoParity;
    QSerialPort::StopBits StopBits = QSerialPort::OneStop;
    Flow FlowSetting = Flow::None;

    std::atomic<bool> Active{false};

    std::mutex RxLock;
    std::condition_variable RxArrived;
    ByteRing Rx{DefaultQueueSize};

    std::mutex TxLock;
    ByteRing Tx{DefaultQueueSize};
    std::atomic<bool> SendPending{false};

    // The worker: Context lives in Thread and owns Port. Everything below is
    // touched on Thread only.
    QThread Thread;
    QObject* Context = nullptr;
    QSerialPort* Port = nullptr;
    quint64 Session = 0;  // counts opens and closes; a stale loss report is ignored
    QString SessionLabel;
    bool Closing = false;

    template <typename F>
    void RunInThread(F&& f)
    {
        if (QThread::currentThread() == &Thread)
            f();
        else
            QMetaObject::invokeMethod(Context, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }

    // Closes an open port before a setting changes, applies the change, and
    // only then passes on a close failure: the setting is taken either way.
    template <typename F>
    void Change(F&& apply)
    {
        std::exception_ptr failure;
        if (Active) {
            try {
                Owner->SetActive(false);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        apply();
        if (failure)
            std::rethrow_exception(failure);
    }

    void PokeSender()
    {
        if (Active && !SendPending.exchange(true))
            QMetaObject::invokeMethod(Context, [this] {
                SendPending = false;
                SendInThread();
            }, Qt::QueuedConnection);
    }

    // ---- worker thread ----

    void MakePort()
    {
        Port = new QSerialPort(Context);
        QObject::connect(Port, &QSerialPort::readyRead, Context, [this] { ReceiveInThread(); });
        QObject::connect(Port, &QSerialPort::bytesWritten, Context, [this] { SendInThread(); });
        QObject::connect(Port, &QSerialPort::errorOccurred, Context,
                         [this](QSerialPort::SerialPortError error) { OnErrorInThread(error); });
    }

    QString OpenInThread(const LineSettings& s)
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
        Port->setFlowControl(QtFlow(s.Flow));
        Port->clearError();
        // QSerialPort opens the device exclusively (a lock file and TIOCEXCL).
        if (!Port->open(QIODevice::ReadWrite)) {
            const QString reason = OpenFailureReason(Port->error(), s.Device, Port->errorString());
            Port->clearError();
            return reason;
        }
        if (s.Flow == Flow::RtsCtsXonXoff) {
            const QString failure = AddXonXoff();
            if (!failure.isEmpty()) {
                CloseQuietly();
                return failure;
            }
        }
        // A pseudo-terminal or a bare UART may not have these lines; that is
        // no reason to refuse the port.
        Port->setDataTerminalReady(true);
        if (QtFlow(s.Flow) != QSerialPort::HardwareControl)
            Port->setRequestToSend(true);
        Port->clearError();

        ++Session;
        SessionLabel = s.Label;
        Active = true;
        ReceiveInThread();
        SendInThread();  // what was queued while the port was closed
        return QString();
    }

    QString AddXonXoff()
    {
#ifdef Q_OS_UNIX
        termios tio{};
        const int fd = int(Port->handle());
        if (::tcgetattr(fd, &tio) != 0)
            return QStringLiteral("the device does not accept XON/XOFF flow control (%1)").arg(qt_error_string(errno));
        tio.c_iflag |= IXON | IXOFF;
        tio.c_iflag &= ~tcflag_t(IXANY);
        tio.c_cc[VSTART] = 0x11;
        tio.c_cc[VSTOP] = 0x13;
        if (::tcsetattr(fd, TCSANOW, &tio) != 0)
            return QStringLiteral("the device does not accept XON/XOFF flow control (%1)").arg(qt_error_string(errno));
#endif
        return QString();
    }

    void CloseQuietly()
    {
        Closing = true;
        Port->close();
        Closing = false;
        Port->clearError();
    }

    // Empty on success, else the reason; the port is closed either way.
    QString CloseInThread()
    {
        ++Session;
        if (!Port || !Port->isOpen()) {
            Active = false;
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
        Active = false;
        RxArrived.notify_all();
        QString reason;
        if (Port->error() != QSerialPort::NoError)
            reason = Port->errorString();
        else if (flushFailed)
            reason = flushText;
        Port->clearError();
        return reason;
    }

    void ReceiveInThread()
    {
        if (!Port || !Port->isOpen())
            return;
        const QByteArray data = Port->readAll();
        if (data.isEmpty())
            return;
        {
            std::lock_guard<std::mutex> lock(RxLock);
            Rx.Put(reinterpret_cast<const uint8_t*>(data.constData()), int(data.size()));
        }
        RxArrived.notify_all();
    }

    void SendInThread()
    {
        if (!Port || !Port->isOpen())
            return;
        uint8_t chunk[SendChunk];
        while (Port->isOpen() && Port->bytesToWrite() < SendChunk) {
            int n;
            {
                std::lock_guard<std::mutex> lock(TxLock);
                n = Tx.Take(chunk, SendChunk - int(Port->bytesToWrite()));
            }
            if (n == 0)
                break;
            Port->write(reinterpret_cast<const char*>(chunk), n);
        }
    }

    void OnErrorInThread(QSerialPort::SerialPortError error)
    {
        // Only errors of an open session count. A device that went away shows
        // as ResourceError (EIO, ENXIO) or, after a hang-up, as ReadError: the
        // read returns nothing while the descriptor keeps signalling, so Qt
        // reports it again on every wake-up (with a stale errno text) until
        // the port is closed. Failing writes mean the same to us. The port is
        // closed from the event loop, not inside QSerialPort's own handler.
        if (Closing || !Active)
            return;
        if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError
            && error != QSerialPort::WriteError)
            return;
        const quint64 session = Session;
        const QString detail = error == QSerialPort::ReadError ? QString() : Port->errorString();
        Active = false;  // the GUI sees it at once; a new open queues behind the close below
        QMetaObject::invokeMethod(Context, [this, session, detail] { LoseInThread(session, detail); },
                                  Qt::QueuedConnection);
    }

    void LoseInThread(quint64 session, const QString& detail)
    {
        if (session != Session || !Port || !Port->isOpen())
            return;
        ++Session;
        CloseQuietly();
        Active = false;
        RxArrived.notify_all();
        QString message = QStringLiteral("%1 was closed: the device stopped working or was removed").arg(SessionLabel);
        if (!detail.isEmpty())
            message += QStringLiteral(" (%1)").arg(detail);
        message += QLatin1Char('.');
        TSeryCommDevice* owner = Owner;
        QMetaObject::invokeMethod(owner, [owner, message] { emit owner->ConnectionLost(message); },
                                  Qt::QueuedConnection);
    }
};

TSeryCommDevice::TSeryCommDevice(QObject* owner) : QObject(owner), d(std::make_unique<Impl>(this))
{
    d->Thread.setObjectName(QStringLiteral("serial port"));
    d->Context = new QObject;
    d->Context->moveToThread(&d->Thread);
    // The worker's objects (the port among them) die in their own thread.
    connect(&d->Thread, &QThread::finished, d->Context, &QObject::deleteLater);
    d->Thread.start();
}

TSeryCommDevice::~TSeryCommDevice()
{
    d->RunInThread([this] { d->CloseInThread(); });
    d->Thread.quit();
    d->Thread.wait();
}

bool TSeryCommDevice::Active() const
{
    return d->Active;
}

void TSeryCommDevice::SetActive(bool open)
{
    if (!open) {
        if (!d->Active)
            return;
        QString reason;
        const QString label = [this] {
            const QString device = DevicePath();
            return device == d->PortName ? device : QStringLiteral("%1 (%2)").arg(d->PortName, device);
        }();
        d->RunInThread([&] { reason = d->CloseInThread(); });
        if (!reason.isEmpty())
            throw ESerialError(QStringLiteral("Cannot close %1: %2.").arg(label, reason));
        return;
    }
    if (d->Active)
        return;
    LineSettings s;
    s.Device = DevicePath();
    s.Label = s.Device == d->PortName ? s.Device : QStringLiteral("%1 (%2)").arg(d->PortName, s.Device);
    s.Rate = d->Rate;
    s.DataBits = d->DataBits;
    s.Parity = d->Parity;
    s.StopBits = d->StopBits;
    s.Flow = d->FlowSetting;
    QString reason;
    d->RunInThread([&] { reason = d->OpenInThread(s); });
    if (!reason.isEmpty())
        throw ESerialError(QStringLiteral("Cannot open %1: %2.").arg(s.Label, reason));
}

int TSeryCommDevice::PortNo() const
{
    return d->PortNo;
}

void TSeryCommDevice::SetPortNo(int n)
{
    d->Change([&] {
        d->PortNo = n;
        if (n >= 1)
            d->PortName = PortMap::ComName(n);
    });
}

QString TSeryCommDevice::PortName() const
{
    return d->PortName;
}

void TSeryCommDevice::SetPortName(const QString& name)
{
    d->Change([&] {
        d->PortName = name;
        if (const int n = PortMap::ComNumber(name))
            d->PortNo = n;
    });
}

int TSeryCommDevice::Baud() const
{
    const int* end = std::end(BaudRateTable);
    const int* hit = std::find(std::begin(BaudRateTable), end, d->Rate);
    return hit == end ? DefaultBaudIndex : int(hit - std::begin(BaudRateTable));
}

void TSeryCommDevice::SetBaud(int index)
{
    const int count = int(std::size(BaudRateTable));
    SetBaudRate(index >= 0 && index < count ? BaudRateTable[index] : BaudRateTable[DefaultBaudIndex]);
}

int TSeryCommDevice::BaudRate() const
{
    return d->Rate;
}

void TSeryCommDevice::SetBaudRate(int bitsPerSecond)
{
    d->Change([&] { d->Rate = bitsPerSecond > 0 ? bitsPerSecond : BaudRateTable[DefaultBaudIndex]; });
}

QSerialPort::DataBits TSeryCommDevice::DataBits() const
{
    return d->DataBits;
}

void TSeryCommDevice::SetDataBits(QSerialPort::DataBits bits)
{
    d->Change([&] { d->DataBits = bits; });
}

QSerialPort::Parity TSeryCommDevice::Parity() const
{
    return d->Parity;
}

void TSeryCommDevice::SetParity(QSerialPort::Parity parity)
{
    d->Change([&] { d->Parity = parity; });
}

QSerialPort::StopBits TSeryCommDevice::StopBits() const
{
    return d->StopBits;
}

void TSeryCommDevice::SetStopBits(QSerialPort::StopBits bits)
{
    d->Change([&] { d->StopBits = bits; });
}

QSerialPort::FlowControl TSeryCommDevice::FlowControl() const
{
    return QtFlow(d->FlowSetting);
}

void TSeryCommDevice::SetFlowControl(QSerialPort::FlowControl flow)
{
    SetFlowMode(flow == QSerialPort::HardwareControl   ? Flow::RtsCts
                : flow == QSerialPort::SoftwareControl ? Flow::XonXoff
                                                       : Flow::None);
}

TSeryCommDevice::Flow TSeryCommDevice::FlowMode() const
{
    return d->FlowSetting;
}

void TSeryCommDevice::SetFlowMode(Flow flow)
{
    d->Change([&] { d->FlowSetting = flow; });
}

int TSeryCommDevice::InBufSize() const
{
    std::lock_guard<std::mutex> lock(d->RxLock);
    return d->Rx.Size();
}

void TSeryCommDevice::SetInBufSize(int size)
{
    d->Change([&] {
        std::lock_guard<std::mutex> lock(d->RxLock);
        if (std::max(size, 1) != d->Rx.Size())
            d->Rx.Resize(size);
    });
}

int TSeryCommDevice::OutBufSize() const
{
    std::lock_guard<std::mutex> lock(d->TxLock);
    return d->Tx.Size();
}

void TSeryCommDevice::SetOutBufSize(int size)
{
    d->Change([&] {
        std::lock_guard<std::mutex> lock(d->TxLock);
        if (std::max(size, 1) != d->Tx.Size())
            d->Tx.Resize(size);
    });
}

int TSeryCommDevice::InQueueCount() const
{
    std::lock_guard<std::mutex> lock(d->RxLock);
    return d->Rx.Count();
}

int TSeryCommDevice::OutQueueCount() const
{
    std::lock_guard<std::mutex> lock(d->TxLock);
    return d->Tx.Count();
}

int TSeryCommDevice::Read(uint8_t* buffer, int count)
{
    if (!buffer || count <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(d->RxLock);
    return d->Rx.Take(buffer, count);
}

int TSeryCommDevice::Write(const uint8_t* bytes, int count)
{
    if (!bytes || count <= 0)
        return 0;
    int taken;
    {
        std::lock_guard<std::mutex> lock(d->TxLock);
        taken = d->Tx.Put(bytes, count);
    }
    if (taken > 0)
        d->PokeSender();
    return taken;
}

bool TSeryCommDevice::WaitForReceived(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(d->RxLock);
    return d->RxArrived.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                 [this] { return d->Rx.Count() > 0; });
}

void TSeryCommDevice::SetPortMapFile(const QString& path)
{
    d->PortMapFile = path;
}

QString TSeryCommDevice::PortMapFile() const
{
    return d->PortMapFile;
}

QString TSeryCommDevice::DevicePath() const
{
    return PortMap::DeviceForName(d->PortMapFile, d->PortName);
}
