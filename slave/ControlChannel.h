#pragma once
// TControlChannel: a running bus steered and read by a test suite, one JSON
// object a line each way over a Unix domain socket (framework/LineSocket).
// Every request may carry "id", echoed in its answer; an answer comes once
// the command has taken effect (a value set is what the next request of a
// master reads), a wait's when its condition is met or its time is up.
//
//   {"cmd": "status"}                                   {"ok": true, "portOpen": true, "devices": [17, 30]}
//   {"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 10, "count": 4}
//                                                       {"ok": true, "values": [1, 2, 3, 4]}
//   {"cmd": "set", "device": 17, "table": "coils", "address": 0, "values": [1, 0]}       {"ok": true}
//   {"cmd": "get", ..., "type": "f32", "order": "CDAB", "count": 2}   values over several registers
//                                                       (registers/TypedValue.h; text with "registers", "pad")
//   {"cmd": "faults", "device": 17, "faults": {...a device file's faults...}, "forRequests": 1}
//   {"cmd": "counters"}                                 {"ok": true, "devices": [...], "bus": {...}}
//   {"cmd": "reset-counters"}
//   {"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 2, "timeoutMs": 5000}
//                                                       {"ok": true, "value": 1234}
//   {"cmd": "wait", "for": "requests", "device": 17, "count": 3}
//   {"cmd": "wait", "for": "port"}                    the serial transport's port open
//   {"cmd": "save", "path": "/tmp/devices.json"}
//
// A refused line is answered {"ok": false, "error": "..."} naming the field,
// and changes nothing; a wait whose time is up {"ok": false, "error":
// "timeout"}. Other commands are answered while waits are pending.
//
// The waits are kept by what they wait for (a cell, a device's count of
// requests, the port, a time), so that a write or a request meets its own
// waits only, in one lookup. A wait met is answered after the frame that
// met it has been served, in slices of SliceMs between the other events of
// the thread (the port's), before any later line of a client is: a
// master's reply never waits for the answers of thousands of waits.
//
// The counters are taken from the bus's FrameHandled: per device the
// requests it took by function code, those it answered with a reply that
// was made and sent (an exception reply, a corrupt or split one included, a
// withheld one not), the exception replies by code (injected ones included),
// the requests not taken while it was still answering, and the faults
// injected by kind; for the line, the frames for no device of it, the
// broadcast writes carried out, and the frames that failed the CRC (damaged,
// cut short) or were too short for one.

#include "slave/SlaveBus.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

class ControlFields;
class TLineSocketServer;

class TControlChannel : public QObject {
    Q_OBJECT
public:
    // The waits one client may have pending at once.
    static constexpr int MaxWaitsPerClient = 1000;
    // The longest timeoutMs of a wait: a day.
    static constexpr int MaxWaitMs = 24 * 60 * 60 * 1000;

    // The time of the answers given in one slice.
    static constexpr int SliceMs = 1;

    explicit TControlChannel(TSlaveBus& bus, QObject* parent = nullptr);
    ~TControlChannel() override;

    // Listens at path (TLineSocketServer::Listen); the reason when it cannot.
    QString Listen(const QString& path);

    // One line of a client; its answers go to Answer, now or later (a wait).
    void Handle(uint64_t client, const QByteArray& line);
    // The client went away: its waits are dropped.
    void ClientGone(uint64_t client);
    std::function<void(uint64_t client, const QByteArray& line)> Answer;

