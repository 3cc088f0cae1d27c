// The control channel's commands against arbitrary lines: the input is cut
// into lines at LF, each handed to a channel over a bus of two devices (17,
// and 30 answering at 31 too), from one of three clients (the line's first
// byte chooses). Every answer must be one JSON object on one line with "ok"
// true or false; a refusal carries an "error" text; an "id" of the request
// comes back as it was. Every line is answered at once, but a wait taken.
//
// Nothing but what a command names changes: the oracle keeps a copy of both
// devices' tables and compares after every line. A refused line, and every
// command but "set", leaves them as they were; a "set" changes only the cells
// it names, of the table and device it names (the plain ones to its
// values; a typed value's registers as its type takes them). A refused line
// leaves the faults as they were; "faults" touches only the device named.
// "save" lines are not handed over: they write where the line says. A
// "behaviours" line moves no cell by itself: its behaviours move them on the
// clock, whose alarms no event loop calls here.

#include "FuzzCheck.h"
#include "slave/ControlChannel.h"
#include "slave/DeviceLoad.h"
#include "support/TwoDeviceBus.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr qsizetype MaxLines = 64;

const char* const TableNames[] = {"coils", "discreteInputs", "holdingRegisters", "inputRegisters"};

struct Copy {
    uint16_t Cells[2][4][TableSize];
    bool FaultsOn[2];
};

FUZZ_NOT_GUIDED void Take(TSlaveBus& bus, Copy& copy)
{
    for (int d = 0; d < 2; ++d) {
        RegisterBank& bank = bus.Device(d).Bank();
        std::memcpy(copy.Cells[d][0], bank.Coils, sizeof bank.Coils);
        std::memcpy(copy.Cells[d][1], bank.DiscreteInputs, sizeof bank.DiscreteInputs);
        std::memcpy(copy.Cells[d][2], bank.HoldingRegs, sizeof bank.HoldingRegs);
        std::memcpy(copy.Cells[d][3], bank.InputRegs, sizeof bank.InputRegs);
        copy.FaultsOn[d] = bus.Device(d).FaultsOn();
    }
}

// Whether a cell differs outside [from, from + count) of one table of one
// device (device -1: none may differ). The tables lie one after the other,
// so the cells outside are the span before the range and the span after it.
bool ChangedOutside(const Copy& before, const Copy& after, int device, int table, long from, long count)
{
    const uint16_t* was = &before.Cells[0][0][0];
    const uint16_t* now = &after.Cells[0][0][0];
    const long all = 2L * 4 * TableSize;
    const long start = device < 0 ? all : (long(device) * 4 + table) * TableSize + from;
    const long end = device < 0 ? all : start + count;
    return std::memcmp(was, now, size_t(start) * 2) != 0 || std::memcmp(was + end, now + end, size_t(all - end) * 2) != 0;
}

// The registers of one value of a set that was taken: 1 for the plain cells
// (no "type", or "u16"), else by the type's width.
long ValueWidth(const QJsonObject& request)
{
    const QString type = request.value(QLatin1String("type")).toString();
    if (type == QLatin1String("u32") || type == QLatin1String("i32") || type == QLatin1String("f32"))
        return 2;
    if (type == QLatin1String("u64") || type == QLatin1String("i64") || type == QLatin1String("f64"))
        return 4;
    if (type == QLatin1String("text"))
        return request.value(QLatin1String("registers")).toInt(-1);
    return 1;
}

int DeviceIndex(const QJsonValue& device)
{
    const int address = device.toInt(-1);
    return address == 17 ? 0 : (address == 30 || address == 31) ? 1 : -1;
}

