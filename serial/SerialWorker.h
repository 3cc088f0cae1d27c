#pragma once
// SerialWorker: the side of the serial component that runs on the port's own
// thread. It owns the QSerialPort, moves received bytes into the receive queue
// and queued bytes out to the port, and notices a device that goes away.
//
// The GUI thread reaches it through SerialChannel (the queues and the open
// flag, safe from either thread), through RequestSend, and through blocking
// queued calls of Open and Close. Everything else runs on the worker's thread.

#include "serial/ByteRing.h"
#include "serial/TSeryCommDevice.h"

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// What an open needs, copied on the GUI thread and handed to the worker.
struct LineSettings {
    QString Label;  // "COM5 (/dev/ttyUSB0)", for messages
    QString Device;  // as configured; opened by the path it resolves to
    QStringList LockFolders;  // where a busy port's holder is looked for
    int Rate = 115200;
    QSerialPort::DataBits DataBits = QSerialPort::Data8;
    QSerialPort::Parity Parity = QSerialPort::NoParity;
    QSerialPort::StopBits StopBits = QSerialPort::OneStop;
    TSeryCommDevice::Flow Flow = TSeryCommDevice::Flow::None;
};

// The QSerialPort setting a flow mode opens with; RtsCtsXonXoff opens with
// RTS/CTS and gets XON/XOFF from termios afterwards.
QSerialPort::FlowControl QtFlowControl(TSeryCommDevice::Flow flow);

// What the GUI thread and the worker share. The receive queue has one
// producer (the worker) and one consumer (the GUI thread); the transmit queue
// the reverse. Each queue is touched under its own mutex only.
struct SerialChannel {
    explicit SerialChannel(int queueSize) : Rx(queueSize), Tx(queueSize) {}

    // Set and cleared by the worker; the GUI thread reads it.
    std::atomic<bool> Active{false};

    // Receive side, under RxLock. The bytes keep the chunks they arrived in:
    // each chunk's arrival time (monotonic microseconds, taken by the worker
    // as it reads them) and how many of its bytes are still queued.
    struct Chunk {
        uint64_t ArrivedUs;
        int Bytes;
    };
    std::mutex RxLock;
    std::condition_variable RxArrived;  // notified after bytes went in, and on a close
    ByteRing Rx;
    std::deque<Chunk> RxChunks;

    // Queues what fits of a chunk read at arrivedUs; returns how much.
    int PutReceived(const uint8_t* bytes, int count, uint64_t arrivedUs);
    // Takes up to count of the oldest bytes, across chunks.
    int TakeReceived(uint8_t* out, int count);
    // Takes up to count bytes of the oldest chunk, and its arrival time.
    int TakeChunk(uint8_t* out, int count, uint64_t& arrivedUs);
    void ResizeRx(int size);

    // With NotifyArrival on, the worker reports received bytes to the GUI
    // thread; ArrivalPending keeps it to one report on its way at a time (the
    // receiver clears it before it drains the queue).
    std::atomic<bool> NotifyArrival{false};
    std::atomic<bool> ArrivalPending{false};

    // Transmit side, under TxLock. While the port's own buffer is empty and
    // nothing waits in Tx, a write goes straight to the device from the
    // thread that makes it, without waking the worker; the rest waits in Tx
    // for the worker. Fd is the open port's descriptor (-1 when closed).
    std::mutex TxLock;
    ByteRing Tx;
    int Fd = -1;
    bool PortBuffered = false;  // bytes wait in QSerialPort's own buffer

    // Writes what the device takes at once, when the order allows it; returns
    // how many bytes went out. Caller holds TxLock.
    int WriteDirect(const uint8_t* bytes, int count);
};

class SerialWorker : public QObject {
    Q_OBJECT
public:
    // The channel outlives the worker.
    explicit SerialWorker(SerialChannel& channel);

    // Any thread: has the worker send what waits in the transmit queue, when
    // the port is open. Requests made before the worker got to the first one
    // are served by it.
    void RequestSend();

public slots:
    // Empty on success, else the reason. A port still open because a loss
    // waits to be handled is closed first.
    QString Open(const LineSettings& settings);
    // Empty on success, else the reason; the port is closed either way.
    QString Close();
    // Hands the port what waits in the transmit queue, up to SendChunk bytes
    // pending in the port at a time.
    void SendPending();

signals:
    // The open port was closed by the worker because the device went away or
    // failed. Active is false by then.
    void ConnectionLost(const QString& message);
    // Bytes were queued while NotifyArrival is on (one report at a time).
    void BytesArrived();

private slots:
    void Receive();
    void OnSendRequested();
    void OnError(QSerialPort::SerialPortError error);

private:
    void MakePort();
    QString AddXonXoff();
    void CloseQuietly();
    void ForgetDescriptor();
    void Lose(quint64 session, const QString& detail);

    SerialChannel& Channel;
    std::atomic<bool> SendRequested{false};  // a queued OnSendRequested is on its way

    // Worker thread only.
    QSerialPort* Port = nullptr;  // a child, made on the first open
    quint64 Session = 0;          // counts opens and closes; a stale loss report is ignored
    QString SessionLabel;
    bool Closing = false;
};
