/*
 * Holds the devices on one line and passes each request to the device that answers its address.
 * Route maps an address to a device by raw pointer, so every change to Members is followed by
 * Reroute before listeners hear DevicesChanged. Serve looks the device up, lets its fault injector
 * decide first, and then has the device fill in the reply; unit 0 goes to Broadcast instead.
 * Signals from each adopted device keep the routes and the combined fault state current.
 */
#include "slave/LineDevices.h"

#include "registers/DeviceFile.h"

#include <algorithm>

TLineDevices::TLineDevices(QObject* parent) : QObject(parent)
{
    Members.push_back(std::make_unique<TSlaveDevice>());
    Adopt(*Members.back());
    Reroute();
}

TLineDevices::~TLineDevices() = default;

void TLineDevices::Adopt(TSlaveDevice& device)
{
    connect(&device, &TSlaveDevice::AnsweringChanged, this, [this] { Reroute(); });
    connect(&device, &TSlaveDevice::FaultsChanged, this, [this] { DeviceFaultsChanged(); });
}

int TLineDevices::IndexOf(const TSlaveDevice* device) const
{
    for (size_t i = 0; i < Members.size(); ++i) {
        if (Members[i].get() == device)
            return int(i);
    }
    return -1;
}

TSlaveDevice* TLineDevices::AddDevice()
{
    // Both limits are needed: a device may answer at several addresses, so the addresses can run
    // out before the device count does.
    if (DeviceCount() >= MaxDeviceCount)
        return nullptr;
    int address = LowestDeviceAddress;
    while (address <= HighestDeviceAddress && Route[address])
        ++address;
    if (address > HighestDeviceAddress)
        return nullptr;
    auto device = std::make_unique<TSlaveDevice>();
    // Set before Adopt connects the device, so the change causes no extra rerouting; the Reroute
    // below takes the address in.
    device->SetDeviceAddressText(QString::number(address));
    Members.push_back(std::move(device));
    Adopt(*Members.back());
    Reroute();
    emit DevicesChanged();
    return Members.back().get();
}

void TLineDevices::RemoveDevice(int index)
{
    // The last device is never removed, so the line always has at least one.
    if (DeviceCount() <= 1 || index < 0 || index >= DeviceCount())
        return;
    // Told while the device still exists, so that listeners can let go of their pointers to it.
    emit DeviceGoing(Members[size_t(index)].get());
    Members.erase(Members.begin() + index);
    // Route may still point at the device just destroyed; it must be rebuilt before a request is
    // looked up.
    Reroute();
    // The device removed may have been the only one with faults on.
    DeviceFaultsChanged();
    emit DevicesChanged();
}

std::vector<std::unique_ptr<TSlaveDevice>> TLineDevices::ReplaceDevices(std::vector<std::unique_ptr<TSlaveDevice>> devices)
{
    // An empty list is handed back and the present devices stay.
    if (devices.empty())
        return devices;
    for (const auto& device : Members)
        emit DeviceGoing(device.get());
    // After the swap, devices holds the old ones. They are returned, not destroyed here, so the
    // caller decides when they go.
    std::swap(Members, devices);
    for (auto& device : Members)
        Adopt(*device);
    Reroute();
    DeviceFaultsChanged();
    emit DevicesChanged();
    return devices;
}

// Rebuilt whenever a device's addresses change, so that a request finds its
// device with one lookup, the 247th as fast as the first. Where two devices
// claim one address (only while an operator types), the earlier one keeps it.
void TLineDevices::Reroute()
{
    std::fill(std::begin(Route), std::end(Route), nullptr);
    AnyMoreFunctions = false;
    for (const auto& device : Members) {
        for (const uint8_t address : device->AnsweredAddresses()) {
            // Address 0 is kept out because Serve treats it as a broadcast before any lookup.
            if (address != 0 && !Route[address])
                Route[address] = device.get();
        }
        AnyMoreFunctions = AnyMoreFunctions || device->Protocol().MoreFunctions;
    }
    emit Rerouted();
}

