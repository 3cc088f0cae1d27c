#include "slave/ControlChannel.h"

#include "framework/Exception.h"
#include "framework/JsonReader.h"
#include "framework/LineSocket.h"
#include "framework/NumericText.h"
#include "framework/QuotedText.h"
#include "registers/DeviceFile.h"
#include "registers/TypedValue.h"
#include "slave/DeviceLoad.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// A line refused: the reason names the field.
class ERefused : public Exception {
public:
    using Exception::Exception;
};

[[noreturn]] void Refuse(const QString& reason)
{
    throw ERefused(reason);
}

QString Quoted(const QString& name)
{
    return QuotedText(name, u'"');
}

// The tables by the names the device file gives its lists.
QStringList TableNames()
{
    QStringList names;
    for (int table = 0; table < DeviceTables; ++table)
        names << DeviceListName(table);
    return names;
}
const char* const FaultNames[] = {"noReply", "delay", "exception", "corrupt", "split"};
// Counts in answers are JSON numbers: exact up to 2^53, far past any run.
QJsonValue Count(uint64_t count)
{
    return QJsonValue(double(count));
}

}  // namespace

// The fields of one request: each read once by name, then any field not read
// is refused, so that a misspelt one is never ignored.
class ControlFields {
public:
    // line: the request as it came, whose numbers the document may hold
    // otherwise than written (JsonLiterals).
    ControlFields(const QJsonObject& request, const QByteArray& line) : Request(request), Line(line)
    {
        Known << QStringLiteral("id");
    }

    bool Has(const char* key) const { return Request.contains(QLatin1String(key)); }

