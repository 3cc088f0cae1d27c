#pragma once
// TSlaveBus: the simulated slaves on one line, as one object that a window or
// a command-line host drives: the line's devices with their routing by
// address (LineDevices.h) and the serial RTU transport that serves them
// (RtuTransport.h: both receptions, the RTU frame, the replies waiting for
// their time). Bytes come and go through the SlaveLink it is given: the
// serial component, or a test's double. More transports may serve the same
// devices beside it, telling what they did through the bus's Events().
//
// What it did goes out as signals, never through a window: every frame cut
// with what became of it, every reply sent, and a frame that passed the CRC
// test (for the activity indicator).
//
// There is always at least one device. Everything runs on the thread the bus
// lives in, but for the requests served on the serial port's thread under
// the engine lock (framework/EngineLock.h): the events of those wait and
// come out of the signals on the bus's thread, in order, within EventSliceMs
// (a request now and then at once, one wake-up of the bus's thread; a run of
// requests a slice at a time, so they do not wake it each), and before any event of
// the bus's own thread and whenever DeliverEvents asks; frames accepted in a
// row among them come out of GoodFrameReceived once. A signal no one hears
// keeps nothing.

#include "framework/EngineClock.h"
#include "modbus/BusEvents.h"
#include "modbus/FaultInjection.h"
#include "modbus/RequestDispatcher.h"
#include "registers/DeviceFile.h"
#include "slave/LineDevices.h"
#include "slave/RtuTransport.h"
#include "slave/SlaveDevice.h"
#include "slave/Transport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

class TSlaveBus : public QObject, private TransportEvents {
    Q_OBJECT
public:
    // On the program's clock (SteadyClock), or on the one given, which
    // outlives the bus.
    explicit TSlaveBus(QObject* parent = nullptr);
    explicit TSlaveBus(EngineClock& clock, QObject* parent = nullptr);
    ~TSlaveBus() override;

    // The clock of the silences, the delays and the arrival stamps.
    EngineClock& Clock() const { return Time; }
    // The devices of the line, and the serial transport that serves them.
    TLineDevices& Devices() { return *Line; }
    const TLineDevices& Devices() const { return *Line; }
    TRtuTransport& Rtu() { return *Serial; }
    const TRtuTransport& Rtu() const { return *Serial; }
    // Where another transport of the same devices tells what it did: its
    // events come out of the bus's signals beside the serial line's, numbered
    // in one sequence.
    TransportEvents& Events() { return *this; }

    // The line; nullptr (as at start) receives nothing and drops the replies.
    void SetLink(SlaveLink* link) { Serial->SetLink(link); }
    // Whether the serial port is open (the runner says so).
    void SetPortOpen(bool open) { Serial->SetPortOpen(open); }
    bool PortOpen() const { return Serial->PortOpen(); }

    // The devices, in the order they were added; at least one.
    int DeviceCount() const { return Line->DeviceCount(); }
    TSlaveDevice& Device(int index) { return Line->Device(index); }
    const TSlaveDevice& Device(int index) const { return Line->Device(index); }
    int IndexOf(const TSlaveDevice* device) const { return Line->IndexOf(device); }
    // A new device at the lowest address that no device answers; nullptr when
    // MaxDeviceCount are there or every address is taken.
    TSlaveDevice* AddDevice() { return Line->AddDevice(); }
    // Removes a device; the last one stays.
    void RemoveDevice(int index) { Line->RemoveDevice(index); }
    // Replaces every device with the given ones (at least one, at most
    // MaxDeviceCount; the caller has checked that no two answer one address).
    // Returns the devices it held, which no request reaches any more.
    std::vector<std::unique_ptr<TSlaveDevice>> ReplaceDevices(std::vector<std::unique_ptr<TSlaveDevice>> devices)
    {
        return Line->ReplaceDevices(std::move(devices));
    }
    // The device that answers a frame for address (1 to 247); nullptr for
    // none, and for 0.
    TSlaveDevice* DeviceAt(uint8_t address) const { return Line->DeviceAt(address); }
    // The device other than `device` that answers one of `addresses`, and
    // the first such address; nullptr when none does.
    TSlaveDevice* Claimant(const std::vector<uint8_t>& addresses, const TSlaveDevice* device,
                           uint8_t* claimed = nullptr) const
    {
        return Line->Claimant(addresses, device, claimed);
    }
    // "device 17" or "device 17 (meter 3)": how messages name a device.
    static QString DeviceTitle(const TSlaveDevice& device) { return TLineDevices::DeviceTitle(device); }

