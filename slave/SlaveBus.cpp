#include "slave/SlaveBus.h"

#include <QtGlobal>

#include <algorithm>

TSlaveBus::TSlaveBus(QObject* parent) : TSlaveBus(SteadyClock::Instance(), parent) {}

TSlaveBus::TSlaveBus(EngineClock& clock, QObject* parent) : QObject(parent), Time(clock)
{
    RegisterBusEvents();
    Members.push_back(std::make_unique<TSlaveDevice>());
    Adopt(*Members.back());
    Reroute();
    OutboxAlarm = Time.NewAlarm([this] { SendDue(); });
    BusDeadline = Time.NewAlarm([this] {
        // The clock calls in here: what the dispatch raises stops at this frame.
        try {
            ReceiveArrived();
        } catch (...) {
            if (OnError)
                OnError(std::current_exception());
            else
                qWarning("An exception left the bus reception's timer");
        }
    });
}

TSlaveBus::~TSlaveBus() = default;

void TSlaveBus::Adopt(TSlaveDevice& device)
{
    connect(&device, &TSlaveDevice::AnsweringChanged, this, [this] { Reroute(); });
    connect(&device, &TSlaveDevice::FaultsChanged, this, [this] { DeviceFaultsChanged(); });
}

int TSlaveBus::IndexOf(const TSlaveDevice* device) const
{
    for (size_t i = 0; i < Members.size(); ++i) {
        if (Members[i].get() == device)
            return int(i);
    }
    return -1;
}

TSlaveDevice* TSlaveBus::AddDevice()
{
    if (DeviceCount() >= MaxDeviceCount)
        return nullptr;
    int address = LowestDeviceAddress;
    while (address <= HighestDeviceAddress && Route[address])
        ++address;
    if (address > HighestDeviceAddress)
        return nullptr;
    auto device = std::make_unique<TSlaveDevice>();
    device->SetDeviceAddressText(QString::number(address));
    Members.push_back(std::move(device));
    Adopt(*Members.back());
    Reroute();
    emit DevicesChanged();
    return Members.back().get();
}

void TSlaveBus::RemoveDevice(int index)
{
    if (DeviceCount() <= 1 || index < 0 || index >= DeviceCount())
        return;
    DropRepliesOf(Members[size_t(index)].get());
    Members.erase(Members.begin() + index);
    Reroute();
    DeviceFaultsChanged();
    emit DevicesChanged();
}

void TSlaveBus::ReplaceDevices(std::vector<std::unique_ptr<TSlaveDevice>> devices)
{
    if (devices.empty())
        return;
    for (const auto& device : Members)
        DropRepliesOf(device.get());
    Members = std::move(devices);
    for (auto& device : Members)
        Adopt(*device);
    Reroute();
    DeviceFaultsChanged();
    emit DevicesChanged();
}

// Rebuilt whenever a device's addresses change, so that a frame finds its
// device with one lookup, the 247th as fast as the first. Where two devices
// claim one address (only while an operator types), the earlier one keeps it.
void TSlaveBus::Reroute()
{
    std::fill(std::begin(Route), std::end(Route), nullptr);
    MoreFunctions = false;
    for (const auto& device : Members) {
        for (const uint8_t address : device->AnsweredAddresses()) {
            if (address != 0 && !Route[address])
                Route[address] = device.get();
        }
        MoreFunctions = MoreFunctions || device->Protocol().MoreFunctions;
    }
    BusFrames.SetMoreFunctions(MoreFunctions);
}

TSlaveDevice* TSlaveBus::Claimant(const std::vector<uint8_t>& addresses, const TSlaveDevice* device,
                                  uint8_t* claimed) const
{
    for (const auto& other : Members) {
        if (other.get() == device)
            continue;
        const std::vector<uint8_t> taken = other->AnsweredAddresses();
        for (const uint8_t address : addresses) {
            if (std::binary_search(taken.begin(), taken.end(), address)) {
                if (claimed)
                    *claimed = address;
                return other.get();
            }
        }
    }
    return nullptr;
}

QString TSlaveBus::DeviceTitle(const TSlaveDevice& device)
{
    const QString address = device.DeviceAddressValid() ? QString::number(device.DeviceAddress())
                                                         : QStringLiteral("'%1'").arg(device.DeviceAddressText());
    return device.Name().isEmpty() ? QStringLiteral("device %1").arg(address)
                                   : QStringLiteral("device %1 (%2)").arg(address, device.Name());
}

void TSlaveBus::DeviceFaultsChanged()
{
    const bool on = FaultsOn();
    if (on == AnyFaults)
        return;
    AnyFaults = on;
    emit FaultsChanged(on);
}