    QJsonValue Required(const char* key)
    {
        Known << QLatin1String(key);
        if (!Has(key))
            Refuse(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
        return Request.value(QLatin1String(key));
    }

    int Int(const char* key, int low, int high)
    {
        return ObjectReader::WholeNumber(Required(key), QStringLiteral("\"%1\"").arg(QLatin1String(key)), low, high);
    }

    std::optional<int> OptionalInt(const char* key, int low, int high)
    {
        if (!Has(key)) {
            Known << QLatin1String(key);
            return std::nullopt;
        }
        return Int(key, low, high);
    }

    QString Text(const char* key)
    {
        const QJsonValue value = Required(key);
        if (!value.isString())
            Refuse(QStringLiteral("\"%1\" must be a text in double quotes").arg(QLatin1String(key)));
        return value.toString();
    }

    // One of names; its index.
    int Choice(const char* key, const QStringList& names)
    {
        const QString given = Text(key);
        const qsizetype index = names.indexOf(given);
        if (index < 0)
            Refuse(QStringLiteral("\"%1\": %2 is not one of %3")
                       .arg(QLatin1String(key), Quoted(given), names.join(QStringLiteral(", "))));
        return int(index);
    }

    // The fields that the command does not take are refused.
    void RefuseUnknown(const QString& command) const
    {
        for (auto it = Request.begin(); it != Request.end(); ++it) {
            if (!Known.contains(it.key()))
                Refuse(QStringLiteral("%1 is not a field of %2").arg(Quoted(it.key()), Quoted(command)));
        }
    }

    const QJsonObject& Request;
    const QByteArray& Line;
    QStringList Known;
};

namespace {

// The device a request names by an address it answers at.
TSlaveDevice& NamedDevice(TSlaveBus& bus, ControlFields& fields)
{
    const int address = fields.Int("device", LowestDeviceAddress, HighestDeviceAddress);
    TSlaveDevice* device = bus.DeviceAt(uint8_t(address));
    if (!device)
        Refuse(QStringLiteral("\"device\": no device of this line answers at %1").arg(address));
    return *device;
}

bool BitTable(int table)
{
    return table == TSlaveDevice::Coils || table == TSlaveDevice::DiscreteInputs;
}

// A range of cells: address + count may reach the table's end, not pass it.
void RefusePastEnd(const char* key, int address, int count)
{
    if (address + count > TableSize)
        Refuse(QStringLiteral("\"%1\": %2 cells from address %3 go past the table's end (address + count at most %4)")
                   .arg(QLatin1String(key))
                   .arg(count)
                   .arg(address)
                   .arg(TableSize));
}

// The form a get or set names with "type" (and "order", "registers" and
// "pad" for text); none for the plain 16-bit cells, u16 included.
std::optional<ValueFormat> NamedFormat(ControlFields& fields, int table)
{
    const char* const parts[] = {"order", "registers", "pad"};
    if (!fields.Has("type")) {
        for (const char* part : parts)
            if (fields.Has(part))
                Refuse(QStringLiteral("\"%1\" goes with \"type\"").arg(QLatin1String(part)));
        return std::nullopt;
    }
    const QString typeName = fields.Text("type");
    const std::optional<ValueType> type = TypeFromName(typeName);
    if (!type)
        Refuse(QStringLiteral("\"type\": %1 is not one of u16, i16, u32, i32, f32, u64, i64, f64, text")
                   .arg(Quoted(typeName)));
    if (BitTable(table))
        Refuse(QStringLiteral("\"type\": coils and discrete inputs hold bits, not typed values"));
    ValueFormat format;
    format.Type = *type;
    if (fields.Has("order")) {
        const QString orderName = fields.Text("order");
        const std::optional<WordOrder> order = OrderFromName(orderName);
        if (!order)
            Refuse(QStringLiteral("\"order\": %1 is not one of ABCD, CDAB, BADC, DCBA").arg(Quoted(orderName)));
        format.Order = *order;
    }
    if (format.Type == ValueType::Text) {
        format.TextRegisters = fields.Int("registers", 1, MaxTextRegisters);
        if (fields.Has("pad")) {
            const QString padName = fields.Text("pad");
            const std::optional<TextPad> pad = PadFromName(padName);
            if (!pad)
                Refuse(QStringLiteral("\"pad\": %1 is not one of nul, space").arg(Quoted(padName)));
            format.Pad = *pad;
        }
    } else {
        for (const char* part : {"registers", "pad"})
            if (fields.Has(part))
                Refuse(QStringLiteral("\"%1\" goes with \"type\": \"text\"").arg(QLatin1String(part)));
    }
    if (format.Plain())
        return std::nullopt;
    return format;
}

// A typed value as an answer holds it: a number where JSON keeps it exactly
// (integers up to 32 bits, finite floats), else the text DecodeValue gives
// (64-bit integers, NaN and the infinities, text).
QJsonValue TypedJson(const ValueFormat& format, const uint16_t* registers)
{
    const QString text = DecodeValue(format, registers);
    switch (format.Type) {
    case ValueType::I16:
    case ValueType::U32:
    case ValueType::I32:
        return QJsonValue(text.toLongLong());
    case ValueType::F32:
    case ValueType::F64: {
        const double value = text.toDouble();
        return std::isfinite(value) ? QJsonValue(value) : QJsonValue(text);
    }
    default:
        return QJsonValue(text);
    }
}

QString ValuePlace(qsizetype item)
{
    return QStringLiteral("\"values\" item %1").arg(item + 1);
}

// A set's JSON number as the line writes it (literal), which the document
// may hold otherwise.
QString GivenNumber(const QJsonValue& value, const QByteArray& literal)
{
    return literal.isEmpty() ? JsonText(value) : QString::fromLatin1(literal);
}

// The whole number a JSON number names, as decimal digits, or refused naming
// it as the line writes it.
QString GivenWholeNumber(const QJsonValue& value, const QByteArray& literal, qsizetype item)
{
    const QString given = GivenNumber(value, literal);
    const std::optional<QString> whole = WholeNumberText(given.toLatin1());
    if (!whole)
        Refuse(QStringLiteral("%1: %2 is not a whole number").arg(ValuePlace(item), given));
    return *whole;
}

// The whole number a typed value's JSON number gives, as decimal digits. A
// client that keeps numbers as doubles (JavaScript, most JSON libraries) has
// rounded one that a double cannot hold before sending it, so such a number
// is refused with the advice to send a text, though the line's digits may be
// exact: 9007199254740993 (2^53 + 1) is refused, 1e18 and 2^63 are taken.
QString ExactWholeNumber(const QJsonValue& value, const QByteArray& literal, qsizetype item)
{
    const QString whole = GivenWholeNumber(value, literal, item);
    if (HeldWholeNumberText(QJsonValue(value.toDouble())) != whole)
        Refuse(QStringLiteral("%1: %2 is a whole number that a JSON number (a double) does not hold exactly; "
                              "give it as a text")
                   .arg(ValuePlace(item), GivenNumber(value, literal)));
    return whole;
}

// A plain cell's value of a set, 0 to highest.
uint16_t PlainValue(const QJsonValue& value, const QByteArray& literal, qsizetype item, int highest)
{
    if (!value.isDouble())
        return uint16_t(ObjectReader::WholeNumber(value, ValuePlace(item), 0, highest));
    uint64_t number = 0;
    if (!TryReadInteger(GivenWholeNumber(value, literal, item), 32, false, number) || number > uint64_t(highest))
        Refuse(QStringLiteral("%1: %2 is outside 0 to %3")
                   .arg(ValuePlace(item), GivenNumber(value, literal), QString::number(highest)));
    return uint16_t(number);
}

// The registers of one typed value of a set: a JSON number, or a text as
// EncodeValue reads it ("0xFFFFFFFF", "nan", the text of a text). literal is
// the number as the line writes it.
std::vector<uint16_t> TypedRegisters(const ValueFormat& format, const QJsonValue& value, const QByteArray& literal,
                                     qsizetype item)
{
    const QString place = ValuePlace(item);
    QString text;
    if (value.isString()) {
        text = value.toString();
    } else if (value.isDouble() && format.Type != ValueType::Text) {
        // A float reads the number as written: an f32 rounds it once.
        text = format.Integer() ? ExactWholeNumber(value, literal, item)
                                : literal.isEmpty() ? ShortestText(value.toDouble()) : QString::fromLatin1(literal);
    } else {
        Refuse(QStringLiteral("%1: must be %2").arg(place, format.Type == ValueType::Text
                                                                ? QStringLiteral("a text in double quotes")
                                                                : QStringLiteral("a number, or a text")));
    }
    try {
        return EncodeValue(format, text);
    } catch (const ETypedValue& refused) {
        Refuse(QStringLiteral("%1: %2").arg(place, refused.Message));
    }
}

bool TakenOutcome(FrameOutcome outcome)
{
    return outcome == FrameOutcome::Answered || outcome == FrameOutcome::Exception ||
           outcome == FrameOutcome::NotAnswered;
}

}  // namespace

TControlChannel::TControlChannel(TSlaveBus& bus, QObject* parent) : QObject(parent), Bus(bus)
{
    connect(&Bus, &TSlaveBus::FrameHandled, this, &TControlChannel::FrameSeen);
    connect(&Bus, &TSlaveBus::DevicesChanged, this, [this] { WatchDevices(); });
    connect(&Bus.Rtu(), &TTransport::PortOpenChanged, this, [this](bool open) { PortChanged(open); });
    WatchDevices();
    DeadlineAlarm = Bus.Clock().NewAlarm([this] { TimeUp(); });
}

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
    Server->HoldLines(!DueWork.empty());
    Answer = [this](uint64_t client, const QByteArray& line) { Server->Send(client, line); };
    return QString();
}

