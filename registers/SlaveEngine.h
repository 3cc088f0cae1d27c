#pragma once
// TSlaveEngine: the simulated Modbus slave as one object that a window or a
// command-line host drives. It owns the register tables, the four row lists
// with their import counts (so the listed-address checks and the row updates
// work with no view attached), both receptions (polled by a 100 ms timer of
// the host, with the 11 ms gap; or bus mode, on arrival, with its own silence
// timer), and the dispatcher. Bytes come and go through the SlaveLink it is
// given: the serial component, or a test's double.
//
// What it did goes out as signals, never through a window: every frame cut
// with what became of it, every reply sent, and a frame that passed the CRC
// test (for the activity indicator). The row lists are models; views show them.
//
// Everything runs on the thread the engine lives in.

#include "framework/KeyValueRows.h"
#include "modbus/BusReception.h"
#include "modbus/FaultInjection.h"
#include "modbus/FrameReception.h"
#include "modbus/ProtocolOptions.h"
#include "modbus/RequestDispatcher.h"
#include "registers/RegisterBank.h"
#include "registers/RegisterRows.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

// What the engine needs of a serial line.
class SlaveLink {
public:
    // One received byte; false at once when none waits or the line is closed.
    virtual bool ReadByte(uint8_t& byte) = 0;
    // Up to count bytes of the oldest received chunk and its arrival stamp
    // (NowUs's clock); 0 when none waits or the line is closed.
    virtual int ReadChunk(uint8_t* buffer, int count, uint64_t& arrivedUs) = 0;
    // Sends a reply frame; dropped without a word while the line is closed.
    virtual void Send(const uint8_t* bytes, uint8_t count) = 0;
    // Sleeps at most timeoutMs, less when a byte arrives.
    virtual void WaitForByte(uint32_t timeoutMs) = 0;
    // The 32-bit millisecond counter of the polled reception.
    virtual uint32_t TickNow() = 0;
    // The monotonic microsecond clock of the arrival stamps.
    virtual uint64_t NowUs() = 0;

protected:
    ~SlaveLink() = default;
};

class TSlaveEngine : public QObject, public SlaveHost, private ReceptionPort {
    Q_OBJECT
public:
    enum Table { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

    explicit TSlaveEngine(QObject* parent = nullptr);
    ~TSlaveEngine() override;

    // The line; nullptr (as at start) receives nothing and drops the replies.
    void SetLink(SlaveLink* link);

    // The device address as typed. Only 1 to 247 is a device address: with
    // anything else (0, 248, text, nothing) no request is answered, and
    // nothing is raised.
    void SetDeviceAddressText(const QString& text);
    const QString& DeviceAddressText() const { return AddressText; }
    bool DeviceAddressValid() const { return Address != 0; }
    void SetAddressCheck(bool on) { CheckAddresses = on; }
    // Whether the value cells of a register list are written in hex.
    void SetValuesInHex(Table table, bool hex) { ValuesHex[table] = hex; }

    // Bus mode on or off; either way drops a frame under way.
    void SetBusMode(bool on);
    bool BusMode() const { return Bus; }
    // The line's bit rate and character size, for the silence and the
    // character time of bus mode.
    void SetLineTiming(int bitsPerSecond, double bitsPerCharacter);
    uint32_t BusSilenceUs() const { return BusFrames.Silence(); }
    // The longest gap inside a frame that bus mode tolerates.
    void SetToleratedGapMs(uint32_t ms);
    uint32_t ToleratedGapMs() const { return BusFrames.ToleratedGap() / 1000; }

    // One run of the polled reception: drains the link, cuts frames at 11 ms
    // of silence, dispatches the good ones. Does nothing in bus mode.
    void ReceivePolled();
    // Bus mode: takes what arrived, ends a frame whose silence has passed and
    // sets the timer for the frame under way. Does nothing in polled mode.
    void ReceiveArrived();
    // Forgets a frame under way and the bytes kept for a continuation (the
    // port was opened or closed).
    void ResetReception();