bool TSlaveBus::FaultsOn() const
{
    return std::any_of(Members.begin(), Members.end(), [](const auto& device) { return device->FaultsOn(); });
}

void TSlaveBus::SetLink(SlaveLink* link)
{
    Link = link;
    ResetReception();
}

void TSlaveBus::SetBusMode(bool on)
{
    Bus = on;
    ResetReception();
    if (Bus)
        ReceiveArrived();  // what came before the switch
}

void TSlaveBus::SetLineTiming(int bitsPerSecond, double bitsPerCharacter)
{
    BusFrames.SetSilenceUs(::BusSilenceUs(bitsPerSecond, bitsPerCharacter));
    BusFrames.SetCharacterUs(CharacterUs(bitsPerSecond, bitsPerCharacter));
}

void TSlaveBus::SetToleratedGapMs(uint32_t ms)
{
    BusFrames.SetToleratedGapUs(std::min(ms, 60000u) * 1000);
}

void TSlaveBus::ResetReception()
{
    BusFrames.Reset();
    BusDeadline->Cancel();
    Outbox.clear();  // nothing from before an open goes out after it
    OutboxAlarm->Cancel();
}

void TSlaveBus::ReceivePolled()
{
    if (!Bus)
        ReceiveFrames(*this);
}

void TSlaveBus::ReceiveArrived()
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
void TSlaveBus::ProcessRequest(const uint8_t* frame, uint32_t length)
{
    DispatchResult result;
    InjectedFaults injected;
    TSlaveDevice* device = nullptr;
    if (length < MinDispatchedFrame) {
        result.Outcome = FrameOutcome::TooShort;
    } else {
        const uint8_t address = frame[0];
        const uint8_t* pdu = frame + 1;
        const uint32_t pduLength = length - RtuFrameOverhead;
        if (address == 0) {
            Broadcast(pdu, pduLength, result);
        } else if ((device = Route[address]) && RepliesWaitingOf(device) >= MaxRepliesWaiting) {
            result.Outcome = FrameOutcome::DeviceBusy;  // not taken: see the bound in SlaveBus.h
            device = nullptr;
        } else if (device) {
            if (device->FaultsOn())
                injected = device->Injector().Decide(pdu[0]);
            if (injected.Exception) {
                result.Outcome = FrameOutcome::Exception;
                result.ExceptionCode = injected.ExceptionCode;
                SendExceptionReply(result, pdu[0], injected.ExceptionCode);
            } else {
                device->Serve(address, pdu, pduLength, result);
            }
            // Carried out, but the reply it made is withheld: not answered.
            if (injected.NoReply) {
                result.Outcome = FrameOutcome::NotAnswered;
                result.ExceptionCode = 0;
            }
        } else {
            result.Outcome = FrameOutcome::OtherDevice;
        }
    }
    HandledFrame handled = Handled(frame, length, result.Outcome);
    handled.ExceptionCode = result.ExceptionCode;
    handled.Injected = injected;
    Reply(std::move(handled), result, device);
    if (device)
        device->RequestTaken();  // after the reply is made: its faults are done with
}

// Every device that takes broadcasts carries out a write; none answers.
void TSlaveBus::Broadcast(const uint8_t* pdu, uint32_t length, DispatchResult& result)
{
    result.Outcome = FrameOutcome::Broadcast;
    for (const auto& device : Members) {
        if (!device->Protocol().Broadcast)
            continue;
        DispatchResult each;
        device->Serve(0, pdu, length, each);
        if (each.Outcome == FrameOutcome::BroadcastApplied)
            result.Outcome = FrameOutcome::BroadcastApplied;
    }
}

HandledFrame TSlaveBus::Handled(const uint8_t* frame, uint32_t length, FrameOutcome outcome)
{
    HandledFrame handled = RtuFrameHandled(frame, length);
    handled.ArrivedUs = Time.NowUs();
    handled.Sequence = ++Sequence;
    handled.Outcome = outcome;
    return handled;
}

