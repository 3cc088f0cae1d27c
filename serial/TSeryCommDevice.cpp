/*
 * Holds the line settings on the GUI thread and drives a SerialWorker on a thread of its own; the
 * two meet in one SerialChannel with both queues and the open flag. The line and queue setters go
 * through Impl::Change, which closes an open port before the new value is stored. SetActive copies
 * the settings into a LineSettings and waits while the worker opens or closes. Reading and writing
 * work on the channel's queues directly, under RxLock or TxLock, and the worker is called upon
 * just for bytes that Write had to queue. The worker must be moved and its thread started before
 * RunInThread is used, and the destructor closes the port before it stops the thread.
 */
#include "serial/TSeryCommDevice.h"

#include "framework/Exception.h"
#include "serial/PortMap.h"
#include "serial/SerialErrors.h"
#include "serial/SerialWorker.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

// The order matters to callers: Baud and SetBaud speak in positions, and DefaultBaudIndex points
// at position 12, so a rate inserted before 115200 would shift the default.
const int BaudRateTable[15] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                               19200, 38400, 56000, 57600, 115200, 128000, 256000};

namespace {

constexpr int DefaultQueueSize = 8192;

}  // namespace

struct TSeryCommDevice::Impl {
    explicit Impl(TSeryCommDevice* owner) : Owner(owner) {}

    TSeryCommDevice* Owner;

    // Settings: GUI thread only.
    int PortNo = 7;
    QString PortName = QStringLiteral("COM7");
    QString PortMapFile;
    QString PendingDevice;  // what PortName stands for until [Ports] has its entry
    SerialPortSources Sources = SerialPortSources::System();
    int Rate = 115200;
    QSerialPort::DataBits DataBits = QSerialPort::Data8;
    QSerialPort::Parity Parity = QSerialPort::NoParity;
    QSerialPort::StopBits StopBits = QSerialPort::OneStop;
    Flow FlowSetting = Flow::None;

    // The queues and the open flag, shared with the worker.
    SerialChannel Channel{DefaultQueueSize};

    // The worker lives in Thread and is deleted there when the thread finishes.
    QThread Thread;
    SerialWorker* Worker = nullptr;

