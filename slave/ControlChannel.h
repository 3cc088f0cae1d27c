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
//   {"cmd": "wait", "for": "port"}
//   {"cmd": "save", "path": "/tmp/devices.json"}
//
// A refused line is answered {"ok": false, "error": "..."} naming the field,
// and changes nothing; a wait whose time is up {"ok": false, "error":
// "timeout"}. Other commands are answered while waits are pending.
//
// The fields of a request are read by ControlFields, the device, cells and
// values it names by ControlValues, the counters are TControlCounters, the
// waits TControlWaits.

#include "slave/ControlCounters.h"
#include "slave/ControlWaits.h"
#include "slave/SlaveBus.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class ControlFields;
class TLineSocketServer;
class TSerialSlaveRunner;

class TControlChannel : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxWaitsPerClient = TControlWaits::MaxWaitsPerClient;
    static constexpr int MaxWaitMs = TControlWaits::MaxWaitMs;

    explicit TControlChannel(TSlaveBus& bus, QObject* parent = nullptr);
    ~TControlChannel() override;

    // Listens at path (TLineSocketServer::Listen); the reason when it cannot.
    QString Listen(const QString& path);
    // The port whose state "status" and a wait for the port report.
    void WatchPort(TSerialSlaveRunner& runner);

    // One line of a client; its answers go to Answer, now or later (a wait).
    void Handle(uint64_t client, const QByteArray& line);
    // The client went away: its waits are dropped.
    void ClientGone(uint64_t client) { Waits.ClientGone(client); }
    std::function<void(uint64_t client, const QByteArray& line)> Answer;

    // The waits not yet answered (those met and still to be answered too).
    int WaitsPending() const { return Waits.Pending(); }
    // The most answers given in one slice, besides TControlWaits::SliceMs.
    void SetSliceAnswers(int answers) { Waits.SetSliceAnswers(answers); }

private:
    // The answer, or none when a wait was queued.
    std::optional<QJsonObject> Run(uint64_t client, ControlFields& fields, const QJsonValue& id);
    QJsonObject Status() const;
    QJsonObject Get(ControlFields& fields);
    QJsonObject Set(ControlFields& fields);
    QJsonObject Faults(ControlFields& fields);
    QJsonObject Save(ControlFields& fields);

    void Send(uint64_t client, QJsonObject answer, const QJsonValue& id);
    void WatchDevices();

    TSlaveBus& Bus;
    std::unique_ptr<TLineSocketServer> Server;
    bool PortIsOpen = false;
    TControlCounters Counters;
    TControlWaits Waits;
};