void TControlChannel::Handle(uint64_t client, const QByteArray& line)
{
    // The server holds its lines while answers are due; a caller of its own
    // gets them now, so that they come before this line's.
    if (!DueWork.empty())
        AnswerDue(false);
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

std::optional<QJsonObject> TControlChannel::Run(uint64_t client, ControlFields& fields, const QJsonValue& id)
{
    const QString command = fields.Text("cmd");
    std::optional<QJsonObject> answer;
    // Each command reads its fields, then the others are refused before
    // anything is changed.
    const auto checked = [&fields, &command] { fields.RefuseUnknown(command); };
    if (command == QLatin1String("status")) {
        checked();
        answer = Status();
    } else if (command == QLatin1String("get")) {
        answer = Get(fields);
    } else if (command == QLatin1String("set")) {
        answer = Set(fields);
    } else if (command == QLatin1String("faults")) {
        answer = Faults(fields);
    } else if (command == QLatin1String("counters")) {
        checked();
        answer = Counters();
    } else if (command == QLatin1String("reset-counters")) {
        checked();
        PerDevice.clear();
        Line = LineCounters();
        answer = QJsonObject{{"ok", true}};
    } else if (command == QLatin1String("wait")) {
        answer = StartWait(client, fields, id);
    } else if (command == QLatin1String("save")) {
        answer = Save(fields);
    } else {
        Refuse(QStringLiteral("\"cmd\": %1 is not a command (status, get, set, faults, counters, reset-counters, "
                              "wait, save)")
                   .arg(Quoted(command)));
    }
    return answer;
}

QJsonObject TControlChannel::Status() const
{
    QJsonArray devices;
    for (int i = 0; i < Bus.DeviceCount(); ++i)
        devices.append(int(Bus.Device(i).DeviceAddress()));
    return QJsonObject{{"ok", true}, {"portOpen", Bus.PortOpen()}, {"devices", devices}};
}

QJsonObject TControlChannel::Get(ControlFields& fields)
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

QJsonObject TControlChannel::Set(ControlFields& fields)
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
    uint16_t* cells = TableCells(device.Bank(), table);
    RegisterRowTable& rows = device.RowTable(TSlaveDevice::Table(table));
    for (size_t i = 0; i < values.size(); ++i) {
        const auto cell = uint16_t(address + int(i));
        cells[cell] = values[i];
        rows.ShowValue(cell, values[i]);
    }
    return QJsonObject{{"ok", true}};
}