void TSlaveBus::Reply(HandledFrame handled, const DispatchResult& result, TSlaveDevice* device)
{
    const InjectedFaults injected = handled.Injected;
    uint8_t reply[MaxReplyFrame];
    const uint8_t address = uint8_t(handled.Unit);
    const uint32_t replyLength =
        result.ReplyLength > 0 ? PutRtuFrame(reply, address, result.Reply, result.ReplyLength) : 0;
    const bool sends = replyLength > 0 && !injected.NoReply;
    // Straight out unless something is done to this reply or an earlier one
    // still waits.
    const std::optional<uint64_t> waiting = device ? LastDue(device) : std::nullopt;
    const bool atOnce = sends && !injected.Any() && !waiting;
    if (atOnce)
        Transmit(reply, replyLength);
    // A device whose own address is no address answers at its added ones only.
    handled.ServedBy = !device ? 0 : device->DeviceAddressValid() ? device->DeviceAddress() : address;
    const uint64_t sequence = handled.Sequence;
    emit FrameHandled(handled);
    if (!sends)
        return;
    const QByteArray made(reinterpret_cast<const char*>(reply), int(replyLength));
    if (atOnce) {
        SentReply sent = RtuReplySent(made, made);
        sent.Sequence = sequence;
        emit ReplySent(sent);
        return;
    }
    const FaultInjector& faults = device->Injector();
    QByteArray bytes = made;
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
    if (injected.Split) {
        const int first = int(faults.FirstPart(uint32_t(bytes.size())));
        const uint64_t gapUs = uint64_t(std::max(faults.Settings().SplitGapMs, 0)) * 1000;
        Queue({dueUs, device, false, part(bytes.left(first), 1, 2)});
        Queue({dueUs + gapUs, device, true, part(bytes.mid(first), 2, 2)});
    } else {
        Queue({dueUs, device, true, part(bytes, 1, 1)});
    }
    SendDue();
}

std::optional<uint64_t> TSlaveBus::LastDue(const TSlaveDevice* device) const
{
    std::optional<uint64_t> last;
    for (const Outgoing& out : Outbox) {
        if (out.From == device)
            last = std::max(last.value_or(0), out.DueUs);
    }
    return last;
}

int TSlaveBus::RepliesWaitingOf(const TSlaveDevice* device) const
{
    return int(std::count_if(Outbox.begin(), Outbox.end(),
                             [device](const Outgoing& out) { return out.From == device && out.EndsReply; }));
}

void TSlaveBus::Queue(Outgoing out)
{
    const auto later = std::upper_bound(Outbox.begin(), Outbox.end(), out.DueUs,
                                        [](uint64_t due, const Outgoing& queued) { return due < queued.DueUs; });
    Outbox.insert(later, std::move(out));
}

// A device that goes takes its waiting replies with it.
void TSlaveBus::DropRepliesOf(const TSlaveDevice* device)
{
    Outbox.erase(std::remove_if(Outbox.begin(), Outbox.end(), [device](const Outgoing& out) { return out.From == device; }),
                 Outbox.end());
    if (Outbox.empty())
        OutboxAlarm->Cancel();
}

void TSlaveBus::Transmit(const uint8_t* bytes, uint32_t length)
{
    if (Link && length > 0)
        Link->Send(bytes, uint8_t(length));
}

// Sends what is due and sets the alarm for the next; never a sleep.
void TSlaveBus::SendDue()
{
    const uint64_t nowUs = Time.NowUs();
    while (!Outbox.empty() && Outbox.front().DueUs <= nowUs) {
        const Outgoing out = std::move(Outbox.front());
        Outbox.pop_front();
        Transmit(reinterpret_cast<const uint8_t*>(out.Sent.Bytes.constData()), uint32_t(out.Sent.Bytes.size()));
        emit ReplySent(out.Sent);
    }
    if (Outbox.empty())
        OutboxAlarm->Cancel();
    else
        OutboxAlarm->CallAt(Outbox.front().DueUs);
}

bool TSlaveBus::ReadByte(uint8_t& byte, uint32_t& arrivedTick)
{
    if (!Link)
        return false;
    arrivedTick = TickNow();
    return Link->ReadStampedByte(byte, arrivedTick);
}

// The polled reception's 32-bit millisecond counter, wrapping as it expects.
uint32_t TSlaveBus::TickNow()
{
    return uint32_t(Time.NowUs() / 1000);
}

void TSlaveBus::WaitForByte(uint32_t timeoutMs)
{
    if (Link)
        Link->WaitForByte(timeoutMs);
}

void TSlaveBus::Dispatch(const uint8_t* frame, uint16_t length)
{
    ProcessRequest(frame, length);
}

void TSlaveBus::FrameAccepted()
{
    emit GoodFrameReceived();
}

// A frame that fails the CRC is either damaged or the start of a request
// that was cut short (by a pause, or an adapter that handed it over in
// pieces, which bus mode may still join to what comes next).
void TSlaveBus::FrameDropped(const uint8_t* frame, uint16_t length)
{
    if (length == 0)
        return;
    const uint32_t whole = RequestLength(frame, length, MoreFunctions);
    const bool start = length < 2 || (IsServedFunction(frame[1], MoreFunctions) && (whole == 0 || length < whole));
    emit FrameHandled(Handled(frame, length, start ? FrameOutcome::Incomplete : FrameOutcome::BadCrc));
}
