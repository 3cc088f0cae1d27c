#pragma once
// A second transport for the tests, beside the bus's serial line on the same
// devices: a request comes in as (origin, unit address, PDU), as a network
// transport would hand it over, and each reply goes back to its origin,
// recorded with the time it went. It carries PDUs of up to 253 bytes. Its
// frame is the unit address and the PDU; of the faults it honours those
// that are no RTU frame's (no reply, the exception, the delay), and its
// replies wait in its own queue.
#include "framework/EngineClock.h"
#include "modbus/BusEvents.h"
#include "slave/LineDevices.h"
#include "slave/Transport.h"
#include "support/FrameHelpers.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class TDoubleTransport final : public TTransport {
public:
    static constexpr int MaxRepliesWaiting = 2;

    TDoubleTransport(TLineDevices& devices, TransportEvents& events, EngineClock& clock)
        : TTransport(QStringLiteral("double")), Devices(devices), Events(events), Time(clock),
          Replies(clock, [this](const SentReply& sent) { Deliver(sent); })
    {
        connect(&Devices, &TLineDevices::DeviceGoing, this,
                [this](const TSlaveDevice* device) { Replies.DropOf(device); });
    }

    // A request from origin for unit.
    void Ask(const QString& origin, uint8_t unit, const QByteArray& pdu)
    {
        QByteArray frame(1, char(unit));
        frame += pdu;
        HandledFrame handled;
        handled.Transport = Name();
        handled.Origin = origin;
        handled.ArrivedUs = Time.NowUs();
        handled.Sequence = Events.NextSequence();
        handled.Bytes = frame;
        handled.Unit = unit;
        handled.Function = pdu.isEmpty() ? -1 : uint8_t(pdu[0]);
        handled.BodyAt = 1;
        LineResult result;
        const TSlaveDevice* device = Devices.DeviceAt(unit);
        if (device && Replies.WaitingOf(origin, device) >= MaxRepliesWaiting) {
            result.Dispatch.Outcome = FrameOutcome::DeviceBusy;
        } else {
            LineRequest request;
            request.Transport = Name();
            request.Origin = origin;
            request.Unit = unit;
            request.Pdu = Raw(pdu);
            request.Length = uint32_t(pdu.size());
            request.ReplyRoom = MaxPdu;
            Devices.Serve(request, result);
        }
        handled.Outcome = result.Dispatch.Outcome;
        handled.ExceptionCode = result.Dispatch.ExceptionCode;
        handled.Injected = result.Injected;
        handled.ServedBy = result.ServedBy;
        Events.Handled(handled);
        if (result.Replies()) {
            SentReply sent;
            sent.Transport = Name();
            sent.Origin = origin;
            sent.Sequence = handled.Sequence;
            sent.Bytes = QByteArray(1, char(unit)) +
                         QByteArray(reinterpret_cast<const char*>(result.Dispatch.Reply), result.Dispatch.ReplyLength);
            sent.Whole = sent.Bytes;
            sent.MadeLength = uint32_t(sent.Bytes.size());
            sent.Unit = unit;
            sent.Function = uint8_t(result.Dispatch.Reply[0]);
            sent.BodyAt = 1;
            sent.Injected = result.Injected;
            uint64_t dueUs = Time.NowUs() + uint64_t(result.Injected.DelayMs) * 1000;
            if (const std::optional<uint64_t> waiting = Replies.LastDue(origin, result.Device))
                dueUs = std::max(dueUs, *waiting);
            Replies.Queue({dueUs, result.Device, true, sent});
            Replies.SendDue();
        }
        Devices.Taken(result);
    }

    int RepliesWaiting() const override { return Replies.Count(); }

    struct Delivered {
        std::string Pdu;  // spaced hex, the unit address not included
        uint64_t AtUs;
    };
    // What reached each origin, in the order it went.
    std::map<QString, std::vector<Delivered>> To;

private:
    void Deliver(const SentReply& sent)
    {
        To[sent.Origin].push_back({Spaced(sent.Bytes.mid(1)), Time.NowUs()});
        Events.Sent(sent);
    }

    TLineDevices& Devices;
    TransportEvents& Events;
    EngineClock& Time;
    ReplyQueue Replies;
};