QJsonObject TControlChannel::Faults(ControlFields& fields)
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

QJsonObject TControlChannel::Counters() const
{
    QJsonArray devices;
    for (int i = 0; i < Bus.DeviceCount(); ++i) {
        const TSlaveDevice& device = Bus.Device(i);
        const auto found = PerDevice.find(&device);
        const DeviceCounters counters = found == PerDevice.end() ? DeviceCounters() : found->second;
        QJsonObject requests;
        for (const auto& [function, count] : counters.Requests)
            requests.insert(QString::number(function), Count(count));
        QJsonObject exceptions;
        for (const auto& [code, count] : counters.Exceptions)
            exceptions.insert(QString::number(code), Count(count));
        QJsonObject faults;
        for (size_t kind = 0; kind < std::size(FaultNames); ++kind)
            faults.insert(QLatin1String(FaultNames[kind]), Count(counters.Faults[kind]));
        devices.append(QJsonObject{{"device", int(device.DeviceAddress())},
                                   {"requests", requests},
                                   {"answered", Count(counters.Answered)},
                                   {"exceptions", exceptions},
                                   {"busy", Count(counters.Busy)},
                                   {"faults", faults}});
    }
    const QJsonObject line{{"otherDevice", Count(Line.OtherDevice)},
                           {"broadcastsApplied", Count(Line.BroadcastsApplied)},
                           {"badCrc", Count(Line.BadCrc)},
                           {"incomplete", Count(Line.Incomplete)},
                           {"tooShort", Count(Line.TooShort)}};
    return QJsonObject{{"ok", true}, {"devices", devices}, {"bus", line}};
}

QJsonObject TControlChannel::Save(ControlFields& fields)
{
    const QString path = fields.Text("path");
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        Refuse(QStringLiteral("\"path\": %1 is not an absolute path").arg(QuotedText(path, u'"')));
    fields.RefuseUnknown(QStringLiteral("save"));
    SaveDeviceFile(path, Bus);  // EDeviceFile names the file and the reason
    return QJsonObject{{"ok", true}};
}