// Finds the first other device that already answers at one of the addresses, leaving out the
// device asked about so that it does not clash with itself. claimed may be null and is written
// only when a device is found.
TSlaveDevice* TLineDevices::Claimant(const std::vector<uint8_t>& addresses, const TSlaveDevice* device,
                                     uint8_t* claimed) const
{
    for (const auto& other : Members) {
        if (other.get() == device)
            continue;
        const std::vector<uint8_t> taken = other->AnsweredAddresses();
        for (const uint8_t address : addresses) {
            // The binary search relies on AnsweredAddresses being in ascending order.
            if (std::binary_search(taken.begin(), taken.end(), address)) {
                if (claimed)
                    *claimed = address;
                return other.get();
            }
        }
    }
    return nullptr;
}

QString TLineDevices::DeviceTitle(const TSlaveDevice& device)
{
    // An address that is not valid is shown as its text in quotes, since it has no number to show.
    const QString address = device.DeviceAddressValid() ? QString::number(device.DeviceAddress())
                                                        : QStringLiteral("'%1'").arg(device.DeviceAddressText());
    return device.Name().isEmpty() ? QStringLiteral("device %1").arg(address)
                                   : QStringLiteral("device %1 (%2)").arg(address, device.Name());
}

void TLineDevices::DeviceFaultsChanged()
{
    const bool on = FaultsOn();
    // Emits only when the line as a whole changes: a second device turning its faults on, or one
    // of two turning them off, is not announced.
    if (on == AnyFaults)
        return;
    AnyFaults = on;
    emit FaultsChanged(on);
}

bool TLineDevices::FaultsOn() const
{
    return std::any_of(Members.begin(), Members.end(), [](const auto& device) { return device->FaultsOn(); });
}

void TLineDevices::Serve(const LineRequest& request, LineResult& result)
{
    DispatchResult& dispatch = result.Dispatch;
    dispatch.ReplyRoom = request.ReplyRoom;
    if (request.Unit == 0) {
        Broadcast(request, dispatch);
        return;
    }
    TSlaveDevice* const device = Route[request.Unit];
    if (!device) {
        dispatch.Outcome = FrameOutcome::OtherDevice;
        return;
    }
    result.Device = device;
    // A device whose own address is no address answers at its added ones only.
    result.ServedBy = device->DeviceAddressValid() ? device->DeviceAddress() : request.Unit;
    InjectedFaults& injected = result.Injected;
    if (device->FaultsOn())
        injected = device->Injector().Decide(request.Pdu[0], request.OnConnection);
    // An injected exception takes the place of serving, so the device does not carry out the
    // request.
    if (injected.Exception) {
        dispatch.Outcome = FrameOutcome::Exception;
        dispatch.ExceptionCode = injected.ExceptionCode;
        SendExceptionReply(dispatch, request.Pdu[0], injected.ExceptionCode);
    } else {
        device->Serve(request.Unit, request.Pdu, request.Length, dispatch);
    }
    // Carried out, but the reply it made is withheld: not answered.
    if (injected.NoReply || (injected.Close && injected.CloseAt == CloseWhen::BeforeReply)) {
        dispatch.Outcome = FrameOutcome::NotAnswered;
        dispatch.ExceptionCode = 0;
    }
}

void TLineDevices::Taken(const LineResult& result)
{
    // Serve sets Device only for a request routed to a device, so broadcasts and requests for
    // other addresses are passed over.
    if (result.Device)
        result.Device->RequestTaken();
}

// Every device that takes broadcasts carries out a write; none answers.
void TLineDevices::Broadcast(const LineRequest& request, DispatchResult& result)
{
    result.Outcome = FrameOutcome::Broadcast;
    for (const auto& device : Members) {
        if (!device->Protocol().Broadcast)
            continue;
        // Each device gets a result of its own, so that one which did not apply the write cannot
        // undo the outcome of one that did; a single BroadcastApplied decides the whole.
        DispatchResult each;
        each.ReplyRoom = request.ReplyRoom;
        device->Serve(0, request.Pdu, request.Length, each);
        if (each.Outcome == FrameOutcome::BroadcastApplied)
            result.Outcome = FrameOutcome::BroadcastApplied;
    }
}
