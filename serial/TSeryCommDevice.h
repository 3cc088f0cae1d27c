#pragma once
// TSeryCommDevice: the serial-port component. One port, opened by name
// ("COM" + n), with receive and transmit queues served by a thread of its own
// so that the port keeps receiving while the GUI thread is busy.
//
// All members are called on the GUI thread, but for Write, ReadChunk and
// Active, which the arrival server (SetArrivalServer) and what a host runs
// on ReceivingThread call on the receiving thread too. Read and Write never wait. Read
// only takes from the receive queue. Write hands the bytes to the device
// itself when nothing waits before them (a non-blocking write of what the
// line takes at once, so an answer leaves without a thread switch) and
// queues the rest for the port's thread. Any change of a line setting closes
// an open port and does not reopen it. Opening the port starts clean: what
// the master sent while it was closed, what was received before and not
// read, and what was queued while it was closed are dropped. Open and close
// failures raise ESerialError with a message naming the port, its device
// and the reason.

#include "serial/PortList.h"

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class QThread;
class QWidget;

// The 15 bit rates indexed by the Baud setting; index 12 (115200) is the default.
extern const int BaudRateTable[15];
constexpr int DefaultBaudIndex = 12;

class TSeryCommDevice : public QObject {
    Q_OBJECT
public:
    explicit TSeryCommDevice(QObject* owner = nullptr);
    ~TSeryCommDevice() override;  // closes the port

    bool Active() const;
    // Opening empties both queues and discards the device's pending input.
    void SetActive(bool open);

    int PortNo() const;
    void SetPortNo(int n);
    QString PortName() const;
    void SetPortName(const QString& name);
    // A COM name that stands for `device` while [Ports] has no entry of its
    // own for it: the settings dialog opens a newly named device this way and
    // writes the entry only once the open succeeded. The next SetPortName or
    // SetPortNo ends it.
    void SetPortName(const QString& name, const QString& device);

    // Index into BaudRateTable; outside 0..14 selects 115200. Reads back 12 for
    // a rate that is not in the table.
    int Baud() const;
    void SetBaud(int index);
    int BaudRate() const;
    void SetBaudRate(int bitsPerSecond);

    QSerialPort::DataBits DataBits() const;
    void SetDataBits(QSerialPort::DataBits bits);
    QSerialPort::Parity Parity() const;
    void SetParity(QSerialPort::Parity parity);
    QSerialPort::StopBits StopBits() const;
    void SetStopBits(QSerialPort::StopBits bits);
    QSerialPort::FlowControl FlowControl() const;  // HardwareControl for Flow::RtsCtsXonXoff
    void SetFlowControl(QSerialPort::FlowControl flow);

    // Flow control as the settings dialog offers it. QSerialPort knows no
    // "both": RtsCtsXonXoff opens the port with RTS/CTS and then turns on
    // XON/XOFF on the line as well (termios IXON | IXOFF; RTS/CTS alone where
    // there is no termios).
    enum class Flow { None, RtsCts, XonXoff, RtsCtsXonXoff };
    Flow FlowMode() const;
    void SetFlowMode(Flow flow);

    // Queue sizes in bytes; a queue of size s holds s - 1 bytes. A new size
    // empties that queue.
    int InBufSize() const;
    void SetInBufSize(int size);
    int OutBufSize() const;
    void SetOutBufSize(int size);

    // Bytes waiting in the receive queue and in the transmit queue.
    int InQueueCount() const;
    int OutQueueCount() const;

    // Copies up to count of the oldest received bytes; returns how many.
    int Read(uint8_t* buffer, int count);
    // Sends or queues as many bytes as fit; returns how many were taken.
    // While the port is closed they wait in the queue, which the next open
    // empties.
    int Write(const uint8_t* bytes, int count);
    // Bytes keep the chunk they arrived in, stamped with MonotonicUs() by the
    // receiving thread as it read them. Copies up to count bytes of the
    // oldest chunk, sets arrivedUs to its stamp, returns how many (0: none).
    int ReadChunk(uint8_t* buffer, int count, uint64_t& arrivedUs);
    // With it on, BytesArrived reports received bytes on the GUI thread; off
    // (as at start) the receiving thread wakes no one but a WaitForReceived.
    void SetArrivalNotify(bool on);
    // With arrival reports on, server runs first on the receiving thread as
    // bytes come, and the report goes out only when it returns false (it
    // could not serve them there). Set while nothing is received, or
    // cleared (nullptr), which waits for a call under way.
    void SetArrivalServer(std::function<bool()> server);
    // The clock of the arrival stamps: monotonic, in microseconds.
    static uint64_t MonotonicUs();
    // The receiving thread, running with an event loop from construction to
    // destruction: what a host has called there (an alarm's timer) runs
    // beside the reading and may call Write, ReadChunk and Active.
    QThread* ReceivingThread() const;
    // Start, data, parity and stop bits of one character at the current settings.
    double BitsPerCharacter() const;

    // Waits at most timeoutMs for the receive queue to hold a byte; true when it does.
    bool WaitForReceived(int timeoutMs);

    // The modal settings dialog. OK applies and, with openAfterOk, opens the port.
    bool SettingsDialog(QWidget* owner, bool openAfterOk);

    // The settings file whose Ports section maps COMn names to devices (see
    // PortMap.h). Without one, COMn stands for /dev/ttyS<n-1>.
    void SetPortMapFile(const QString& path);
    QString PortMapFile() const;

    // Device path that PortName() stands for on this machine (see PortMap.h).
    QString DevicePath() const;

    // Where the settings dialog finds this machine's ports and an open that
    // finds the port busy looks for its holder; SerialPortSources::System()
    // at start.
    void SetPortSources(const SerialPortSources& sources);
    const SerialPortSources& PortSources() const;

signals:
    // The open port was closed by the component because the device went away
    // or failed (a USB adapter pulled, a hang-up). Active() is false by then.
    void ConnectionLost(const QString& message);
    // Bytes came in while SetArrivalNotify is on. One report stands for all
    // that came until the receiver reads the queue.
    void BytesArrived();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
