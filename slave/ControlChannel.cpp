#include "slave/ControlChannel.h"

#include "framework/JsonReader.h"
#include "framework/LineSocket.h"
#include "framework/QuotedText.h"
#include "registers/DeviceFile.h"
#include "slave/Behaviours.h"
#include "slave/ControlFields.h"
#include "slave/ControlValues.h"
#include "slave/DeviceLoad.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

TControlChannel::TControlChannel(TSlaveBus& bus, QObject* parent)
    : QObject(parent), Bus(bus), Counters(bus), Waits(bus, Ring)
{
    // Recorded first: a wait met by the frame answers with its entry.
    connect(&Bus, &TSlaveBus::FrameHandled, this, [this](const HandledFrame& frame) {
        Ring.Record(frame);
        if (const TSlaveDevice* device = Counters.FrameSeen(frame))
            Waits.RequestTaken(device);
        if (Waits.WaitingForRequest())
            Waits.FrameRecorded(Ring.Recording() ? Ring.Newest() : TFrameRing::Entry{TFrameRing::WallNowUs(), frame});
    });
    connect(&Bus, &TSlaveBus::DevicesChanged, this, [this] { WatchDevices(); });
    connect(&Bus.Rtu(), &TTransport::PortOpenChanged, this, [this](bool open) { Waits.PortChanged(open); });
    WatchDevices();
    Waits.Send = [this](uint64_t client, const QJsonObject& answer, const QJsonValue& id) { Send(client, answer, id); };
    Waits.HoldLines = [this](bool hold) {
        if (Server)
            Server->HoldLines(hold);
    };
}

// Defined here because the header only declares TLineSocketServer, and destroying the unique_ptr
// to it needs the complete type.
TControlChannel::~TControlChannel() = default;

QString TControlChannel::Listen(const QString& path)
{
    Server = std::make_unique<TLineSocketServer>();
    const QString problem = Server->Listen(path);
    if (!problem.isEmpty()) {
        Server.reset();
        return problem;
    }
    Server->OnLine = [this](uint64_t client, const QByteArray& line) { Handle(client, line); };
    Server->OnClosed = [this](uint64_t client) { ClientGone(client); };
    Server->HoldLines(Waits.AnyDue());
    Answer = [this](uint64_t client, const QByteArray& line) { Server->Send(client, line); };
    return QString();
}

void TControlChannel::Handle(uint64_t client, const QByteArray& line)
{
    // What the requests served on the port's thread did is counted before
    // the line is read.
    Bus.DeliverEvents();
    // The server holds its lines while answers are due; a caller of its own
    // gets them now, so that they come before this line's.
    if (Waits.AnyDue())
        Waits.AnswerDue(false);
    QJsonValue id(QJsonValue::Undefined);
    std::optional<QJsonObject> answer;
    // Qt calls in here: nothing a line holds may leave it as an exception.
    try {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError)
            Refuse(QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset + 1));
        if (!document.isObject())
            Refuse(QStringLiteral("a request is one JSON object in braces"));
        const QJsonObject request = document.object();
        id = request.value(QLatin1String("id"));
        ParseJsonObject(line);  // refuses a key given twice, of which only one would be read
        ControlFields fields(request, line);
        answer = Run(client, fields, id);
    } catch (const EJsonRefusal& refused) {
        answer = QJsonObject{{"ok", false}, {"error", refused.Message}};
    } catch (const Exception& refused) {
        answer = QJsonObject{{"ok", false}, {"error", refused.Message}};
    } catch (const std::exception& failed) {
        answer = QJsonObject{{"ok", false}, {"error", QString::fromLocal8Bit(failed.what())}};
    } catch (...) {
        answer = QJsonObject{{"ok", false}, {"error", "the command failed"}};
    }
    if (answer)
        Send(client, *answer, id);
}