std::optional<QJsonObject> TControlChannel::StartWait(uint64_t client, ControlFields& fields, const QJsonValue& id)
{
    Wait wait;
    wait.What = Wait::Kind(
        fields.Choice("for", {QStringLiteral("write"), QStringLiteral("requests"), QStringLiteral("port")}));
    uint64_t count = 0;
    if (wait.What == Wait::Kind::Write) {
        wait.Device = &NamedDevice(Bus, fields);
        wait.Table = fields.Choice("table", TableNames());
        if (BitTable(wait.Table) ? wait.Table != TSlaveDevice::Coils : wait.Table != TSlaveDevice::HoldingRegisters)
            Refuse(QStringLiteral("\"table\": a master writes coils and holdingRegisters only"));
        wait.Address = uint16_t(fields.Int("address", 0, TableSize - 1));
    } else if (wait.What == Wait::Kind::Requests) {
        wait.Device = &NamedDevice(Bus, fields);
        count = uint64_t(fields.Int("count", 1, 1000000));
    }
    const std::optional<int> timeoutMs = fields.OptionalInt("timeoutMs", 0, MaxWaitMs);
    fields.RefuseUnknown(QStringLiteral("wait"));
    if (wait.What == Wait::Kind::Port && Bus.PortOpen())
        return QJsonObject{{"ok", true}};
    if (const auto own = OfClient.find(client); own != OfClient.end() && own->second.size() >= MaxWaitsPerClient)
        Refuse(QStringLiteral("%1 waits of this connection are pending; no more are taken").arg(MaxWaitsPerClient));

    wait.DeviceKey = wait.Device.data();
    if (wait.What == Wait::Kind::Requests)
        wait.Target = RequestsTaken[wait.DeviceKey] + count;
    wait.Client = client;
    wait.Id = id;
    const uint64_t number = ++LastWait;
    Wait& kept = Waits.emplace(number, std::move(wait)).first->second;
    WaitList& list = ListFor(kept);
    kept.List = &list;
    kept.InList = list.insert(list.end(), number);
    WaitList& own = OfClient[client];
    kept.OfClient = own.insert(own.end(), number);
    if (timeoutMs) {
        const uint64_t deadline = Bus.Clock().NowUs() + uint64_t(*timeoutMs) * 1000;
        kept.Deadline = ByDeadline.emplace(deadline, number);
        if (!ArmedFor || deadline < *ArmedFor)
            ArmDeadline();
    }
    return std::nullopt;
}

