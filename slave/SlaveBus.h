#pragma once
// TSlaveBus: the simulated slaves on one line, as one object that a window or
// a command-line host drives. It owns the line's side of things: both
// receptions (polled by a 100 ms timer of the host, with the 11 ms gap; or
// bus mode, on arrival, with its own silence timer), the RTU frame around
// each request and reply, the replies waiting for their time, and the
// devices, with the choice of device per frame by a table indexed by
// address. Bytes come and go through the SlaveLink it is given: the serial
// component, or a test's double.
//
// What it did goes out as signals, never through a window: every frame cut
// with what became of it, every reply sent, and a frame that passed the CRC
// test (for the activity indicator).
//
// There is always at least one device. Everything runs on the thread the bus
// lives in.

#include "framework/EngineClock.h"
#include "modbus/BusEvents.h"
#include "modbus/BusReception.h"
#include "modbus/FaultInjection.h"
#include "modbus/FrameReception.h"
#include "modbus/FrameSummary.h"
#include "modbus/RequestDispatcher.h"
#include "registers/DeviceFile.h"
#include "slave/SlaveDevice.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What the bus needs of a serial line. Time comes from the bus's clock.
class SlaveLink {
public:
    // One received byte; false at once when none waits or the line is closed.
    virtual bool ReadByte(uint8_t& byte) = 0;
    // The same with the tick (milliseconds of the bus's clock, 32 bits) at
    // which the byte arrived, which the polled reception measures its
    // silence by. arrivedMs comes in holding the tick it is read at: a line
    // that keeps no arrival stamps leaves it so.
    virtual bool ReadStampedByte(uint8_t& byte, uint32_t& arrivedMs)
    {
        (void)arrivedMs;
        return ReadByte(byte);
    }
    // Up to count bytes of the oldest received chunk and its arrival stamp
    // (the bus's clock); 0 when none waits or the line is closed.
    virtual int ReadChunk(uint8_t* buffer, int count, uint64_t& arrivedUs) = 0;
    // Sends a reply frame; dropped without a word while the line is closed.
    virtual void Send(const uint8_t* bytes, uint8_t count) = 0;
    // Sleeps at most timeoutMs, less when a byte arrives.
    virtual void WaitForByte(uint32_t timeoutMs) = 0;

protected:
    ~SlaveLink() = default;
};

class TSlaveBus : public QObject, private ReceptionPort {
    Q_OBJECT
public:
    // On the program's clock (SteadyClock), or on the one given, which
    // outlives the bus.
    explicit TSlaveBus(QObject* parent = nullptr);
    explicit TSlaveBus(EngineClock& clock, QObject* parent = nullptr);
    ~TSlaveBus() override;

    // The clock of the silences, the delays and the arrival stamps.
    EngineClock& Clock() const { return Time; }

    // The line; nullptr (as at start) receives nothing and drops the replies.
    void SetLink(SlaveLink* link);

    // The devices, in the order they were added; at least one.
    int DeviceCount() const { return int(Members.size()); }
    TSlaveDevice& Device(int index) { return *Members[size_t(index)]; }
    const TSlaveDevice& Device(int index) const { return *Members[size_t(index)]; }
    int IndexOf(const TSlaveDevice* device) const;
    // A new device at the lowest address that no device answers; nullptr when
    // MaxDeviceCount are there or every address is taken.
    TSlaveDevice* AddDevice();
    // Removes a device; the last one stays.
    void RemoveDevice(int index);
    // Replaces every device with the given ones (at least one, at most
    // MaxDeviceCount; the caller has checked that no two answer one address).
    void ReplaceDevices(std::vector<std::unique_ptr<TSlaveDevice>> devices);
    // The device that answers a frame for address (1 to 247); nullptr for
    // none, and for 0.
    TSlaveDevice* DeviceAt(uint8_t address) const { return Route[address]; }
    // The device other than `device` that answers one of `addresses`, and
    // the first such address; nullptr when none does.
    TSlaveDevice* Claimant(const std::vector<uint8_t>& addresses, const TSlaveDevice* device,
                           uint8_t* claimed = nullptr) const;
    // "device 17" or "device 17 (meter 3)": how messages name a device.
    static QString DeviceTitle(const TSlaveDevice& device);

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
    // sets the clock's alarm for the frame under way. Does nothing in polled mode.
    void ReceiveArrived();
    // Forgets a frame under way, the bytes kept for a continuation and the
    // replies waiting (the port was opened or closed).
    void ResetReception();

