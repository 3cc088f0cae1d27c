#include "slave/RtuTransport.h"

#include "modbus/FrameCodec.h"
#include "modbus/RequestLayout.h"

#include <QtGlobal>

#include <algorithm>
#include <optional>

TRtuTransport::TRtuTransport(TLineDevices& devices, TransportEvents& events, EngineClock& clock, QObject* parent)
    : TTransport(RtuTransport(), parent), Devices(devices), Events(events), Time(clock),
      Replies(clock, [this](const SentReply& sent) { Transmit(sent); })
{
    BusFrames.SetMoreFunctions(Devices.MoreFunctions());
    connect(&Devices, &TLineDevices::Rerouted, this, [this] { BusFrames.SetMoreFunctions(Devices.MoreFunctions()); });
    connect(&Devices, &TLineDevices::DeviceGoing, this, [this](const TSlaveDevice* device) { Replies.DropOf(device); });
    // The clock calls in here: what the dispatch raises stops at this frame.
    BusDeadline = Time.NewAlarm([this] { Guard([this] { ReceiveArrived(); }, "bus reception"); });
    SetPolledThread(nullptr, nullptr);
    connect(this, &TTransport::PortOpenChanged, this, [this] { UpdatePoll(); });
}

TRtuTransport::~TRtuTransport() = default;

void TRtuTransport::SetLink(SlaveLink* link)
{
    Link = link;
    ResetReception();
    UpdatePoll();
}

void TRtuTransport::SetBusMode(bool on)
{
    Bus = on;
    ResetReception();
    UpdatePoll();
    if (Bus)
        ReceiveArrived();  // what came before the switch
}

void TRtuTransport::SetPolledThread(QThread* thread, PolledServe serve)
{
    const bool polled = PollAlarm && PollAlarm->Armed();
    const std::optional<uint64_t> silenceDue =
        SilenceAlarm && SilenceAlarm->Armed() ? std::optional<uint64_t>(Time.NowUs()) : std::nullopt;
    // The old alarms go first: a call of theirs under way ends before.
    PollAlarm.reset();
    SilenceAlarm.reset();
    Serve = std::move(serve);
    PollAlarm = Time.NewAlarmOn(thread, [this] { RunPolledAlarm(&TRtuTransport::Poll); });
    SilenceAlarm = Time.NewAlarmOn(thread, [this] { RunPolledAlarm(&TRtuTransport::ReceivePolled); });
    if (polled)
        PollAlarm->CallAt(PollDueUs);
    if (silenceDue)
        SilenceAlarm->CallAt(*silenceDue);  // the run finds what the silence still needs
}

// The clock calls in here: what the dispatch raises stops at this run.
void TRtuTransport::RunPolledAlarm(void (TRtuTransport::*step)())
{
    const std::function<void()> run = [this, step] { (this->*step)(); };
    if (Serve) {
        Serve(run);
        return;
    }
    Guard(run, "polled reception");
}

void TRtuTransport::Guard(const std::function<void()>& run, const char* reception)
{
    try {
        run();
    } catch (...) {
        if (OnError)
            OnError(std::current_exception());
        else
            qWarning("An exception left the %s's timer", reception);
    }
}

void TRtuTransport::UpdatePoll()
{
    if (!Polling() || !PortOpen()) {
        PollAlarm->Cancel();
        return;
    }
    if (PollAlarm->Armed())
        return;
    PollDueUs = Time.NowUs() + uint64_t(PollPeriodMs) * 1000;
    PollAlarm->CallAt(PollDueUs);
}

void TRtuTransport::Poll()
{
    // Stopped while this run was on its way to the transport's thread.
    if (!Polling() || !PortOpen())
        return;
    // The next poll is armed first: a run that raises leaves it in place.
    constexpr uint64_t periodUs = uint64_t(PollPeriodMs) * 1000;
    const uint64_t nowUs = Time.NowUs();
    uint64_t next = PollDueUs + periodUs;
    if (next <= nowUs)
        next += ((nowUs - next) / periodUs + 1) * periodUs;
    PollDueUs = next;
    PollAlarm->CallAt(next);
    ReceivePolled();
}

void TRtuTransport::SetLineTiming(int bitsPerSecond, double bitsPerCharacter)
{
    BusFrames.SetSilenceUs(::BusSilenceUs(bitsPerSecond, bitsPerCharacter));
    BusFrames.SetCharacterUs(CharacterUs(bitsPerSecond, bitsPerCharacter));
}

void TRtuTransport::SetToleratedGapMs(uint32_t ms)
{
    BusFrames.SetToleratedGapUs(std::min(ms, 60000u) * 1000);
}

void TRtuTransport::ResetReception()
{
    BusFrames.Reset();
    BusDeadline->Cancel();
    Polled.Clear();
    SilenceAlarm->Cancel();
    Replies.Clear();  // nothing from before an open goes out after it
}

void TRtuTransport::ReceivePolled()
{
    if (Bus)
        return;
    // Cancelled first: a run that raises has dropped the frame it ended.
    SilenceAlarm->Cancel();
    if (const uint32_t silenceMs = ReceiveFrames(*this, Polled))
        SilenceAlarm->CallAt((Time.NowUs() / 1000 + silenceMs) * 1000);
}

void TRtuTransport::ReceiveArrived()
{
    if (!Bus)
        return;
    if (Link) {
        uint8_t chunk[512];
        uint64_t stampUs = 0;
        while (const int count = Link->ReadChunk(chunk, int(sizeof chunk), stampUs))
            BusFrames.Arrived(chunk, size_t(count), stampUs);
    }
    BusFrames.Poll(Time.NowUs());
    if (const std::optional<uint64_t> deadline = BusFrames.Deadline())
        BusDeadline->CallAt(*deadline);  // the frame is ended at the first look after its silence
    else
        BusDeadline->Cancel();
}