    // Runs f on the worker's thread and waits for it.
    template <typename F>
    void RunInThread(F&& f)
    {
        // A blocking queued call made from the worker's own thread would wait for itself forever,
        // so there f runs directly. As the caller waits in both cases, f may capture locals by
        // reference.
        if (QThread::currentThread() == &Thread)
            f();
        else
            QMetaObject::invokeMethod(Worker, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }

    // Closes an open port before a setting changes, applies the change, and
    // only then passes on a close failure: the setting is taken either way.
    template <typename F>
    void Change(F&& apply)
    {
        std::exception_ptr failure;
        if (Channel.Active) {
            try {
                Owner->SetActive(false);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // The close was attempted with the old settings still in place, so a failure message names
        // the port that was open and not the one being selected.
        apply();
        if (failure)
            std::rethrow_exception(failure);
    }

    QString Label() const { return PortLabel(PortName, Owner->DevicePath()); }
};

TSeryCommDevice::TSeryCommDevice(QObject* owner) : QObject(owner), d(std::make_unique<Impl>(this))
{
    d->Thread.setObjectName(QStringLiteral("serial port"));
    // No parent is passed, as Qt refuses to move an object with a parent to another thread.
    d->Worker = new SerialWorker(d->Channel);
    d->Worker->moveToThread(&d->Thread);
    // The worker's objects (the port among them) die in their own thread.
    connect(&d->Thread, &QThread::finished, d->Worker, &QObject::deleteLater);
    connect(d->Worker, &SerialWorker::ConnectionLost, this, &TSeryCommDevice::ConnectionLost, Qt::QueuedConnection);
    connect(
        d->Worker, &SerialWorker::BytesArrived, this,
        [this] {
            // Cleared before the receiver drains the queue: bytes that come
            // meanwhile bring a report of their own.
            d->Channel.ArrivalPending = false;
            // Reports may have been switched off while this one waited in the event queue; such a
            // late one is dropped here.
            if (d->Channel.NotifyArrival)
                emit BytesArrived();
        },
        Qt::QueuedConnection);
    d->Thread.start();
}

TSeryCommDevice::~TSeryCommDevice()
{
    // The close needs the thread's event loop still running: after quit a blocking call would
    // never be answered. A failure reason is ignored, since a destructor has no one to throw to.
    SerialWorker* worker = d->Worker;
    d->RunInThread([worker] { worker->Close(); });
    d->Thread.quit();
    // The worker uses the channel inside Impl, so Impl must outlive the thread; destroying a
    // QThread that still runs would also abort the program.
    d->Thread.wait();
}

bool TSeryCommDevice::Active() const
{
    return d->Channel.Active;
}

// Asking for the state the port is already in does nothing. The worker reports failure as a
// non-empty reason, and the exception is made from it here, so it is thrown on the caller's thread
// and not inside the worker's event loop.
void TSeryCommDevice::SetActive(bool open)
{
    SerialWorker* worker = d->Worker;
    if (!open) {
        if (!d->Channel.Active)
            return;
        const QString label = d->Label();
        QString reason;
        d->RunInThread([&] { reason = worker->Close(); });
        if (!reason.isEmpty())
            throw ESerialError(CloseFailureMessage(label, reason));
        return;
    }
    if (d->Channel.Active)
        return;
    // The device is looked up once, so the path that is opened and the path named in a failure
    // message agree.
    LineSettings s;
    s.Device = DevicePath();
    s.Label = PortLabel(d->PortName, s.Device);
    s.LockFolders = d->Sources.LockFolders;
    s.Rate = d->Rate;
    s.DataBits = d->DataBits;
    s.Parity = d->Parity;
    s.StopBits = d->StopBits;
    s.Flow = d->FlowSetting;
    QString reason;
    d->RunInThread([&] { reason = worker->Open(s); });
    if (!reason.isEmpty())
        throw ESerialError(OpenFailureMessage(s.Label, reason));
}

int TSeryCommDevice::PortNo() const
{
    return d->PortNo;
}

// A number below 1 is stored but leaves the name alone, and it is the name that decides which
// device opens: after SetPortNo(0) the port is still the one named before.
void TSeryCommDevice::SetPortNo(int n)
{
    d->Change([&] {
        d->PortNo = n;
        d->PendingDevice.clear();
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
    SetPortName(name, QString());
}

void TSeryCommDevice::SetPortName(const QString& name, const QString& device)
{
    d->Change([&] {
        d->PortName = name;
        d->PendingDevice = device;
        if (const int n = PortMap::ComNumber(name))
            d->PortNo = n;
    });
}

// A rate outside the table cannot be told from the default here: 250000 reads back as index 12,
// and passing that to SetBaud would set 115200. BaudRate gives the real value.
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
    return QtFlowControl(d->FlowSetting);
}

// The combined mode cannot be expressed in Qt's type, so handing back what FlowControl returned
// turns RtsCtsXonXoff into RtsCts.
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
    std::lock_guard<std::mutex> lock(d->Channel.RxLock);
    return d->Channel.Rx.Size();
}

// The request is raised to at least 1 before it is compared, and asking for the size already in
// use keeps the waiting bytes. An open port is closed even then.
void TSeryCommDevice::SetInBufSize(int size)
{
    d->Change([&] {
        std::lock_guard<std::mutex> lock(d->Channel.RxLock);
        if (std::max(size, 1) != d->Channel.Rx.Size())
            d->Channel.ResizeRx(size);
    });
}

int TSeryCommDevice::OutBufSize() const
{
    std::lock_guard<std::mutex> lock(d->Channel.TxLock);
    return d->Channel.Tx.Size();
}

void TSeryCommDevice::SetOutBufSize(int size)
{
    d->Change([&] {
        std::lock_guard<std::mutex> lock(d->Channel.TxLock);
        if (std::max(size, 1) != d->Channel.Tx.Size())
            d->Channel.Tx.Resize(size);
    });
}

int TSeryCommDevice::InQueueCount() const
{
    std::lock_guard<std::mutex> lock(d->Channel.RxLock);
    return d->Channel.Rx.Count();
}

int TSeryCommDevice::OutQueueCount() const
{
    std::lock_guard<std::mutex> lock(d->Channel.TxLock);
    return d->Channel.Tx.Count();
}

int TSeryCommDevice::Read(uint8_t* buffer, int count)
{
    if (!buffer || count <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(d->Channel.RxLock);
    return d->Channel.TakeReceived(buffer, count);
}

int TSeryCommDevice::Write(const uint8_t* bytes, int count)
{
    if (!bytes || count <= 0)
        return 0;
    int direct = 0;
    int queued = 0;
    {
        // Held over both the direct write and the queueing, because the GUI thread and the
        // receiving thread both call Write: otherwise one call's bytes could slip in between the
        // two parts of another's.
        std::lock_guard<std::mutex> lock(d->Channel.TxLock);
        if (d->Channel.Active)
            direct = d->Channel.WriteDirect(bytes, count);
        // Takes what the device did not. Of 10 bytes with 6 sent directly and room for 3, the
        // result is 9 and the caller still has the last one.
        queued = d->Channel.Tx.Put(bytes + direct, count - direct);
    }
    if (queued > 0)
        d->Worker->RequestSend();
    return direct + queued;
}

bool TSeryCommDevice::WaitForReceived(int timeoutMs)
{
    // The lock is given up during the wait, so the receiving thread can fill the queue. Bytes
    // already there end the wait at once, and a timeout of zero or less merely checks.
    std::unique_lock<std::mutex> lock(d->Channel.RxLock);
    return d->Channel.RxArrived.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                         [this] { return d->Channel.Rx.Count() > 0; });
}

// A null buffer or a count below 1 returns 0 and leaves arrivedUs untouched.
int TSeryCommDevice::ReadChunk(uint8_t* buffer, int count, uint64_t& arrivedUs)
{
    if (!buffer || count <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(d->Channel.RxLock);
    return d->Channel.TakeChunk(buffer, count, arrivedUs);
}

void TSeryCommDevice::SetArrivalNotify(bool on)
{
    d->Channel.NotifyArrival = on;
    // A flag left set from before the switch would hold back the next report.
    d->Channel.ArrivalPending = false;
}

void TSeryCommDevice::SetArrivalServer(std::function<bool()> server)
{
    const std::lock_guard<std::mutex> held(d->Channel.ServerLock);
    d->Channel.Server = std::move(server);
}

QThread* TSeryCommDevice::ReceivingThread() const
{
    return &d->Thread;
}

// The zero point is arbitrary, so stamps are good for differences and not as a time of day.
uint64_t TSeryCommDevice::MonotonicUs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// 8 data bits, no parity and one stop bit give 1 + 8 + 0 + 1 = 10; 7 data bits with parity and one
// and a half stop bits give 10.5, hence the double.
double TSeryCommDevice::BitsPerCharacter() const
{
    double stop = 1;
    if (d->StopBits == QSerialPort::OneAndHalfStop)
        stop = 1.5;
    else if (d->StopBits == QSerialPort::TwoStop)
        stop = 2;
    const int parity = d->Parity == QSerialPort::NoParity ? 0 : 1;
    return 1 + int(d->DataBits) + parity + stop;
}

// Does not go through Change: an open port stays open, and the new map counts from the next
// DevicePath on.
void TSeryCommDevice::SetPortMapFile(const QString& path)
{
    d->PortMapFile = path;
}

QString TSeryCommDevice::PortMapFile() const
{
    return d->PortMapFile;
}

// Worked out anew at each call, so an entry that appears in the map file takes over from the
// pending device without a further call.
QString TSeryCommDevice::DevicePath() const
{
    const int n = PortMap::ComNumber(d->PortName);
    if (!d->PendingDevice.isEmpty() && n > 0 && !PortMap::Entries(d->PortMapFile).contains(n))
        return d->PendingDevice;
    return PortMap::DeviceForName(d->PortMapFile, d->PortName);
}

void TSeryCommDevice::SetPortSources(const SerialPortSources& sources)
{
    d->Sources = sources;
}

const SerialPortSources& TSeryCommDevice::PortSources() const
{
    return d->Sources;
}
