#pragma once
// TRtuTransport: the serial RTU line as a transport of a line's devices. It
// owns what belongs to the wire: both receptions (polled, by a 100 ms poll
// and a silence alarm on its clock, with the 11 ms gap; or bus mode, on
// arrival, with its own silence alarm), the RTU frame around each request and reply, the faults
// that act on the reply's frame, and its replies waiting for their time.
// Bytes come and go through the SlaveLink it is given: the serial
// component, or a test's double. A serial line has one peer: its events
// carry the transport "rtu" and an empty origin.
//
// Everything runs on the thread the transport lives in, but for the polled
// reception's alarms when a host has them call on another thread
// (SetPolledThread), with the engine's state its own there.

#include "framework/EngineClock.h"
#include "modbus/BusReception.h"
#include "modbus/FrameReception.h"
#include "slave/LineDevices.h"
#include "slave/Transport.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

class QThread;

// What the transport needs of a serial line. Time comes from the
// transport's clock.
class SlaveLink {
public:
    // One received byte; false at once when none waits or the line is closed.
    virtual bool ReadByte(uint8_t& byte) = 0;
    // The same with the tick (milliseconds of the transport's clock, 32
    // bits) at which the byte arrived, which the polled reception measures
    // its silence by. arrivedMs comes in holding the tick it is read at: a
    // line that keeps no arrival stamps leaves it so.
    virtual bool ReadStampedByte(uint8_t& byte, uint32_t& arrivedMs)
    {
        (void)arrivedMs;
        return ReadByte(byte);
    }
    // Up to count bytes of the oldest received chunk and its arrival stamp
    // (the transport's clock); 0 when none waits or the line is closed.
    virtual int ReadChunk(uint8_t* buffer, int count, uint64_t& arrivedUs) = 0;
    // Sends a reply frame; dropped without a word while the line is closed.
    virtual void Send(const uint8_t* bytes, uint8_t count) = 0;

protected:
    ~SlaveLink() = default;
};

class TRtuTransport final : public TTransport, private ReceptionPort {
    Q_OBJECT
public:
    // All three outlive the transport.
    TRtuTransport(TLineDevices& devices, TransportEvents& events, EngineClock& clock, QObject* parent = nullptr);
    ~TRtuTransport() override;

    // The line; nullptr (as at start) receives nothing and drops the replies.
    void SetLink(SlaveLink* link);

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

    // One run of the polled reception: drains the link, ends the frames whose
    // 11 ms of silence have passed, dispatches the good ones, and sets the
    // silence alarm for the frame under way, which runs it again when its
    // silence has passed. Never waits. Does nothing in bus mode.
    void ReceivePolled();
    // Whether the polled reception is the one in use on a line. Its poll, a
    // run every PollPeriodMs at a fixed phase on the clock, goes while the
    // port is open too (SetPortOpen); a run that falls a period or more
    // behind is followed by the next phase point after it, not a burst.
    bool Polling() const { return !Bus && Link; }
    static constexpr uint32_t PollPeriodMs = 100;
    // Where the polled reception's alarms (the poll and the silence) call:
    // on `thread`, each run handed to `serve`, which runs it there or has it
    // run later on the transport's thread and takes what it raises; nullptr
    // (as at start): on the transport's thread, what a run raises going to
    // OnError. The alarms keep their times.
    using PolledServe = std::function<void(const std::function<void()>& run)>;
    void SetPolledThread(QThread* thread, PolledServe serve);
    // Bus mode: takes what arrived, ends a frame whose silence has passed and
    // sets the clock's alarm for the frame under way. Does nothing in polled mode.
    void ReceiveArrived();
    // Forgets a frame under way, the bytes kept for a continuation and this
    // line's replies waiting (the port was opened or closed).
    void ResetReception();

    // Handles one RTU frame that passed the CRC test: the device its address
    // routes to serves its PDU, then the reply goes on the link and out as
    // events. Faults strike only requests a device answers; they act on the
    // reply's RTU frame. A device's replies leave in the order of its
    // requests: a delayed one holds that device's later ones back, as a busy
    // device would, and no other device's.
    //
    // The bound: a device still answering holds at most MaxRepliesWaiting
    // replies (a split one counts once until its last part is out), as a real
    // device works on one reply and has room for one request behind it. A
    // request for a device whose replies fill that room is not taken: it is
    // neither carried out nor counted by the faults, no reply comes, and the
    // event says DeviceBusy. So the replies waiting stay bounded however fast
    // a master asks a device that answers late. A broadcast makes no reply
    // and is always taken.
    void ProcessRequest(const uint8_t* frame, uint32_t length);
    static constexpr int MaxRepliesWaiting = 2;

    int RepliesWaiting() const override { return Replies.Count(); }

    // Where an exception raised in the transport's own timer goes; without
    // one it is written to the log.
    std::function<void(std::exception_ptr)> OnError;

private:
    // ReceptionPort, for both receptions.
    bool ReadByte(uint8_t& byte, uint32_t& arrivedTick) override;
    uint32_t TickNow() override;
    void Dispatch(const uint8_t* frame, uint16_t length) override;
    void FrameAccepted() override;
    void FrameDropped(const uint8_t* frame, uint16_t length) override;

    void Reply(HandledFrame handled, const LineResult& result);
    // The event of a frame cut, numbered.
    HandledFrame Handled(const uint8_t* frame, uint32_t length, FrameOutcome outcome);
    void Transmit(const uint8_t* bytes, uint32_t length);
    void Transmit(const SentReply& sent);
    // The poll's alarm: the next one at its phase, then a run.
    void Poll();
    // Starts the poll when the polled reception is in use on an open port,
    // stops it otherwise.
    void UpdatePoll();
    void RunPolledAlarm(void (TRtuTransport::*step)());
    // Runs what an alarm calls; what it raises goes to OnError, or the log.
    void Guard(const std::function<void()>& run, const char* reception);
    TLineDevices& Devices;
    TransportEvents& Events;
    EngineClock& Time;
    SlaveLink* Link = nullptr;
    bool Bus = false;
    BusReception BusFrames{*this};
    std::unique_ptr<ClockAlarm> BusDeadline;
    ReplyQueue Replies;
    PolledFrame Polled;  // the frame the polled reception is cutting
    std::unique_ptr<ClockAlarm> PollAlarm;
    std::unique_ptr<ClockAlarm> SilenceAlarm;  // the frame under way's silence has passed
    uint64_t PollDueUs = 0;                    // the time the poll was last armed for
    PolledServe Serve;
};