    // The waits not yet answered (those met and still to be answered too).
    int WaitsPending() const { return int(Waits.size()); }
    // The most answers given in one slice, besides SliceMs.
    void SetSliceAnswers(int answers) { SliceAnswers = answers; }

private:
    struct DeviceCounters {
        std::map<uint8_t, uint64_t> Requests;    // by function code
        uint64_t Answered = 0;
        std::map<uint8_t, uint64_t> Exceptions;  // by exception code
        uint64_t Busy = 0;
        uint64_t Faults[5] = {};                 // noReply, delay, exception, corrupt, split
    };
    struct LineCounters {
        uint64_t OtherDevice = 0;
        uint64_t BroadcastsApplied = 0;
        uint64_t BadCrc = 0;
        uint64_t Incomplete = 0;
        uint64_t TooShort = 0;
    };
    // The slices' clock: they measure the work done on the thread, which a
    // clock moved by hand cannot; the waits' times are on the bus's clock.
    using Clock = std::chrono::steady_clock;
    // Waits by number: those waiting for one thing, or met and to be
    // answered together.
    using WaitList = std::list<uint64_t>;
    using Deadlines = std::multimap<uint64_t, uint64_t>;  // microseconds of the bus's clock, wait
    struct Wait {
        enum class Kind { Write, Requests, Port };
        uint64_t Client = 0;
        QJsonValue Id;
        Kind What = Kind::Port;
        QPointer<TSlaveDevice> Device;
        const TSlaveDevice* DeviceKey = nullptr;  // its index's key, once the device is gone too
        int Table = 0;
        uint16_t Address = 0;
        uint64_t Target = 0;    // the device's count of requests taken at which it is met
        WaitList* List = nullptr;  // the list it is in, and where
        WaitList::iterator InList;
        WaitList::iterator OfClient;
        std::optional<Deadlines::iterator> Deadline;
    };
    using CellKey = std::tuple<const TSlaveDevice*, int, uint16_t>;
    // Work due before the next line of a client: waits met, answered alike;
    // the waits whose time was up by a moment; the waits of a client gone.
    struct Due {
        std::unique_ptr<WaitList> Met;
        QJsonObject Answer;
        std::optional<uint64_t> TimeUpBy;
        std::optional<uint64_t> ClientGone;
    };

    // The answer, or none when a wait was queued.
    std::optional<QJsonObject> Run(uint64_t client, ControlFields& fields, const QJsonValue& id);
    QJsonObject Status() const;
    QJsonObject Get(ControlFields& fields);
    QJsonObject Set(ControlFields& fields);
    QJsonObject Faults(ControlFields& fields);
    QJsonObject Counters() const;
    QJsonObject Save(ControlFields& fields);
    // The answer when it is known at once (the port already open), or none
    // when the wait was queued.
    std::optional<QJsonObject> StartWait(uint64_t client, ControlFields& fields, const QJsonValue& id);

    void Send(uint64_t client, QJsonObject answer, const QJsonValue& id);
    // The list that holds the waits of that kind, made when none is.
    WaitList& ListFor(const Wait& wait);
    // Takes a wait out of its list; an index's list left empty goes.
    void Unlist(Wait& wait);
    // Takes a wait out of everything; answered unless answer is none.
    void Finish(uint64_t number, const std::optional<QJsonObject>& answer);
    // The waits of list, answered after the frame being served.
    void Met(std::unique_ptr<WaitList> list, QJsonObject answer);
    void Queue(Due due);
    // Answers what is due: a slice of it, or (bounded false) all.
    void AnswerDue(bool bounded);
    // Whether a wait is in its index's list (not met yet).
    bool Indexed(const Wait& wait) const;
    void TimeUp();
    void ArmDeadline();
    void FrameSeen(const HandledFrame& frame);
    void CellWritten(TSlaveDevice& device, int table, uint16_t address, uint16_t value);
    void PortChanged(bool open);
    void WatchDevices();

    TSlaveBus& Bus;
    std::unique_ptr<TLineSocketServer> Server;
    std::map<const TSlaveDevice*, DeviceCounters> PerDevice;
    LineCounters Line;
    std::map<uint64_t, Wait> Waits;
    uint64_t LastWait = 0;
    std::map<CellKey, std::unique_ptr<WaitList>> ByCell;
    // By device, then by the count of requests at which they are met.
    std::map<const TSlaveDevice*, std::map<uint64_t, std::unique_ptr<WaitList>>> ByCount;
    std::map<const TSlaveDevice*, uint64_t> RequestsTaken;
    std::unique_ptr<WaitList> ForPort;
    Deadlines ByDeadline;
    std::unique_ptr<ClockAlarm> DeadlineAlarm;
    std::optional<uint64_t> ArmedFor;
    std::optional<uint64_t> TimeUpQueued;  // the deadlines up to it are due
    std::map<uint64_t, WaitList> OfClient;
    std::set<uint64_t> Gone;  // clients whose waits are still to be dropped
    std::deque<Due> DueWork;
    bool DueQueued = false;
    int SliceAnswers = std::numeric_limits<int>::max();
};
