#pragma once
// The waits of the control channel (slave/ControlChannel.h): for a master's
// write to a cell, for a count of requests a device takes, for a request
// that matches (its device, function, an address its range covers), for the
// port to open, each with a time limit or none. A wait with "since": SEQ
// looks back first, into the frames recorded (TFrameRing) after that
// sequence number: a match there answers at once, and a count of requests
// counts those too.
//
// The waits are kept by what they wait for (a cell, a device's count of
// requests, the port, a time), so that a write or a request meets its own
// waits only, in one lookup. A wait met is answered after the frame that
// met it has been served, in slices of SliceMs between the other events of
// the thread (the port's), before any later line of a client is: a
// master's reply never waits for the answers of thousands of waits.

#include "slave/FrameRing.h"
#include "slave/SlaveBus.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>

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

class ControlFields;

class TControlWaits : public QObject {
    Q_OBJECT
public:
    // The waits one client may have pending at once.
    static constexpr int MaxWaitsPerClient = 1000;
    // The longest timeoutMs of a wait: a day.
    static constexpr int MaxWaitMs = 24 * 60 * 60 * 1000;
    // The time of the answers given in one slice.
    static constexpr int SliceMs = 1;

    // ring: the frames recorded, which outlives the waits.
    TControlWaits(TSlaveBus& bus, const TFrameRing& ring, QObject* parent = nullptr);

    // A "wait" request: the answer when it is known at once (the port
    // already open), or none when the wait was queued.
    std::optional<QJsonObject> Start(uint64_t client, ControlFields& fields, const QJsonValue& id, bool portOpen);
    // The client went away: its waits are dropped.
    void ClientGone(uint64_t client);
    // Whether the client's waits are being dropped: nothing more is answered to it.
    bool Gone(uint64_t client) const { return GoneClients.count(client) != 0; }

    // Whether answers are due (held lines wait for them).
    bool AnyDue() const { return !DueWork.empty(); }
    // Answers what is due: a slice of it, or (bounded false) all.
    void AnswerDue(bool bounded);

    // A device took a request (TControlCounters::FrameSeen).
    void RequestTaken(const TSlaveDevice* device);
    // A frame was received (and recorded, when the ring records): the waits
    // for a request it matches are met.
    void FrameRecorded(const TFrameRing::Entry& entry);
    // Whether a wait for a request is pending (FrameRecorded has work).
    bool WaitingForRequest() const { return ForRequest != nullptr; }
    void PortChanged(bool open);
    // The devices of the bus changed: waits for a device gone are answered.
    void WatchDevices();

    // The waits not yet answered (those met and still to be answered too).
    int Pending() const { return int(Waits.size()); }
    // The most answers given in one slice, besides SliceMs.
    void SetSliceAnswers(int answers) { SliceAnswers = answers; }

    // An answer of a wait to its client.
    std::function<void(uint64_t client, const QJsonObject& answer, const QJsonValue& id)> Send;
    // The lines of clients are held while answers are due.
    std::function<void(bool hold)> HoldLines;

private:
    // The slices' clock: they measure the work done on the thread, which a
    // clock moved by hand cannot; the waits' times are on the bus's clock.
    using Clock = std::chrono::steady_clock;
    // Waits by number: those waiting for one thing, or met and to be
    // answered together.
    using WaitList = std::list<uint64_t>;
    using Deadlines = std::multimap<uint64_t, uint64_t>;  // microseconds of the bus's clock, wait
    struct Wait {
        enum class Kind { Write, Requests, Port, Request };
        uint64_t Client = 0;
        QJsonValue Id;
        Kind What = Kind::Port;
        QPointer<TSlaveDevice> Device;
        const TSlaveDevice* DeviceKey = nullptr;  // its index's key, once the device is gone too
        int Table = 0;
        uint16_t Address = 0;
        uint64_t Target = 0;  // the device's count of requests taken at which it is met
        // Of a wait for a request: what the request must name, where given.
        std::optional<int> Unit;
        std::optional<int> Function;
        std::optional<uint16_t> Covering;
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

    // The list that holds the waits of that kind, made when none is.
    WaitList& ListFor(const Wait& wait);
    // Takes a wait out of its list; an index's list left empty goes.
    void Unlist(Wait& wait);
    // Takes a wait out of everything; answered unless answer is none.
    void Finish(uint64_t number, const std::optional<QJsonObject>& answer);
    // The waits of list, answered after the frame being served.
    void Met(std::unique_ptr<WaitList> list, QJsonObject answer);
    void Queue(Due due);
    // Whether a wait is in its index's list (not met yet).
    bool Indexed(const Wait& wait) const;
    void TimeUp();
    void ArmDeadline();
    // Heard on the thread that wrote the cells; the waits are met on this.
    void CellsChanged(const CellChange& change);
    void Written(const CellChange& change, const uint16_t* values);
    // Whether frame is a request that wait (for a request) waits for.
    bool RequestMatches(const Wait& wait, const HandledFrame& frame) const;
    // The answer a look back into the ring gives a wait at once, or none.
    std::optional<QJsonObject> LookBack(Wait& wait, uint64_t since, uint64_t& count) const;

    TSlaveBus& Bus;
    const TFrameRing& Ring;
    std::map<uint64_t, Wait> Waits;
    uint64_t LastWait = 0;
    std::map<CellKey, std::unique_ptr<WaitList>> ByCell;
    // By device, then by the count of requests at which they are met.
    std::map<const TSlaveDevice*, std::map<uint64_t, std::unique_ptr<WaitList>>> ByCount;
    std::map<const TSlaveDevice*, uint64_t> RequestsTaken;
    std::unique_ptr<WaitList> ForPort;
    std::unique_ptr<WaitList> ForRequest;  // each tried on every frame
    Deadlines ByDeadline;
    std::unique_ptr<ClockAlarm> DeadlineAlarm;
    std::optional<uint64_t> ArmedFor;
    std::optional<uint64_t> TimeUpQueued;  // the deadlines up to it are due
    std::map<uint64_t, WaitList> OfClient;
    std::set<uint64_t> GoneClients;  // clients whose waits are still to be dropped
    std::deque<Due> DueWork;
    bool DueQueued = false;
    int SliceAnswers = std::numeric_limits<int>::max();
};
