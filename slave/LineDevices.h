#pragma once
// TLineDevices: the simulated devices of one line and the choice of device
// by unit address. It takes a request as a value (where it came from, the
// unit address it names, its PDU and how long a reply its transport carries)
// and gives what became of it: the reply PDU, the outcome, the faults the
// device decided on and the device that took it. It knows no wire: the
// framing, the reply's timing and where the reply goes are the transport's
// (Transport.h), and any number of transports may serve the same devices.
//
// There is always at least one device. Everything runs on the thread the
// devices live in.

#include "modbus/FaultInjection.h"
#include "modbus/RequestDispatcher.h"
#include "slave/SlaveDevice.h"

#include <QObject>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <vector>

// A request as a transport hands it over; its texts and its PDU are valid
// during the call.
struct LineRequest {
    QStringView Transport;         // "rtu", or another transport's name
    QStringView Origin;            // the peer on the transport; empty on a serial line
    uint8_t Unit = 0;              // the unit address; 0: a broadcast
    const uint8_t* Pdu = nullptr;  // the function code and its data
    uint32_t Length = 0;
    uint16_t ReplyRoom = MaxRtuReplyPdu;  // the longest reply PDU the transport carries
    bool OnConnection = false;            // it came on a connection the transport may close (TCP)
};

// What became of a request: the reply PDU and outcome (Dispatch), the faults
// the device decided on for it, and the device that took it.
struct LineResult {
    DispatchResult Dispatch;
    InjectedFaults Injected;
    TSlaveDevice* Device = nullptr;  // none: a broadcast, another line's address, or not taken
    uint8_t ServedBy = 0;            // the device's own address; 0 for none, and for a broadcast

    // Whether a reply goes back: one was made and no fault withholds it.
    bool Replies() const { return Dispatch.ReplyLength > 0 && !Injected.NoReply; }
};

class TLineDevices : public QObject {
    Q_OBJECT
public:
    explicit TLineDevices(QObject* parent = nullptr);
    ~TLineDevices() override;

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
    // Returns the devices it held, for the caller to destroy when it likes:
    // no request reaches them any more.
    std::vector<std::unique_ptr<TSlaveDevice>> ReplaceDevices(std::vector<std::unique_ptr<TSlaveDevice>> devices);
    // The device that answers a request for address (1 to 247); nullptr for
    // none, and for 0.
    TSlaveDevice* DeviceAt(uint8_t address) const { return Route[address]; }
    // The device other than `device` that answers one of `addresses`, and
    // the first such address; nullptr when none does.
    TSlaveDevice* Claimant(const std::vector<uint8_t>& addresses, const TSlaveDevice* device,
                           uint8_t* claimed = nullptr) const;
    // "device 17" or "device 17 (meter 3)": how messages name a device.
    static QString DeviceTitle(const TSlaveDevice& device);

    // Whether any device serves the functions beyond the six (for the
    // receptions that know the layouts of requests).
    bool MoreFunctions() const { return AnyMoreFunctions; }
    // Whether any device has a fault on.
    bool FaultsOn() const;
    // Modbus TCP: whether a unit id that no device answers gets exception
    // 0B, as from a gateway whose device did not answer, instead of no reply:
    // as the devices loaded say (SetGatewayException), or on whatever they
    // say (KeepGatewayException, the command line's).
    bool GatewayException() const { return Gateway || GatewayKept; }
    void SetGatewayException(bool on) { Gateway = on; }
    void KeepGatewayException(bool on) { GatewayKept = on; }

    // Serves one request: the device its unit address routes to carries it
    // out into result (faults decided, the exception fault in place of the
    // reply, a reply that "no reply" or the connection closed before it
    // withholds marked NotAnswered), or, for
    // address 0, every device that takes broadcasts does. result.Dispatch's
    // ReplyRoom is the request's. The transport frames and times the reply,
    // then calls Taken.
    void Serve(const LineRequest& request, LineResult& result);
    // The transport is done with a request's reply (its faults applied):
    // the device counts the request down its passing faults.
    void Taken(const LineResult& result);

signals:
    // A fault was switched on with none on before on any device, or the last
    // one off.
    void FaultsChanged(bool on);
    // A device was added or removed, or all were replaced.
    void DevicesChanged();
    // The routes were built anew (a device's addresses or functions changed).
    void Rerouted();
    // A device is about to go: what waits for it goes with it.
    void DeviceGoing(const TSlaveDevice* device);

private:
    void Adopt(TSlaveDevice& device);
    void Reroute();
    void DeviceFaultsChanged();
    void Broadcast(const LineRequest& request, DispatchResult& result);

    std::vector<std::unique_ptr<TSlaveDevice>> Members;
    TSlaveDevice* Route[256] = {};  // by device address; [0] stays empty
    bool AnyFaults = false;
    bool AnyMoreFunctions = false;
    bool Gateway = false;
    bool GatewayKept = false;
};
