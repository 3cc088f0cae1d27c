#pragma once
// SerialWorker: the side of the serial component that runs on the port's own
// thread. It owns the QSerialPort, moves received bytes into the receive queue
// and queued bytes out to the port, and notices a device that goes away.
//
// The GUI thread reaches it through SerialChannel (the queues and the open
// flag; its header says which lock guards what), through RequestSend, and
// through blocking queued calls of Open and Close. Everything else runs on
// the worker's thread.

#include "serial/SerialChannel.h"
#include "serial/TSeryCommDevice.h"

#include <QObject>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <atomic>

// What an open needs, copied on the GUI thread and handed to the worker.
struct LineSettings {
    QString Label;            // "COM5 (/dev/ttyUSB0)", for messages
    QString Device;           // as configured; opened by the path it resolves to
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
    // waits to be handled is closed first. A successful open starts clean:
    // the device's input is discarded and the channel's queues emptied, so
    // nothing from before the open is read or sent after it.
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
    void ReceiveDirect();
    void OnSendRequested();
    void OnError(QSerialPort::SerialPortError error);

private:
    void MakePort();
    void TakeOverReading();
    void DropReader();
    QString AddXonXoff();
    void CloseQuietly();
    // Queues bytes read from the port and has them served or reported.
    void Queue(const uint8_t* bytes, int count);
    // Closes the port from the event loop, as lost.
    void LoseLater(const QString& detail);
    void Lose(quint64 session, const QString& detail);

    SerialChannel& Channel;
    std::atomic<bool> SendRequested{false};  // a queued OnSendRequested is on its way

    // Worker thread only.
    QSerialPort* Port = nullptr;  // a child, made on the first open
    quint64 Session = 0;          // counts opens and closes; a stale loss report is ignored
    QString SessionLabel;
    bool Closing = false;
    // Reads the open port's descriptor straight into the receive queue, in
    // place of QSerialPort's notifier, which is off while it exists; without
    // it (QSerialPort has no such notifier to turn off), Receive takes what
    // QSerialPort read.
    QSocketNotifier* Reader = nullptr;
};