// The RTU frame around the PDU: its first byte chooses the device, its last
// two are the CRC the reception has checked.
void TRtuTransport::ProcessRequest(const uint8_t* frame, uint32_t length)
{
    LineResult result;
    if (length < MinDispatchedFrame) {
        result.Dispatch.Outcome = FrameOutcome::TooShort;
    } else {
        const uint8_t address = frame[0];
        const TSlaveDevice* device = Devices.DeviceAt(address);
        if (device && Replies.WaitingOf(QString(), device) >= MaxRepliesWaiting) {
            result.Dispatch.Outcome = FrameOutcome::DeviceBusy;  // not taken: see the bound in RtuTransport.h
        } else {
            LineRequest request;
            request.Transport = Name();
            request.Unit = address;
            request.Pdu = frame + 1;
            request.Length = length - RtuFrameOverhead;
            request.ReplyRoom = MaxRtuReplyPdu;
            Devices.Serve(request, result);
        }
    }
    HandledFrame handled = Handled(frame, length, result.Dispatch.Outcome);
    handled.ExceptionCode = result.Dispatch.ExceptionCode;
    handled.Injected = result.Injected;
    handled.ServedBy = result.ServedBy;
    Reply(std::move(handled), result);
    Devices.Taken(result);  // after the reply is made: its faults are done with
}

HandledFrame TRtuTransport::Handled(const uint8_t* frame, uint32_t length, FrameOutcome outcome)
{
    HandledFrame handled = RtuFrameHandled(frame, length);
    handled.ArrivedUs = Time.NowUs();
    handled.Sequence = Events.NextSequence();
    handled.Outcome = outcome;
    return handled;
}

void TRtuTransport::Reply(HandledFrame handled, const LineResult& result)
{
    const InjectedFaults injected = result.Injected;
    const DispatchResult& made = result.Dispatch;
    TSlaveDevice* const device = result.Device;
    uint8_t reply[MaxRequestFrame];
    const uint8_t address = uint8_t(handled.Unit);
    const uint32_t replyLength =
        made.ReplyLength > 0
            ? PutRtuFrame(reply, address, made.Reply, std::min<uint32_t>(made.ReplyLength, MaxRtuReplyPdu))
            : 0;
    const bool sends = replyLength > 0 && !injected.NoReply;
    // Straight out unless something is done to this reply or an earlier one
    // still waits.
    const std::optional<uint64_t> waiting = device ? Replies.LastDue(QString(), device) : std::nullopt;
    const bool atOnce = sends && !injected.Any() && !waiting;
    if (atOnce)
        Transmit(reply, replyLength);
    const uint64_t sequence = handled.Sequence;
    Events.Handled(handled);
    if (!sends)
        return;
    const QByteArray whole(reinterpret_cast<const char*>(reply), int(replyLength));
    if (atOnce) {
        SentReply sent = RtuReplySent(whole, whole);
        sent.Sequence = sequence;
        Events.Sent(sent);
        return;
    }
    const FaultInjector& faults = device->Injector();
    QByteArray bytes = whole;
    if (injected.Corrupt)
        bytes.truncate(int(faults.Corrupt(reinterpret_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()))));
    // After the delay, and never before a reply that is still waiting.
    uint64_t dueUs = Time.NowUs() + uint64_t(injected.DelayMs) * 1000;
    if (waiting)
        dueUs = std::max(dueUs, *waiting);
    const auto part = [&](QByteArray partBytes, int number, int parts) {
        SentReply sent = RtuReplySent(std::move(partBytes), bytes);
        sent.MadeLength = replyLength;
        sent.Sequence = sequence;
        sent.Part = number;
        sent.Parts = parts;
        sent.Injected = injected;
        return sent;
    };
    Replies.QueueReply(dueUs, device, bytes, injected.Split, part);
    Replies.SendDue();
}

void TRtuTransport::Transmit(const uint8_t* bytes, uint32_t length)
{
    if (Link && length > 0)
        Link->Send(bytes, uint8_t(length));
}

void TRtuTransport::Transmit(const SentReply& sent)
{
    Transmit(reinterpret_cast<const uint8_t*>(sent.Bytes.constData()), uint32_t(sent.Bytes.size()));
    Events.Sent(sent);
}

bool TRtuTransport::ReadByte(uint8_t& byte, uint32_t& arrivedTick)
{
    if (!Link)
        return false;
    arrivedTick = TickNow();
    return Link->ReadStampedByte(byte, arrivedTick);
}

// The polled reception's 32-bit millisecond counter, wrapping as it expects.
uint32_t TRtuTransport::TickNow()
{
    return uint32_t(Time.NowUs() / 1000);
}

void TRtuTransport::Dispatch(const uint8_t* frame, uint16_t length)
{
    ProcessRequest(frame, length);
}

void TRtuTransport::FrameAccepted()
{
    Events.Accepted();
}

// A frame that fails the CRC is either damaged or the start of a request
// that was cut short (by a pause, or an adapter that handed it over in
// pieces, which bus mode may still join to what comes next).
void TRtuTransport::FrameDropped(const uint8_t* frame, uint16_t length)
{
    if (length == 0)
        return;
    const bool more = Devices.MoreFunctions();
    const uint32_t whole = RequestLength(frame, length, more);
    const bool start = length < 2 || (IsServedFunction(frame[1], more) && (whole == 0 || length < whole));
    Events.Handled(Handled(frame, length, start ? FrameOutcome::Incomplete : FrameOutcome::BadCrc));
}
