#pragma once
// A transport serves a line's devices (LineDevices.h) over one wire: it
// receives and frames requests, hands each to the devices as a value, applies
// the faults that act on its own frame, keeps its replies until their time
// and sends each back to the origin its request came from. The serial RTU
// line is one (RtuTransport.h); any number may serve the same devices at
// once, each with its own queue, so that a reply held back on one holds back
// nothing on another.
//
// What a transport did goes to its TransportEvents as values (BusEvents.h),
// numbered there in one sequence for every transport.

#include "framework/EngineClock.h"
#include "modbus/BusEvents.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class TSlaveDevice;

// Where a transport tells what it did.
class TransportEvents {
public:
    // The sequence number of the next frame cut, on any transport.
    virtual uint64_t NextSequence() = 0;
    // A frame cut, with what became of it; comes before its reply.
    virtual void Handled(const HandledFrame& frame) = 0;
    // Bytes that went out: a reply or a part of one.
    virtual void Sent(const SentReply& sent) = 0;
    // A frame passed the wire's own test (the activity indicator).
    virtual void Accepted() {}

protected:
    ~TransportEvents() = default;
};

class TTransport : public QObject {
    Q_OBJECT
public:
    explicit TTransport(QString name, QObject* parent = nullptr) : QObject(parent), Title(std::move(name)) {}

    // "rtu": the name the events carry as their Transport.
    const QString& Name() const { return Title; }
    // Whether the transport's port (a serial port, a listening socket) is
    // open; it says so with PortOpenChanged.
    bool PortOpen() const { return Open; }
    void SetPortOpen(bool open)
    {
        if (open == Open)
            return;
        Open = open;
        emit PortOpenChanged(open);
    }
    // Replies waiting for their time, counted in the parts still to go out.
    virtual int RepliesWaiting() const = 0;

signals:
    void PortOpenChanged(bool open);

private:
    QString Title;
    bool Open = false;
};

// A transport's replies waiting for their time (delayed, or the second part
// of a split one), each with its destination, the origin in its SentReply.
// Those of one device to one origin leave in the order of their requests; a
// reply to another origin, or of another device, is held back by none of
// them. The alarm is the queue's own, on the transport's clock.
class ReplyQueue {
public:
    struct Outgoing {
        uint64_t DueUs;
        const TSlaveDevice* From;
        bool EndsReply;  // the last part of a reply: a split's first part is not
        SentReply Sent;  // the bytes to go and where, as the monitors hear of them
    };

    // `send` puts what is due on the wire, to Sent.Origin.
    ReplyQueue(EngineClock& clock, std::function<void(const SentReply&)> send);

    bool Empty() const { return Waiting.empty(); }
    int Count() const { return int(Waiting.size()); }
    // The latest time a reply of `device` to `origin` waits for; none waits
    // without one.
    std::optional<uint64_t> LastDue(const QString& origin, const TSlaveDevice* device) const
    {
        return Waiting.empty() ? std::nullopt : LastDueOf(origin, device);
    }
    // The replies of `device` to `origin` not yet sent whole.
    int WaitingOf(const QString& origin, const TSlaveDevice* device) const
    {
        return Waiting.empty() ? 0 : CountOf(origin, device);
    }
    // In the order of the times due, replies of one time in the order
    // queued; SendDue then sends what is due already.
    void Queue(Outgoing out);
    // Queues a reply of `device` due at dueUs: whole, or under a split fault
    // in the two parts the device's faults cut it into, the second one their
    // gap later. `part` makes what the monitors hear of a part: its bytes,
    // its number and of how many.
    void QueueReply(uint64_t dueUs, const TSlaveDevice* device, const QByteArray& bytes, bool split,
                    const std::function<SentReply(QByteArray bytes, int number, int parts)>& part);
    // Sends what is due and sets the alarm for the next; never a sleep.
    void SendDue();
    // A device that goes takes its waiting replies with it.
    void DropOf(const TSlaveDevice* device);
    // Nothing waiting goes out (the port was opened or closed).
    void Clear();

private:
    std::optional<uint64_t> LastDueOf(const QString& origin, const TSlaveDevice* device) const;
    int CountOf(const QString& origin, const TSlaveDevice* device) const;
    void Rearm();

    std::deque<Outgoing> Waiting;
    std::function<void(const SentReply&)> Send;
    EngineClock& Time;
    std::unique_ptr<ClockAlarm> Alarm;
};