void TControlChannel::Send(uint64_t client, QJsonObject answer, const QJsonValue& id)
{
    if (Gone.count(client))
        return;
    if (!id.isUndefined())
        answer.insert(QLatin1String("id"), id);
    if (Answer)
        Answer(client, QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

TControlChannel::WaitList& TControlChannel::ListFor(const Wait& wait)
{
    std::unique_ptr<WaitList>* slot = &ForPort;
    if (wait.What == Wait::Kind::Write)
        slot = &ByCell[CellKey(wait.DeviceKey, wait.Table, wait.Address)];
    else if (wait.What == Wait::Kind::Requests)
        slot = &ByCount[wait.DeviceKey][wait.Target];
    if (!*slot)
        *slot = std::make_unique<WaitList>();
    return **slot;
}

void TControlChannel::Unlist(Wait& wait)
{
    WaitList* list = wait.List;
    list->erase(wait.InList);
    wait.List = nullptr;
    if (!list->empty())
        return;
    // A list met belongs to its work due; one of the index goes.
    if (wait.What == Wait::Kind::Write) {
        const auto found = ByCell.find(CellKey(wait.DeviceKey, wait.Table, wait.Address));
        if (found != ByCell.end() && found->second.get() == list)
            ByCell.erase(found);
    } else if (wait.What == Wait::Kind::Requests) {
        const auto device = ByCount.find(wait.DeviceKey);
        if (device == ByCount.end())
            return;
        const auto found = device->second.find(wait.Target);
        if (found != device->second.end() && found->second.get() == list) {
            device->second.erase(found);
            if (device->second.empty())
                ByCount.erase(device);
        }
    } else if (ForPort.get() == list) {
        ForPort.reset();
    }
}

void TControlChannel::Finish(uint64_t number, const std::optional<QJsonObject>& answer)
{
    const auto found = Waits.find(number);
    if (found == Waits.end())
        return;
    Wait& wait = found->second;
    Unlist(wait);
    if (wait.Deadline)
        ByDeadline.erase(*wait.Deadline);
    const auto own = OfClient.find(wait.Client);
    own->second.erase(wait.OfClient);
    if (own->second.empty())
        OfClient.erase(own);
    const uint64_t client = wait.Client;
    const QJsonValue id = wait.Id;
    Waits.erase(found);
    if (answer)
        Send(client, *answer, id);
}

void TControlChannel::Met(std::unique_ptr<WaitList> list, QJsonObject answer)
{
    Due due;
    due.Met = std::move(list);
    due.Answer = std::move(answer);
    Queue(std::move(due));
}

void TControlChannel::Queue(Due due)
{
    DueWork.push_back(std::move(due));
    // Lines that came meanwhile are answered after these.
    if (Server)
        Server->HoldLines(true);
    if (!DueQueued) {
        DueQueued = true;
        QMetaObject::invokeMethod(this, [this] { AnswerDue(true); }, Qt::QueuedConnection);
    }
}

void TControlChannel::AnswerDue(bool bounded)
{
    DueQueued = false;
    const Clock::time_point start = Clock::now();
    int done = 0;
    while (!DueWork.empty()) {
        if (bounded && (done >= SliceAnswers || Clock::now() - start >= std::chrono::milliseconds(SliceMs)))
            break;
        // An answer may drop its client (its queue full): that only queues
        // more work, behind this.
        Due& due = DueWork.front();
        if (due.Met) {
            if (due.Met->empty()) {
                DueWork.pop_front();
                continue;
            }
            Finish(due.Met->front(), due.Answer);
        } else if (due.TimeUpBy) {
            if (ByDeadline.empty() || ByDeadline.begin()->first > *due.TimeUpBy) {
                DueWork.pop_front();
                continue;
            }
            Finish(ByDeadline.begin()->second, QJsonObject{{"ok", false}, {"error", "timeout"}});
        } else {
            const uint64_t client = *due.ClientGone;
            const auto own = OfClient.find(client);
            if (own == OfClient.end()) {
                Gone.erase(client);
                DueWork.pop_front();
                continue;
            }
            Finish(own->second.front(), std::nullopt);
        }
        ++done;
    }
    if (DueWork.empty()) {
        if (Server)
            Server->HoldLines(false);
    } else if (!DueQueued) {
        DueQueued = true;
        QMetaObject::invokeMethod(this, [this] { AnswerDue(true); }, Qt::QueuedConnection);
    }
}

void TControlChannel::TimeUp()
{
    ArmedFor.reset();
    const uint64_t now = Bus.Clock().NowUs();
    if (!ByDeadline.empty() && ByDeadline.begin()->first <= now && (!TimeUpQueued || *TimeUpQueued < now)) {
        TimeUpQueued = now;
        Due due;
        due.TimeUpBy = now;
        Queue(std::move(due));
    }
    ArmDeadline();
}

void TControlChannel::ArmDeadline()
{
    // The deadlines up to a time already queued are answered with it.
    const auto next = TimeUpQueued ? ByDeadline.upper_bound(*TimeUpQueued) : ByDeadline.begin();
    if (next == ByDeadline.end()) {
        DeadlineAlarm->Cancel();
        ArmedFor.reset();
        return;
    }
    DeadlineAlarm->CallAt(next->first);
    ArmedFor = next->first;
}

void TControlChannel::ClientGone(uint64_t client)
{
    // Its waits are dropped in slices, answered to nobody meanwhile.
    if (!OfClient.count(client) || Gone.count(client))
        return;
    Gone.insert(client);
    Due due;
    due.ClientGone = client;
    Queue(std::move(due));
}

void TControlChannel::FrameSeen(const HandledFrame& frame)
{
    const FrameOutcome outcome = frame.Outcome;
    switch (outcome) {
    case FrameOutcome::OtherDevice:
        ++Line.OtherDevice;
        return;
    case FrameOutcome::BroadcastApplied:
        ++Line.BroadcastsApplied;
        return;
    case FrameOutcome::BadCrc:
        ++Line.BadCrc;
        return;
    case FrameOutcome::Incomplete:
        ++Line.Incomplete;
        return;
    case FrameOutcome::TooShort:
        ++Line.TooShort;
        return;
    case FrameOutcome::DeviceBusy:
        if (frame.Unit >= 0)
            if (const TSlaveDevice* device = Bus.DeviceAt(uint8_t(frame.Unit)))
                ++PerDevice[device].Busy;
        return;
    default:
        break;
    }
    const TSlaveDevice* device = frame.ServedBy != 0 ? Bus.DeviceAt(frame.ServedBy) : nullptr;
    if (!device || !TakenOutcome(outcome) || frame.Function < 0)
        return;
    const InjectedFaults& injected = frame.Injected;
    DeviceCounters& counters = PerDevice[device];
    ++counters.Requests[uint8_t(frame.Function)];
    // A reply sent, an exception as much as an answer; one withheld by "no
    // reply" comes as NotAnswered.
    if ((outcome == FrameOutcome::Answered || outcome == FrameOutcome::Exception) && !injected.NoReply)
        ++counters.Answered;
    if (outcome == FrameOutcome::Exception)
        ++counters.Exceptions[frame.ExceptionCode];
    const bool kinds[5] = {injected.NoReply, injected.DelayMs > 0, injected.Exception, injected.Corrupt, injected.Split};
    for (int kind = 0; kind < 5; ++kind)
        counters.Faults[kind] += kinds[kind] ? 1 : 0;

    const uint64_t taken = ++RequestsTaken[device];
    const auto byDevice = ByCount.find(device);
    if (byDevice == ByCount.end())
        return;
    const auto found = byDevice->second.find(taken);
    if (found == byDevice->second.end())
        return;
    std::unique_ptr<WaitList> met = std::move(found->second);
    byDevice->second.erase(found);
    if (byDevice->second.empty())
        ByCount.erase(byDevice);
    Met(std::move(met), QJsonObject{{"ok", true}});
}

void TControlChannel::CellWritten(TSlaveDevice& device, int table, uint16_t address, uint16_t value)
{
    const auto found = ByCell.find(CellKey(&device, table, address));
    if (found == ByCell.end())
        return;
    std::unique_ptr<WaitList> met = std::move(found->second);
    ByCell.erase(found);
    Met(std::move(met), QJsonObject{{"ok", true}, {"value", int(value)}});
}

void TControlChannel::PortChanged(bool open)
{
    if (open && ForPort)
        Met(std::move(ForPort), QJsonObject{{"ok", true}});
}

void TControlChannel::WatchDevices()
{
    std::map<const TSlaveDevice*, DeviceCounters> kept;
    std::map<const TSlaveDevice*, uint64_t> taken;
    for (int i = 0; i < Bus.DeviceCount(); ++i) {
        TSlaveDevice* device = &Bus.Device(i);
        disconnect(device, &TSlaveDevice::CellWritten, this, nullptr);
        connect(device, &TSlaveDevice::CellWritten, this,
                [this, device](int table, uint16_t address, uint16_t value) {
                    CellWritten(*device, table, address, value);
                });
        if (const auto found = PerDevice.find(device); found != PerDevice.end())
            kept.insert(*found);
        if (const auto found = RequestsTaken.find(device); found != RequestsTaken.end())
            taken.insert(*found);
    }
    PerDevice = std::move(kept);
    RequestsTaken = std::move(taken);
    // A wait for a device that is gone can never be met; one met already is
    // answered as it was met.
    auto removed = std::make_unique<WaitList>();
    for (auto& [number, wait] : Waits) {
        if (wait.What == Wait::Kind::Port || wait.Device || !Indexed(wait))
            continue;
        Unlist(wait);
        wait.List = removed.get();
        wait.InList = removed->insert(removed->end(), number);
    }
    if (!removed->empty())
        Met(std::move(removed), QJsonObject{{"ok", false}, {"error", "the device was removed"}});
}

bool TControlChannel::Indexed(const Wait& wait) const
{
    if (wait.What == Wait::Kind::Write) {
        const auto found = ByCell.find(CellKey(wait.DeviceKey, wait.Table, wait.Address));
        return found != ByCell.end() && found->second.get() == wait.List;
    }
    if (wait.What == Wait::Kind::Requests) {
        const auto device = ByCount.find(wait.DeviceKey);
        if (device == ByCount.end())
            return false;
        const auto found = device->second.find(wait.Target);
        return found != device->second.end() && found->second.get() == wait.List;
    }
    return ForPort.get() == wait.List;
}