    // Handles one RTU frame that passed the CRC test: the device it is for
    // serves its PDU, then the reply goes on the link and out as signals.
    // Faults strike only requests a device answers; they act on the reply's
    // RTU frame. A device's replies leave in the order of its requests: a
    // delayed one holds that device's later ones back, as a busy device
    // would, and no other device's.
    //
    // The bound: a device still answering holds at most MaxRepliesWaiting
    // replies (a split one counts once until its last part is out), as a real
    // device works on one reply and has room for one request behind it. A
    // request for a device whose replies fill that room is not taken: it is
    // neither carried out nor counted by the faults, no reply comes, and
    // FrameHandled says DeviceBusy. So the replies waiting stay bounded
    // however fast a master asks a device that answers late. A broadcast
    // makes no reply and is always taken.
    void ProcessRequest(const uint8_t* frame, uint32_t length);
    static constexpr int MaxRepliesWaiting = 2;

    // Whether any device has a fault on.
    bool FaultsOn() const;
    // Replies waiting for their time (delayed, or the second part of a split),
    // counted in the parts that are still to go out.
    int RepliesWaiting() const { return int(Outbox.size()); }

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

private:
    // ReceptionPort, for both receptions.
    bool ReadByte(uint8_t& byte, uint32_t& arrivedTick) override;
    uint32_t TickNow() override;
    void WaitForByte(uint32_t timeoutMs) override;
    void Dispatch(const uint8_t* frame, uint16_t length) override;
    void FrameAccepted() override;
    void FrameDropped(const uint8_t* frame, uint16_t length) override;

    void Adopt(TSlaveDevice& device);
    void Reroute();
    void DeviceFaultsChanged();
    bool AnyMoreFunctions() const;
    void Broadcast(const uint8_t* pdu, uint32_t length, DispatchResult& result);
    void Reply(HandledFrame handled, const DispatchResult& result, TSlaveDevice* device);
    // The event of a frame cut, numbered.
    HandledFrame Handled(const uint8_t* frame, uint32_t length, FrameOutcome outcome);
    void Transmit(const uint8_t* bytes, uint32_t length);
    void SendDue();

    std::vector<std::unique_ptr<TSlaveDevice>> Members;
    uint64_t Sequence = 0;  // of the last frame cut
    TSlaveDevice* Route[256] = {};  // by device address; [0] stays empty
    bool AnyFaults = false;
    bool MoreFunctions = false;     // any device serves the functions beyond the six
    SlaveLink* Link = nullptr;
    bool Bus = false;
    BusReception BusFrames{*this};
    EngineClock& Time;
    std::unique_ptr<ClockAlarm> BusDeadline;

    struct Outgoing {
        uint64_t DueUs;  // on the bus's clock
        const TSlaveDevice* From;
        bool EndsReply;  // the last part of a reply: a split's first part is not
        SentReply Sent;  // the bytes to go, as the monitors hear of them
    };
    // The latest time a reply of `device` waits for; none waits without one.
    std::optional<uint64_t> LastDue(const TSlaveDevice* device) const;
    // The replies of `device` not yet sent whole.
    int RepliesWaitingOf(const TSlaveDevice* device) const;
    // In the order of the times due, replies of one time in the order queued.
    void Queue(Outgoing out);
    void DropRepliesOf(const TSlaveDevice* device);
    std::deque<Outgoing> Outbox;
    std::unique_ptr<ClockAlarm> OutboxAlarm;
};