    // Bus mode on or off; either way drops a frame under way.
    void SetBusMode(bool on) { Serial->SetBusMode(on); }
    bool BusMode() const { return Serial->BusMode(); }
    // The line's bit rate and character size, for the silence and the
    // character time of bus mode.
    void SetLineTiming(int bitsPerSecond, double bitsPerCharacter)
    {
        Serial->SetLineTiming(bitsPerSecond, bitsPerCharacter);
    }
    uint32_t BusSilenceUs() const { return Serial->BusSilenceUs(); }
    // The longest gap inside a frame that bus mode tolerates.
    void SetToleratedGapMs(uint32_t ms) { Serial->SetToleratedGapMs(ms); }
    uint32_t ToleratedGapMs() const { return Serial->ToleratedGapMs(); }

    // One run of the polled reception: drains the link, ends the frames whose
    // 11 ms of silence have passed, dispatches the good ones; the serial
    // transport's silence alarm ends the frame under way. Never waits. Does
    // nothing in bus mode. The transport's own 100 ms poll runs it while the
    // port is open.
    void ReceivePolled() { Serial->ReceivePolled(); }
    // Bus mode: takes what arrived, ends a frame whose silence has passed and
    // sets the clock's alarm for the frame under way. Does nothing in polled mode.
    void ReceiveArrived() { Serial->ReceiveArrived(); }
    // Forgets a frame under way, the bytes kept for a continuation and the
    // serial line's replies waiting (the port was opened or closed); another
    // transport's replies stay.
    void ResetReception() { Serial->ResetReception(); }

    // Handles one RTU frame that passed the CRC test (TRtuTransport's, with
    // its bound on the replies a device holds).
    void ProcessRequest(const uint8_t* frame, uint32_t length) { Serial->ProcessRequest(frame, length); }
    static constexpr int MaxRepliesWaiting = TRtuTransport::MaxRepliesWaiting;

    // Whether any device has a fault on.
    bool FaultsOn() const { return Line->FaultsOn(); }
    // The serial line's replies waiting for their time (delayed, or the
    // second part of a split), counted in the parts that are still to go out.
    int RepliesWaiting() const { return Serial->RepliesWaiting(); }

    // Pauses or resumes the behaviours of every device of the line. The
    // pause is the line's: a device added or loaded while it holds starts
    // paused, so what the operator paused stays still until resumed.
    void SetBehavioursPaused(bool paused);
    bool BehavioursPaused() const { return MovingPaused; }
    // The longest the events of requests served on another thread wait.
    static constexpr int EventSliceMs = 10;
    // The bus's thread: the waiting events come out of the signals now.
    void DeliverEvents();

    // Where an exception raised in the bus's own timer goes (the host's
    // error report); without one it is written to the log.
    std::function<void(std::exception_ptr)> OnError;

signals:
    // A frame passed the CRC test and was dispatched (the activity indicator).
    void GoodFrameReceived();
    // Every frame cut, with what became of it, the device that served it (0:
    // none, or a broadcast), the faults injected into it and its sequence
    // number (every frame cut counts, from 1); comes before its reply. A
    // value (BusEvents.h): it may be queued to another thread.
    void FrameHandled(const HandledFrame& frame);
    // Bytes that went out on the line: a reply, or a part of a split one,
    // tied to their request's sequence number, with the whole reply they
    // belong to.
    void ReplySent(const SentReply& sent);
    // A fault was switched on with none on before on any device, or the last
    // one off.
    void FaultsChanged(bool on);
    // A device was added or removed, or all were replaced.
    void DevicesChanged();
    // The behaviours were paused or resumed.
    void BehavioursPausedChanged(bool paused);

private:
    // TransportEvents, for every transport.
    uint64_t NextSequence() override { return ++Sequence; }
    void Handled(const HandledFrame& frame) override;
    void Sent(const SentReply& sent) override;
    void Accepted() override;

    // An event of another thread, waiting for the bus's: a frame handled,
    // bytes sent, or frames accepted (those in a row come out as one: the
    // activity indicator lights once for them).
    struct AcceptedMark {};
    using LaterEvent = std::variant<HandledFrame, SentReply, AcceptedMark>;
    // Whether the caller is another thread; then the event waits, copied
    // only when its signal has a receiver.
    template <typename Event>
    bool Keep(const Event& event);
    void DeliverAlone();
    void SliceEnded();

    EngineClock& Time;
    uint64_t Sequence = 0;  // of the last frame cut
    bool MovingPaused = false;
    std::mutex LaterLock;
    std::vector<LaterEvent> Later;       // under LaterLock
    std::vector<LaterEvent> Delivering;  // the bus's thread: those going out
    bool DeliveringNow = false;
    bool DeliveryDue = false;    // under LaterLock: a delivery or a slice's end is on its way
    QElapsedTimer LastDelivery;  // under LaterLock: when the last events went out
    QTimer Slice;
    std::unique_ptr<TLineDevices> Line;
    std::unique_ptr<TRtuTransport> Serial;
};