// Each command reads its fields, then the others are refused before
// anything is changed.
const TControlChannel::Command TControlChannel::Commands[] = {
    // {"cmd": "status"}  {"ok": true, "portOpen": true, "devices": [17, 30]}, with TCP
    // listeners also "listeners": [{"transport": "tcp", "address": "127.0.0.1:1502",
    // "connections": ["127.0.0.1:40112"]}]
    {"status", &TControlChannel::Status},
    // {"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 10, "count": 4}
    //     {"ok": true, "values": [1, 2, 3, 4]}
    // {"cmd": "get", ..., "type": "f32", "order": "CDAB", "count": 2}: values over several registers
    //     (registers/TypedValue.h; text with "registers", "pad")
    {"get", &TControlChannel::Get},
    // {"cmd": "set", "device": 17, "table": "coils", "address": 0, "values": [1, 0]}  {"ok": true}
    {"set", &TControlChannel::Set},
    // {"cmd": "faults", "device": 17, "faults": {...a device file's faults...}, "forRequests": 1}
    {"faults", &TControlChannel::Faults},
    // {"cmd": "counters"}  {"ok": true, "devices": [...], "bus": {...}} (ControlCounters.h)
    {"counters", &TControlChannel::CountersNow},
    // {"cmd": "reset-counters"}
    {"reset-counters", &TControlChannel::ResetCounters},
    // {"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 2, "timeoutMs": 5000}
    //     {"ok": true, "value": 1234}
    // {"cmd": "wait", "for": "requests", "device": 17, "count": 3}
    // {"cmd": "wait", "for": "port"}
    // {"cmd": "wait", "for": "request", "device": 17, "function": 3, "address": 5}: each optional
    //     {"ok": true, "frame": {...the request's "frames" entry...}}
    // each with "since": SEQ, a match recorded after SEQ answering at once
    {"wait", &TControlChannel::StartWait},
    // {"cmd": "save", "path": "/tmp/devices.json"}
    {"save", &TControlChannel::Save},
    // {"cmd": "behaviours", "do": "pause"}, {"cmd": "behaviours", "do": "resume"}: every device's
    //     {"ok": true, "paused": true}
    // {"cmd": "behaviours", "do": "set", "device": 17, "table": "holdingRegisters", "address": 10,
    //  "behaviour": {...a device file's row behaviour...} or null to take it off}
    //     {"ok": true, "paused": false}, with "seed" for a random value
    {"behaviours", &TControlChannel::Behaviours},
    // {"cmd": "frames", "since": 12, "max": 100}: both optional (0, 1000)
    //     {"ok": true, "seq": 20, "frames": [...--monitor-format json lines as objects...]},
    //     with "lost": K when frames after since are gone from the ring, "more": true when max cut it
    {"frames", &TControlChannel::FramesSince},
};

QStringList TControlChannel::CommandNames()
{
    QStringList names;
    for (const Command& command : Commands)
        names << QLatin1String(command.Name);
    return names;
}

std::optional<QJsonObject> TControlChannel::Run(uint64_t client, ControlFields& fields, const QJsonValue& id)
{
    const QString name = fields.Text("cmd");
    for (const Command& command : Commands) {
        if (name == QLatin1String(command.Name))
            return (this->*command.Run)(client, fields, id);
    }
    Refuse(
        QStringLiteral("\"cmd\": %1 is not a command (%2)").arg(Quoted(name), CommandNames().join(QStringLiteral(", "))));
}

std::optional<QJsonObject> TControlChannel::Status(uint64_t, ControlFields& fields, const QJsonValue&)
{
    fields.RefuseUnknown(QStringLiteral("status"));
    // Its seq is what a later "since" counts from.
    StartRecording();
    QJsonArray devices;
    for (int i = 0; i < Bus.DeviceCount(); ++i)
        devices.append(int(Bus.Device(i).DeviceAddress()));
    QJsonObject seeds;
    for (int i = 0; i < Bus.DeviceCount(); ++i)
        seeds.insert(QString::number(Bus.Device(i).DeviceAddress()), qint64(Bus.Device(i).FaultSeed()));
    QJsonObject answer{{"ok", true},
                       {"portOpen", Bus.PortOpen()},
                       {"devices", devices},
                       {"faultSeeds", seeds},
                       {"seq", double(Ring.LastSequence())},
                       {"version", QString::fromLatin1(ProgramVersion())}};
    if (!Listeners.empty()) {
        QJsonArray listeners;
        for (const TTcpTransport* listener : Listeners)
            listeners.append(QJsonObject{{"transport", listener->Name()},
                                         {"address", listener->Address()},
                                         {"connections", QJsonArray::fromStringList(listener->ConnectionOrigins())}});
        answer.insert(QStringLiteral("listeners"), listeners);
    }
    return answer;
}

