/*
 * Tallies each frame the bus handled, either on the line's counters or on those of one device, and
 * turns the tallies into the answer for "counters". FrameSeen settles the outcomes that no device
 * took first, then lets TakenBy find the device that did. The per-device tallies are keyed by the
 * device object's pointer, not its bus address, so KeepDevices has to run when devices leave the
 * bus, or a later device placed at the same memory would inherit old counts.
 */
#include "slave/ControlCounters.h"

#include <QJsonArray>

#include <iterator>

namespace {

// Json pairs these names with Faults by index, so their order must match the kinds array in
// FrameSeen and their number must be FaultKinds.
const char* const FaultNames[] = {"noReply", "delay", "exception", "corrupt", "split", "close"};
// Counts in answers are JSON numbers: exact up to 2^53, far past any run.
QJsonValue Count(uint64_t count)
{
    return QJsonValue(double(count));
}

bool TakenOutcome(FrameOutcome outcome)
{
    return outcome == FrameOutcome::Answered || outcome == FrameOutcome::Exception ||
           outcome == FrameOutcome::NotAnswered;
}

}  // namespace

const TSlaveDevice* TControlCounters::FrameSeen(const HandledFrame& frame)
{
    const FrameOutcome outcome = frame.Outcome;
    switch (outcome) {
    case FrameOutcome::OtherDevice: ++Line.OtherDevice; return nullptr;
    case FrameOutcome::BroadcastApplied: ++Line.BroadcastsApplied; return nullptr;
    case FrameOutcome::BadCrc: ++Line.BadCrc; return nullptr;
    case FrameOutcome::Incomplete: ++Line.Incomplete; return nullptr;
    case FrameOutcome::TooShort: ++Line.TooShort; return nullptr;
    case FrameOutcome::DeviceBusy:
        // The sign is checked before the cast, since -1 would become 255 as a uint8_t and could be
        // looked up as an address.
        if (frame.Unit >= 0)
            if (const TSlaveDevice* device = Bus.DeviceAt(uint8_t(frame.Unit)))
                ++PerDevice[device].Busy;
        return nullptr;
    default: break;
    }
    // The outcomes left over are tested again by TakenBy, so one that is not a taken request still
    // counts nothing.
    const TSlaveDevice* device = TakenBy(Bus, frame);
    if (!device)
        return nullptr;
    const InjectedFaults& injected = frame.Injected;
    DeviceCounters& counters = PerDevice[device];
    ++counters.Requests[uint8_t(frame.Function)];
    // A reply sent, an exception as much as an answer; one withheld by "no
    // reply" comes as NotAnswered.
    if ((outcome == FrameOutcome::Answered || outcome == FrameOutcome::Exception) && !injected.NoReply)
        ++counters.Answered;
    if (outcome == FrameOutcome::Exception)
        ++counters.Exceptions[frame.ExceptionCode];
    // One frame may carry several faults: a reply both delayed and corrupted adds one to each of
    // the two kinds.
    const bool kinds[FaultKinds] = {injected.NoReply, injected.DelayMs > 0, injected.Exception,
                                    injected.Corrupt, injected.Split,       injected.Close};
    for (int kind = 0; kind < FaultKinds; ++kind)
        counters.Faults[kind] += kinds[kind] ? 1 : 0;
    return device;
}

// A ServedBy of 0 means no device. A negative Function is turned away here, so FrameSeen can
// narrow it to the uint8_t key of Requests.
const TSlaveDevice* TControlCounters::TakenBy(const TSlaveBus& bus, const HandledFrame& frame)
{
    const TSlaveDevice* device = frame.ServedBy != 0 ? bus.DeviceAt(frame.ServedBy) : nullptr;
    if (!device || !TakenOutcome(frame.Outcome) || frame.Function < 0)
        return nullptr;
    return device;
}

void TControlCounters::Reset()
{
    PerDevice.clear();
    Line = LineCounters();
}

// Walks the bus's present devices and looks each up in the map. The old keys are only compared,
// never dereferenced, as the devices they point to may be gone.
void TControlCounters::KeepDevices()
{
    std::map<const TSlaveDevice*, DeviceCounters> kept;
    for (int i = 0; i < Bus.DeviceCount(); ++i) {
        if (const auto found = PerDevice.find(&Bus.Device(i)); found != PerDevice.end())
            kept.insert(*found);
    }
    PerDevice = std::move(kept);
}

QJsonObject TControlCounters::Json() const
{
    QJsonArray devices;
    for (int i = 0; i < Bus.DeviceCount(); ++i) {
        const TSlaveDevice& device = Bus.Device(i);
        const auto found = PerDevice.find(&device);
        // A device with no frames yet is still listed, with zero counts; looking it up with find
        // leaves the map unchanged in this const method.
        const DeviceCounters counters = found == PerDevice.end() ? DeviceCounters() : found->second;
        QJsonObject requests;
        for (const auto& [function, count] : counters.Requests)
            requests.insert(QString::number(function), Count(count));
        QJsonObject exceptions;
        for (const auto& [code, count] : counters.Exceptions)
            exceptions.insert(QString::number(code), Count(count));
        QJsonObject faults;
        for (size_t kind = 0; kind < std::size(FaultNames); ++kind)
            faults.insert(QLatin1String(FaultNames[kind]), Count(counters.Faults[kind]));
        devices.append(QJsonObject{{"device", int(device.DeviceAddress())},
                                   {"requests", requests},
                                   {"answered", Count(counters.Answered)},
                                   {"exceptions", exceptions},
                                   {"busy", Count(counters.Busy)},
                                   {"faults", faults}});
    }
    const QJsonObject line{{"otherDevice", Count(Line.OtherDevice)},
                           {"broadcastsApplied", Count(Line.BroadcastsApplied)},
                           {"badCrc", Count(Line.BadCrc)},
                           {"incomplete", Count(Line.Incomplete)},
                           {"tooShort", Count(Line.TooShort)}};
    return QJsonObject{{"ok", true}, {"devices", devices}, {"bus", line}};
}
