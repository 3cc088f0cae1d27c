#pragma once
// The counters of the control channel (slave/ControlChannel.h), taken from
// the bus's FrameHandled: per device the requests it took by function code,
// those it answered with a reply that was made and sent (an exception reply,
// a corrupt or split one included, a withheld one not), the exception
// replies by code (injected ones included), the requests not taken while it
// was still answering, and the faults injected by kind; for the line, the
// frames for no device of it, the broadcast writes carried out, and the
// frames that failed the CRC (damaged, cut short) or were too short for one.

#include "slave/SlaveBus.h"

#include <QJsonObject>

#include <cstdint>
#include <map>

class TControlCounters {
public:
    explicit TControlCounters(const TSlaveBus& bus) : Bus(bus) {}

    // Counts a frame the bus handled; the device that took it as a request,
    // or none.
    const TSlaveDevice* FrameSeen(const HandledFrame& frame);
    // The device of bus that took frame as a request (and counted it), or none.
    static const TSlaveDevice* TakenBy(const TSlaveBus& bus, const HandledFrame& frame);
    void Reset();
    // The counters of devices gone from the bus are dropped.
    void KeepDevices();
    // The answer of "counters".
    QJsonObject Json() const;

private:
    // The kinds of fault counted, in the order of the answer's "faults".
    static constexpr int FaultKinds = 6;
    struct DeviceCounters {
        std::map<uint8_t, uint64_t> Requests;  // by function code
        uint64_t Answered = 0;
        std::map<uint8_t, uint64_t> Exceptions;  // by exception code
        uint64_t Busy = 0;
        uint64_t Faults[FaultKinds] = {};  // noReply, delay, exception, corrupt, split, close
    };
    struct LineCounters {
        uint64_t OtherDevice = 0;
        uint64_t BroadcastsApplied = 0;
        uint64_t BadCrc = 0;
        uint64_t Incomplete = 0;
        uint64_t TooShort = 0;
    };

    const TSlaveBus& Bus;
    std::map<const TSlaveDevice*, DeviceCounters> PerDevice;
    LineCounters Line;
};