std::optional<QJsonObject> TControlChannel::FramesSince(uint64_t, ControlFields& fields, const QJsonValue&)
{
    const uint64_t since = fields.OptionalCount("since").value_or(0);
    const int max =
        fields.OptionalInt("max", 1, TFrameRing::MaxEntriesAnswered).value_or(TFrameRing::DefaultEntriesAnswered);
    fields.RefuseUnknown(QStringLiteral("frames"));
    StartRecording();
    const TFrameRing::Since found = Ring.After(since, max);
    QJsonArray entries;
    for (const TFrameRing::Entry* entry : found.Entries)
        entries.append(TFrameRing::Json(*entry));
    QJsonObject answer{{"ok", true}, {"seq", double(Ring.LastSequence())}, {"frames", entries}};
    if (found.Lost > 0)
        answer.insert(QStringLiteral("lost"), double(found.Lost));
    if (found.More)
        answer.insert(QStringLiteral("more"), true);
    return answer;
}

std::optional<QJsonObject> TControlChannel::CountersNow(uint64_t, ControlFields& fields, const QJsonValue&)
{
    fields.RefuseUnknown(QStringLiteral("counters"));
    return Counters.Json();
}

std::optional<QJsonObject> TControlChannel::ResetCounters(uint64_t, ControlFields& fields, const QJsonValue&)
{
    fields.RefuseUnknown(QStringLiteral("reset-counters"));
    Counters.Reset();
    return QJsonObject{{"ok", true}};
}

std::optional<QJsonObject> TControlChannel::StartWait(uint64_t client, ControlFields& fields, const QJsonValue& id)
{
    const bool looksBack = fields.Has("since");
    std::optional<QJsonObject> answer = Waits.Start(client, fields, id, Bus.PortOpen());
    if (looksBack)
        StartRecording();
    return answer;
}

std::optional<QJsonObject> TControlChannel::Get(uint64_t, ControlFields& fields, const QJsonValue&)
{
    TSlaveDevice& device = NamedDevice(Bus, fields);
    const int table = fields.Choice("table", TableNames());
    const int address = fields.Int("address", 0, TableSize - 1);
    const int count = fields.OptionalInt("count", 1, TableSize).value_or(1);
    const std::optional<ValueFormat> format = NamedFormat(fields, table);
    const int width = format ? format->Registers() : 1;
    RefusePastEnd("count", address, count * width);
    fields.RefuseUnknown(QStringLiteral("get"));
    const uint16_t* cells = TableCells(device.Bank(), table);
    QJsonArray values;
    for (int i = 0; i < count; ++i) {
        const uint16_t* at = cells + address + i * width;
        values.append(format ? TypedJson(*format, at) : QJsonValue(int(*at)));
    }
    return QJsonObject{{"ok", true}, {"values", values}};
}

std::optional<QJsonObject> TControlChannel::Set(uint64_t, ControlFields& fields, const QJsonValue&)
{
    TSlaveDevice& device = NamedDevice(Bus, fields);
    const int table = fields.Choice("table", TableNames());
    const int address = fields.Int("address", 0, TableSize - 1);
    const QJsonValue given = fields.Required("values");
    if (!given.isArray())
        Refuse(QStringLiteral("\"values\" must be a list in brackets"));
    const QJsonArray list = given.toArray();
    if (list.isEmpty())
        Refuse(QStringLiteral("\"values\" is empty"));
    if (list.size() > TableSize)
        Refuse(QStringLiteral("\"values\" holds %1 values; a table has %2 cells").arg(list.size()).arg(TableSize));
    const std::optional<ValueFormat> format = NamedFormat(fields, table);
    const int width = format ? format->Registers() : 1;
    RefusePastEnd("values", address, int(list.size()) * width);
    const int highest = BitTable(table) ? 1 : 0xFFFF;
    const JsonLiterals literals = NumberLiterals(fields.Line, LiteralsKept::Every);
    std::vector<uint16_t> values;
    values.reserve(size_t(list.size() * width));
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QByteArray literal = literals.value(QStringLiteral("values[%1]").arg(i + 1));
        if (format) {
            const std::vector<uint16_t> registers = TypedRegisters(*format, list[i], literal, i);
            values.insert(values.end(), registers.begin(), registers.end());
        } else {
            values.push_back(PlainValue(list[i], literal, i, highest));
        }
    }
    fields.RefuseUnknown(QStringLiteral("set"));
    // Stored before the answer: the next request of a master reads them. The
    // rows show them as they show a master's write.
    device.Store(TSlaveDevice::Table(table), uint16_t(address), values.data(), int(values.size()), ChangeOrigin::Control);
    return QJsonObject{{"ok", true}};
}

