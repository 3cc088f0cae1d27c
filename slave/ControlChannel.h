#pragma once
// TControlChannel: a running bus steered and read by a test suite, one JSON
// object a line each way over a Unix domain socket (framework/LineSocket).
// Every request may carry "id", echoed in its answer; an answer comes once
// the command has taken effect (a value set is what the next request of a
// master reads), a wait's when its condition is met or its time is up.
//
// The commands, each with the lines it takes and answers, are the table
// Commands (ControlChannel.cpp); CommandNames() lists them.
//
// A refused line is answered {"ok": false, "error": "..."} naming the field,
// and changes nothing; a wait whose time is up {"ok": false, "error":
// "timeout"}. Other commands are answered while waits are pending, and
// while a `save` writes the copy it took of the devices (TDeviceSaves).
//
// The fields of a request are read by ControlFields, the device, cells and
// values it names by ControlValues, the counters are TControlCounters, the
// waits TControlWaits, the frames recorded for "frames" and the waits'
// "since" TFrameRing: the channel records the frames and replies the bus
// reports from the first "status", "frames" or "wait" with "since" of any
// client to its end, and before that counts the frames only: recording
// costs a request served some 110 ns (engine_bench), which a run that never
// asks does not pay.

#include "slave/ControlCounters.h"
#include "slave/ControlWaits.h"
#include "slave/DeviceSaves.h"
#include "slave/FrameRing.h"
#include "slave/SlaveBus.h"
#include "slave/TcpTransport.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ControlFields;
class TLineSocketServer;

class TControlChannel : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxWaitsPerClient = TControlWaits::MaxWaitsPerClient;
    static constexpr int MaxWaitMs = TControlWaits::MaxWaitMs;

    // The names of the commands, in the table's order.
    static QStringList CommandNames();

    explicit TControlChannel(TSlaveBus& bus, QObject* parent = nullptr);
    ~TControlChannel() override;

    // Listens at path (TLineSocketServer::Listen); the reason when it cannot.
    QString Listen(const QString& path);

    // A TCP listener of the same devices, which `status` lists with its
    // connections; it outlives the channel.
    void AddListener(const TTcpTransport& listener) { Listeners.push_back(&listener); }

    // One line of a client; its answers go to Answer, now or later (a wait).
    void Handle(uint64_t client, const QByteArray& line);
    // The client went away: its waits are dropped.
    void ClientGone(uint64_t client) { Waits.ClientGone(client); }
    std::function<void(uint64_t client, const QByteArray& line)> Answer;

    // The waits not yet answered (those met and still to be answered too).
    int WaitsPending() const { return Waits.Pending(); }
    // The most answers given in one slice, besides TControlWaits::SliceMs.
    void SetSliceAnswers(int answers) { Waits.SetSliceAnswers(answers); }
    // The frames and replies recorded.
    const TFrameRing& Frames() const { return Ring; }

private:
    // A command: its name in "cmd", and what it does with the fields of
    // the request; the answer, or none when a wait was queued.
    using Answering = std::optional<QJsonObject> (TControlChannel::*)(uint64_t client, ControlFields& fields,
                                                                      const QJsonValue& id);
    struct Command {
        const char* Name;
        Answering Run;
    };
    static const Command Commands[];

    std::optional<QJsonObject> Run(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> Status(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> Get(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> Set(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> Faults(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> CountersNow(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> ResetCounters(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> StartWait(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> Save(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> Behaviours(uint64_t client, ControlFields& fields, const QJsonValue& id);
    std::optional<QJsonObject> FramesSince(uint64_t client, ControlFields& fields, const QJsonValue& id);

    void Send(uint64_t client, QJsonObject answer, const QJsonValue& id);
    void WatchDevices();
    // The ring records from now on (the replies heard from now on too).
    void StartRecording();

    TSlaveBus& Bus;
    std::vector<const TTcpTransport*> Listeners;
    std::unique_ptr<TLineSocketServer> Server;
    TControlCounters Counters;
    TFrameRing Ring;
    TControlWaits Waits;
    // A save is answered once its file is written; the devices serve on.
    TDeviceSaves Saves;
};