int TableIndex(const QJsonValue& table)
{
    for (int t = 0; t < 4; ++t)
        if (table.toString() == QLatin1String(TableNames[t]))
            return t;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Timers of the waits need an application object.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TSlaveBus bus;
    LoadTwoDevices(bus);
    TControlChannel control(bus);
    std::vector<QByteArray> answers;
    control.Answer = [&answers](uint64_t, const QByteArray& line) { answers.push_back(line); };

    // 1 MiB each: made once.
    static const auto before = std::make_unique<Copy>();
    static const auto after = std::make_unique<Copy>();
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> lines = input.split('\n');
    for (qsizetype n = 0; n < lines.size() && n < MaxLines; ++n) {
        QByteArray line = lines[n];
        if (line.isEmpty())
            continue;
        const uint64_t client = uint64_t(uint8_t(line[0]) % 3) + 1;
        line.remove(0, 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        const QJsonObject request = document.object();
        if (request.value(QLatin1String("cmd")) == QLatin1String("save"))
            continue;

        Take(bus, *before);
        answers.clear();
        const int waitsBefore = control.WaitsPending();
        control.Handle(client, line);
        Take(bus, *after);

        const bool waitTaken = control.WaitsPending() == waitsBefore + 1;
        FUZZ_CHECK(answers.size() == (waitTaken ? 0u : 1u), "%zu answers to %s", answers.size(), line.constData());
        if (waitTaken) {
            FUZZ_CHECK(request.value(QLatin1String("cmd")) == QLatin1String("wait"), "a wait taken for %s",
                       line.constData());
            FUZZ_CHECK(!ChangedOutside(*before, *after, -1, 0, 0, 0), "a wait changed a cell");
            continue;
        }
        const QByteArray& answerLine = answers.front();
        FUZZ_CHECK(!answerLine.contains('\n') && !answerLine.contains('\r'), "an answer of several lines");
        const QJsonObject answer = QJsonDocument::fromJson(answerLine).object();
        FUZZ_CHECK(answer.value(QLatin1String("ok")).isBool(), "no ok in %s", answerLine.constData());
        const bool ok = answer.value(QLatin1String("ok")).toBool();
        if (request.contains(QLatin1String("id")))
            FUZZ_CHECK(answer.value(QLatin1String("id")) == request.value(QLatin1String("id")), "the id changed: %s",
                       answerLine.constData());
        if (!ok) {
            FUZZ_CHECK(answer.value(QLatin1String("error")).isString() &&
                           !answer.value(QLatin1String("error")).toString().isEmpty(),
                       "a refusal without a reason: %s", answerLine.constData());
            FUZZ_CHECK(!ChangedOutside(*before, *after, -1, 0, 0, 0), "a refused line changed a cell: %s",
                       line.constData());
            FUZZ_CHECK(std::memcmp(before->FaultsOn, after->FaultsOn, sizeof before->FaultsOn) == 0,
                       "a refused line changed the faults: %s", line.constData());
            continue;
        }
        const QString command = request.value(QLatin1String("cmd")).toString();
        if (command == QLatin1String("set")) {
            const int device = DeviceIndex(request.value(QLatin1String("device")));
            const int table = TableIndex(request.value(QLatin1String("table")));
            const long address = request.value(QLatin1String("address")).toInt(-1);
            const QJsonArray values = request.value(QLatin1String("values")).toArray();
            const long width = ValueWidth(request);
            const long cells = long(values.size()) * width;
            FUZZ_CHECK(device >= 0 && table >= 0 && address >= 0 && width >= 1 && !values.isEmpty() &&
                           address + cells <= TableSize && (width == 1 || table >= 2),
                       "a set taken that names no cells: %s", line.constData());
            FUZZ_CHECK(!ChangedOutside(*before, *after, device, table, address, cells),
                       "a set changed a cell outside the ones named: %s", line.constData());
            // The plain cells hold the numbers given; typed values are
            // TypedValue's, fuzzed on their own.
            if (width == 1 && !request.contains(QLatin1String("type")))
                for (qsizetype i = 0; i < values.size(); ++i)
                    FUZZ_CHECK(after->Cells[device][table][address + i] == values[i].toInt(-1),
                               "cell %ld is not the value set", long(address + i));
        } else {
            FUZZ_CHECK(!ChangedOutside(*before, *after, -1, 0, 0, 0), "%s changed a cell", qPrintable(command));
        }
        if (command == QLatin1String("faults")) {
            const int device = DeviceIndex(request.value(QLatin1String("device")));
            FUZZ_CHECK(device >= 0, "faults taken for no device");
            FUZZ_CHECK(before->FaultsOn[1 - device] == after->FaultsOn[1 - device], "faults of the other device");
        } else {
            FUZZ_CHECK(std::memcmp(before->FaultsOn, after->FaultsOn, sizeof before->FaultsOn) == 0,
                       "%s changed the faults", qPrintable(command));
        }
    }
    // The waits go with their clients, a slice at a time between events: the
    // slices are queued calls of the channel's objects (its waits'), taken
    // here one round of the queue at a time.
    for (uint64_t client = 1; client <= 3; ++client)
        control.ClientGone(client);
    for (int turn = 0; turn < 100000 && control.WaitsPending() > 0; ++turn)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    FUZZ_CHECK(control.WaitsPending() == 0, "waits left after their clients went");
    return 0;
}