std::optional<QJsonObject> TControlChannel::Faults(uint64_t, ControlFields& fields, const QJsonValue&)
{
    TSlaveDevice& device = NamedDevice(Bus, fields);
    const QJsonValue given = fields.Required("faults");
    if (!given.isObject())
        Refuse(QStringLiteral("\"faults\" must be an object in braces, as a device file's \"faults\""));
    const QJsonObject object = given.toObject();
    const FaultSettings settings = ParseFaultsObject(object, QStringLiteral("faults"));
    const int forRequests = fields.OptionalInt("forRequests", 1, 1000000).value_or(0);
    fields.RefuseUnknown(QStringLiteral("faults"));
    device.SetFaults(settings, forRequests);
    return QJsonObject{{"ok", true}};
}

std::optional<QJsonObject> TControlChannel::Save(uint64_t client, ControlFields& fields, const QJsonValue& id)
{
    const QString path = fields.Text("path");
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        Refuse(QStringLiteral("\"path\": %1 is not an absolute path").arg(QuotedText(path, u'"')));
    fields.RefuseUnknown(QStringLiteral("save"));
    // EDeviceFile names the file and the reason, of the copy now or of the
    // write later.
    Saves.Save(path, Bus, [this, client, id](const QString& failure) {
        if (failure.isEmpty())
            Send(client, QJsonObject{{"ok", true}}, id);
        else
            Send(client, QJsonObject{{"ok", false}, {"error", failure}}, id);
    });
    return std::nullopt;
}

void TControlChannel::Send(uint64_t client, QJsonObject answer, const QJsonValue& id)
{
    if (Waits.Gone(client))
        return;
    if (!id.isUndefined())
        answer.insert(QLatin1String("id"), id);
    if (Answer)
        Answer(client, QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

void TControlChannel::StartRecording()
{
    if (Ring.Recording())
        return;
    Ring.StartRecording();
    connect(&Bus, &TSlaveBus::ReplySent, this, [this](const SentReply& sent) { Ring.Record(sent); });
}

void TControlChannel::WatchDevices()
{
    Counters.KeepDevices();
    Waits.WatchDevices();
}

std::optional<QJsonObject> TControlChannel::Behaviours(uint64_t, ControlFields& fields, const QJsonValue&)
{
    static const QStringList doings = {QStringLiteral("pause"), QStringLiteral("resume"), QStringLiteral("set")};
    const int doing = fields.Choice("do", doings);
    if (doing < 2) {
        fields.RefuseUnknown(QStringLiteral("behaviours"));
        Bus.SetBehavioursPaused(doing == 0);
        return QJsonObject{{"ok", true}, {"paused", Bus.BehavioursPaused()}};
    }
    TSlaveDevice& device = NamedDevice(Bus, fields);
    const int table = fields.Choice("table", TableNames());
    const int address = fields.Int("address", 0, TableSize - 1);
    const QJsonValue given = fields.Required("behaviour");
    fields.RefuseUnknown(QStringLiteral("behaviours"));
    const TableListing& listing = device.Listing(TSlaveDevice::Table(table));
    if (std::find(listing.RowAddresses.begin(), listing.RowAddresses.end(), address) == listing.RowAddresses.end())
        Refuse(QStringLiteral("\"address\": no row of %1 lists %2").arg(TableNames()[table]).arg(address));
    const ValueFormat format = BitTable(table) ? ValueFormat{} : listing.FormAt(uint16_t(address));
    DeviceBehaviours& moving = device.Behaviours();
    std::vector<MovingRow> rows;
    for (const MovingRow& row : moving.Rows()) {
        if (row.Table != table || row.Address != address)
            rows.push_back(row);
    }
    size_t added = rows.size();
    if (!given.isNull()) {
        rows.push_back({table, uint16_t(address), format,
                        ParseBehaviourObject(given, table, uint16_t(address), format, QStringLiteral("behaviour"))});
    }
    const QString message = moving.Set(rows);
    if (!message.isEmpty()) {
        const BehaviourRefusal refusal = SplitBehaviourRefusal(message);
        Refuse(refusal.Field.isEmpty() ? QStringLiteral("behaviour: ") + refusal.Reason
                                       : QStringLiteral("behaviour %1: %2").arg(refusal.Field, refusal.Reason));
    }
    QJsonObject answer{{"ok", true}, {"paused", moving.Paused()}};
    if (added < rows.size() && rows[added].What.Kind == BehaviourKind::Random)
        answer.insert(QStringLiteral("seed"), qint64(moving.SeedInUse(added)));
    return answer;
}