    // Handles one frame that passed the CRC test: the dispatch, then the
    // reply on the link and the signals.
    void ProcessRequest(const uint8_t* frame, uint32_t length);

    // The protocol additions (more functions, broadcast writes, more device
    // addresses); all off at start. They take effect with the next frame.
    void SetProtocolOptions(const ProtocolOptions& options);
    const ProtocolOptions& Protocol() const { return Options; }

    // Faults committed on purpose (all off at start); new settings take effect
    // with the next request. Replies leave in the order of their requests: a
    // delayed one holds those after it back, as a busy device would. With
    // every fault off, a request costs one test more.
    void SetFaults(const FaultSettings& settings);
    const FaultSettings& Faults() const { return FaultPlan.Settings(); }
    bool FaultsOn() const { return FaultPlan.Active(); }
    FaultInjector& Injector() { return FaultPlan; }
    // Replies waiting for their time (delayed, or the second part of a split).
    int RepliesWaiting() const { return int(Outbox.size()); }

    // Where an exception raised in the engine's own timer goes (the host's
    // error report); without one it is written to the log.
    std::function<void(std::exception_ptr)> OnError;

    RegisterBank& Bank() { return *Cells; }
    DataTables Tables();
    TKeyValueRows& Rows(Table table) { return *Lists[table].Rows; }
    RegisterRowTable& RowTable(Table table) { return *Lists[table].Operations; }
    // Rows imported into each list since start.
    int32_t ImportedRows[4] = {};
    uint8_t ReplyData[ReplyDataSize] = {};

    // SlaveHost
    int32_t DeviceAddress() override;
    bool AddressCheckOn() override { return CheckAddresses; }
    bool IsCoilListed(uint16_t address) override;
    bool IsDiscreteListed(uint16_t address) override;
    bool IsHoldingListed(uint16_t address) override;
    bool IsInputRegListed(uint16_t address) override;
    void ShowCoilValue(uint16_t address, uint16_t value) override;
    void ShowHoldingValue(uint16_t address, uint16_t value) override;

signals:
    // A frame passed the CRC test and was dispatched (the activity indicator).
    void GoodFrameReceived();
    // Every frame cut, with what became of it and the faults injected into
    // it; comes before its reply.
    void FrameHandled(const uint8_t* frame, uint32_t length, FrameOutcome outcome, uint8_t exceptionCode,
                      const InjectedFaults& injected);
    // Bytes that went out on the line: a reply, or a part of a split one.
    void ReplySent(const uint8_t* frame, uint32_t length);
    // A fault was switched on with none on before, or the last one off.
    void FaultsChanged(bool on);

private:
    // ReceptionPort, for both receptions.
    bool ReadByte(uint8_t& byte) override;
    uint32_t TickNow() override;
    void WaitForByte(uint32_t timeoutMs) override;
    void Dispatch(const uint8_t* frame, uint16_t length) override;
    void FrameAccepted() override;
    void FrameDropped(const uint8_t* frame, uint16_t length) override;
    void Reply(const uint8_t* frame, uint32_t length, const DispatchResult& result, const InjectedFaults& injected);
    void Transmit(const uint8_t* bytes, uint32_t length);
    void SendDue();

    struct List {
        std::unique_ptr<TKeyValueRows> Rows;
        std::unique_ptr<RegisterRowTable> Operations;
    };

    std::unique_ptr<RegisterBank> Cells;
    List Lists[4];
    bool ValuesHex[4] = {};
    SlaveLink* Link = nullptr;
    QString AddressText = QStringLiteral("1");
    int32_t Address = 1;  // 0: the text is no device address
    bool CheckAddresses = false;
    bool Bus = false;
    BusReception BusFrames{*this};
    QTimer BusDeadline;

    ProtocolOptions Options;
    FaultInjector FaultPlan;
    struct Outgoing {
        QByteArray Bytes;
        uint64_t DueUs;  // on TSeryCommDevice::MonotonicUs's clock
    };
    std::deque<Outgoing> Outbox;
    QTimer OutboxTimer;
};
