// Engine benchmarks: requests served by the bus of devices on the largest
// frames (with plain rows and with rows of floats), a write of 123 registers
// listed against none listed (a ratio), the choice of device on a full line,
// a request counted and recorded by the control channel's ring against none (ratios), the CRC, the CSV import of a
// full-size file and the HEX switches of a list of that size. No window: a
// bus with its devices, their tables and lists, and a line double that takes
// the replies; requests go in as whole RTU frames, past the receptions.
#include "bench/BenchCsv.h"
#include "framework/KeyValueRows.h"
#include "modbus/FrameCodec.h"
#include "modbus/RequestDispatcher.h"
#include "registers/CsvImport.h"
#include "registers/RegisterBank.h"
#include "registers/RegisterRows.h"
#include "registers/TypedValue.h"
#include "slave/SlaveBus.h"
#include "slave/ControlChannel.h"
#include "slave/ControlCounters.h"
#include "slave/FrameRing.h"
#include "slave/SlaveDevice.h"
#include "support/FrameHelpers.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int ListedRows = 5000;

// The line: nothing arrives, replies are counted.
struct CountingLink final : SlaveLink {
    bool ReadByte(uint8_t&) override { return false; }
    int ReadChunk(uint8_t*, int, uint64_t&) override { return 0; }
    void Send(const uint8_t* bytes, uint8_t count) override
    {
        LastFunction = count > 1 ? bytes[1] : 0;
        ++Replies;
        benchmark::DoNotOptimize(bytes);
    }

    uint8_t LastFunction = 0;
    uint64_t Replies = 0;
};

// A bus on the counting line; its first device, device 1, is the one served.
struct BusRig {
    BusRig() { Bus.SetLink(&Line); }

    TSlaveDevice& Device() { return Bus.Device(0); }
    // Imports `rows` counted rows "0x0000".."0x...." into every list.
    void ListAddresses(int rows)
    {
        for (int table = 0; table < 4; ++table) {
            RegisterRowTable& list = Device().RowTable(TSlaveDevice::Table(table));
            for (int address = 0; address < rows; ++address)
                list.AppendImported(QString::asprintf("0x%04X", address), QStringLiteral("0"));
        }
    }
    void Serve(const QByteArray& frame)
    {
        Bus.ProcessRequest(reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()));
    }

    CountingLink Line;
    TSlaveBus Bus;
};

QByteArray ReadFrame(uint8_t function, uint16_t start, uint16_t quantity, uint8_t device = 1)
{
    QByteArray frame;
    frame.append(char(device));
    frame.append(char(function));
    frame.append(char(start >> 8));
    frame.append(char(start & 0xFF));
    frame.append(char(quantity >> 8));
    frame.append(char(quantity & 0xFF));
    return WithCrc(frame);
}

QByteArray WriteMultipleFrame(uint16_t start, uint16_t quantity, uint16_t firstValue)
{
    QByteArray frame;
    frame.append(char(1));
    frame.append(char(0x10));
    frame.append(char(start >> 8));
    frame.append(char(start & 0xFF));
    frame.append(char(quantity >> 8));
    frame.append(char(quantity & 0xFF));
    frame.append(char(2 * quantity));
    for (uint16_t i = 0; i < quantity; ++i) {
        const uint16_t value = uint16_t(firstValue + i);
        frame.append(char(value >> 8));
        frame.append(char(value & 0xFF));
    }
    return WithCrc(frame);
}

enum Setup : int64_t {
    NoRowsCheckOff = 0,         // empty lists, address check off
    RowsCheckOff = 1,           // 5000 counted rows, address check off
    RowsCheckOn = 2,            // 5000 counted rows, address check on
    RowsCheckOnKeyEdit = 3,     // as 2, and one key edited before every request
    RowsCheckOffKeyEdit = 4,    // as 1, and one key edited before every request
    AllRowsCheckOn = 5,         // a row for each of the 65536 addresses, address check on
    AllRowsCheckOnKeyEdit = 6,  // as 5, and one key edited before every request
};

int RowsOf(int64_t setup)
{
    switch (setup) {
    case NoRowsCheckOff: return 0;
    case AllRowsCheckOn:
    case AllRowsCheckOnKeyEdit: return int(TableSize);
    default: return ListedRows;
    }
}

const char* SetupName(int64_t setup)
{
    switch (setup) {
    case NoRowsCheckOff: return "no_rows/check_off";
    case RowsCheckOff: return "5000_rows/check_off";
    case RowsCheckOn: return "5000_rows/check_on";
    case RowsCheckOnKeyEdit: return "5000_rows/check_on/key_edit_each_request";
    case RowsCheckOffKeyEdit: return "5000_rows/check_off/key_edit_each_request";
    case AllRowsCheckOn: return "65536_rows/check_on";
    case AllRowsCheckOnKeyEdit: return "65536_rows/check_on/key_edit_each_request";
    }
    return "?";
}

// Runs one kind of request over and over. `makeFrame(i)` gives the frame of
// iteration i (a write alternates its values so every write changes the rows).
template <typename MakeFrame>
void RunRequests(benchmark::State& state, TSlaveDevice::Table table, MakeFrame makeFrame, uint8_t expectedFunction)
{
    const int64_t setup = state.range(0);
    BusRig rig;
    const int rows = RowsOf(setup);
    rig.ListAddresses(rows);
    rig.Device().SetAddressCheck(setup == RowsCheckOn || setup == RowsCheckOnKeyEdit || setup == AllRowsCheckOn ||
                                 setup == AllRowsCheckOnKeyEdit);
    const bool keyEdit = setup == RowsCheckOnKeyEdit || setup == RowsCheckOffKeyEdit || setup == AllRowsCheckOnKeyEdit;
    const QByteArray frames[2] = {makeFrame(0), makeFrame(1)};
    TKeyValueRows& list = rig.Device().Rows(table);
    // The last row's key, and a text that names no address (every address
    // may be taken).
    const QString keys[2] = {QStringLiteral("edited"), QString::asprintf("0x%04X", std::max(rows - 1, 0))};

    // One request outside the timing builds the key index.
    rig.Serve(frames[0]);
    if (rig.Line.LastFunction != expectedFunction) {
        state.SkipWithError("the request was not served");
        return;
    }
    int64_t i = 0;
    for (auto _ : state) {
        if (keyEdit) {
            // The operator (or a script) edits the key of the last row: the
            // rows above stay, but every key-derived index is stale.
            state.PauseTiming();
            list.SetCell(TKeyValueRows::KeyColumn, rows, keys[i & 1]);
            state.ResumeTiming();
        }
        rig.Serve(frames[i & 1]);
        ++i;
    }
    if (rig.Line.LastFunction != expectedFunction)
        state.SkipWithError("the request was not served");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(SetupName(setup));
}

void BM_ReadHolding125(benchmark::State& state)
{
    RunRequests(
        state, TSlaveDevice::HoldingRegisters, [](int) { return ReadFrame(0x03, 0, MaxReadRegisters); }, 0x03);
}
BENCHMARK(BM_ReadHolding125)
    ->Arg(NoRowsCheckOff)
    ->Arg(RowsCheckOff)
    ->Arg(RowsCheckOn)
    ->Arg(RowsCheckOnKeyEdit)
    ->Arg(AllRowsCheckOn)
    ->Arg(AllRowsCheckOnKeyEdit);

void BM_ReadCoils2000(benchmark::State& state)
{
    RunRequests(
        state, TSlaveDevice::Coils, [](int) { return ReadFrame(0x01, 0, MaxReadBits); }, 0x01);
}
BENCHMARK(BM_ReadCoils2000)->Arg(NoRowsCheckOff)->Arg(RowsCheckOff)->Arg(RowsCheckOn)->Arg(RowsCheckOnKeyEdit);

void BM_WriteHolding123(benchmark::State& state)
{
    RunRequests(
        state, TSlaveDevice::HoldingRegisters,
        [](int n) { return WriteMultipleFrame(0, MaxWriteRegisters, uint16_t(n * 1000)); }, 0x10);
}
BENCHMARK(BM_WriteHolding123)
    ->Arg(NoRowsCheckOff)
    ->Arg(RowsCheckOff)
    ->Arg(RowsCheckOn)
    ->Arg(RowsCheckOnKeyEdit)
    ->Arg(RowsCheckOffKeyEdit)
    ->Arg(AllRowsCheckOn)
    ->Arg(AllRowsCheckOnKeyEdit);

// Rows with a form: all 65536 holding registers covered by 32768 f32 rows,
// the address check on. A read of 125 registers (the index built), and the
// same with the last row's key edited before every request (the index
// rebuilt with every row's form); a write of 123 registers shows each
// register's float in its row.
void RunTypedRows(benchmark::State& state, const QByteArray (&frames)[2], bool keyEdit)
{
    BusRig rig;
    RegisterRowTable& list = rig.Device().RowTable(TSlaveDevice::HoldingRegisters);
    ValueFormat f32;
    f32.Type = ValueType::F32;
    constexpr int rows = TableSize / 2;
    for (int address = 0; address < TableSize; address += 2)
        list.AppendImported(QString::asprintf("0x%04X", address), QStringLiteral("1.5"), f32);
    rig.Device().SetAddressCheck(true);
    TKeyValueRows& keys = rig.Device().Rows(TSlaveDevice::HoldingRegisters);
    const QString lastKeys[2] = {QStringLiteral("edited"), QString::asprintf("0x%04X", TableSize - 2)};
    rig.Serve(frames[0]);
    int64_t i = 0;
    for (auto _ : state) {
        if (keyEdit) {
            state.PauseTiming();
            keys.SetCell(TKeyValueRows::KeyColumn, rows, lastKeys[i & 1]);
            state.ResumeTiming();
        }
        rig.Serve(frames[i & 1]);
        ++i;
    }
    if (rig.Line.LastFunction != uint8_t(frames[0][1]))
        state.SkipWithError("the request was not served");
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadHolding125TypedRows(benchmark::State& state)
{
    const QByteArray frames[2] = {ReadFrame(0x03, 0, MaxReadRegisters), ReadFrame(0x03, 0, MaxReadRegisters)};
    RunTypedRows(state, frames, state.range(0) != 0);
}
BENCHMARK(BM_ReadHolding125TypedRows)->Arg(0)->Arg(1);

void BM_WriteHolding123TypedRows(benchmark::State& state)
{
    const QByteArray frames[2] = {WriteMultipleFrame(0, MaxWriteRegisters, 0),
                                  WriteMultipleFrame(0, MaxWriteRegisters, 1000)};
    RunTypedRows(state, frames, false);
}
BENCHMARK(BM_WriteHolding123TypedRows);

// The benchmark's label: its target, as `what` and the figure, and whether
// the run met it.
void LabelTarget(benchmark::State& state, const char* what, double target, bool met)
{
    char label[64];
    std::snprintf(label, sizeof label, "target %s %.2f: %s", what, target, met ? "PASS" : "MISS");
    state.SetLabel(label);
}

// The choice of device on a full line: a request for the last of 247 devices
// against the same request for the only device of a line, in batches that
// take turns (one, full, full, one, ...) so that whatever else the machine
// does falls on both. "ratio" is the median of the pairs' ratios, full line
// over single device; the target is at most 1.10.
constexpr int RequestsPerBatch = 500;
constexpr double DeviceChoiceTarget = 1.10;

double ServeBatchNs(BusRig& rig, const QByteArray& frame)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < RequestsPerBatch; ++i)
        rig.Serve(frame);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_LastOf247DevicesAgainstTheOnlyDevice(benchmark::State& state)
{
    BusRig only;
    BusRig full;
    while (full.Bus.DeviceCount() < MaxDeviceCount) {
        if (!full.Bus.AddDevice()) {
            state.SkipWithError("the line took fewer than 247 devices");
            return;
        }
    }
    TSlaveDevice& last = full.Bus.Device(MaxDeviceCount - 1);
    if (last.DeviceAddress() != HighestDeviceAddress || full.Bus.DeviceAt(HighestDeviceAddress) != &last) {
        state.SkipWithError("the last device is not device 247");
        return;
    }
    // Ten holding registers, the common small read: the smaller the work a
    // request does, the more the choice of device would show.
    for (int address = 0; address < 10; ++address) {
        only.Device().Bank().HoldingRegs[address] = uint16_t(address + 1);
        last.Bank().HoldingRegs[address] = uint16_t(address + 1);
    }
    const QByteArray toOnly = ReadFrame(0x03, 0, 10, 1);
    const QByteArray toLast = ReadFrame(0x03, 0, 10, HighestDeviceAddress);
    ServeBatchNs(only, toOnly);
    ServeBatchNs(full, toLast);
    if (only.Line.Replies != RequestsPerBatch || full.Line.Replies != RequestsPerBatch) {
        state.SkipWithError("a request went unanswered");
        return;
    }
    std::vector<double> ratios;
    double onlyNs = 0;
    double fullNs = 0;
    for (auto _ : state) {
        const bool fullFirst = ratios.size() % 2 == 1;
        double fullBatch = 0;
        if (fullFirst)
            fullBatch = ServeBatchNs(full, toLast);
        const double onlyBatch = ServeBatchNs(only, toOnly);
        if (!fullFirst)
            fullBatch = ServeBatchNs(full, toLast);
        onlyNs += onlyBatch;
        fullNs += fullBatch;
        ratios.push_back(fullBatch / onlyBatch);
    }
    const double requests = double(ratios.size()) * RequestsPerBatch;
    const double ratio = Median(ratios);
    state.counters["only_device_ns"] = onlyNs / requests;
    state.counters["last_of_247_ns"] = fullNs / requests;
    state.counters["ratio"] = ratio;
    state.SetItemsProcessed(state.iterations() * 2 * RequestsPerBatch);
    LabelTarget(state, "ratio <=", DeviceChoiceTarget, ratio <= DeviceChoiceTarget);
}
BENCHMARK(BM_LastOf247DevicesAgainstTheOnlyDevice)->Unit(benchmark::kMicrosecond);

// What the control channel's ring of frames costs a request: the same read
// of ten holding registers by a bus with a control channel whose ring is
// not recording (no client asked yet) and by one whose ring records (a
// client asked "status": the wall clock read, the event values kept), each
// against a bus whose frames only the channel's counters hear, as the
// channel without a ring would, in batches that take turns. "ratio_off" and
// "ratio_on" are the medians of the rounds' ratios over that; the target is
// that a ring not recording costs nothing: ratio_off at most 1.05, within
// what the machine's own noise moves a batch. ratio_on is what a run pays
// once a client asked (status, frames, a wait with since).
constexpr double CountingTarget = 1.05;

void BM_RecordedAgainstNotRecorded(benchmark::State& state)
{
    BusRig counted;
    BusRig off;
    BusRig recorded;
    TControlCounters counters(counted.Bus);
    QObject::connect(&counted.Bus, &TSlaveBus::FrameHandled,
                     [&counters](const HandledFrame& frame) { benchmark::DoNotOptimize(counters.FrameSeen(frame)); });
    TControlChannel notRecording(off.Bus);
    TControlChannel recording(recorded.Bus);
    recording.Handle(1, R"({"cmd": "status"})");
    if (notRecording.Frames().Recording() || !recording.Frames().Recording()) {
        state.SkipWithError("the rings do not record as asked");
        return;
    }
    for (BusRig* rig : {&counted, &off, &recorded})
        for (int address = 0; address < 10; ++address)
            rig->Device().Bank().HoldingRegs[address] = uint16_t(address + 1);
    const QByteArray read = ReadFrame(0x03, 0, 10);
    // The ring full from the start: every request then drops its oldest.
    while (recording.Frames().Size() < TFrameRing::DefaultCapacity)
        ServeBatchNs(recorded, read);
    ServeBatchNs(counted, read);
    ServeBatchNs(off, read);
    std::vector<double> offRatios;
    std::vector<double> onRatios;
    double countedNs = 0;
    double offNs = 0;
    double recordedNs = 0;
    for (auto _ : state) {
        // The order turns each round, so that the machine's bursts fall on all three.
        BusRig* order[3] = {&counted, &off, &recorded};
        std::rotate(order, order + offRatios.size() % 3, order + 3);
        double batch[3] = {};
        for (BusRig* rig : order)
            batch[rig == &counted ? 0 : rig == &off ? 1 : 2] = ServeBatchNs(*rig, read);
        countedNs += batch[0];
        offNs += batch[1];
        recordedNs += batch[2];
        offRatios.push_back(batch[1] / batch[0]);
        onRatios.push_back(batch[2] / batch[0]);
    }
    const double requests = double(offRatios.size()) * RequestsPerBatch;
    const double ratioOff = Median(offRatios);
    state.counters["counters_only_ns"] = countedNs / requests;
    state.counters["not_recording_ns"] = offNs / requests;
    state.counters["recording_ns"] = recordedNs / requests;
    state.counters["ratio_off"] = ratioOff;
    state.counters["ratio_on"] = Median(onRatios);
    state.SetItemsProcessed(state.iterations() * 3 * RequestsPerBatch);
    LabelTarget(state, "ratio_off <=", CountingTarget, ratioOff <= CountingTarget);
}
BENCHMARK(BM_RecordedAgainstNotRecorded)->Unit(benchmark::kMicrosecond);

// A master writing 123 holding registers back to back: with the 123 listed,
// and with 10 123 rows listed (the 123 among them), against the same device
// with none listed, in batches that take turns so that whatever else the
// machine does falls on all three. Events are let through after every batch,
// so what the lists do with the writes outside the requests is counted too.
// "ratio_*" is the median of the batches' rates, listed over none listed;
// the target is at least 0.95.
constexpr double ListedWriteTarget = 0.95;

double WriteBatchNs(BusRig& rig, const QByteArray (&frames)[2])
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < RequestsPerBatch; ++i)
        rig.Serve(frames[i & 1]);
    QCoreApplication::processEvents();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_WriteHolding123ListedAgainstNoneListed(benchmark::State& state)
{
    BusRig none;
    BusRig listed;
    BusRig many;
    RegisterRowTable& few = listed.Device().RowTable(TSlaveDevice::HoldingRegisters);
    for (int address = 0; address < MaxWriteRegisters; ++address)
        few.AppendImported(QString::asprintf("0x%04X", address), QStringLiteral("0"));
    RegisterRowTable& all = many.Device().RowTable(TSlaveDevice::HoldingRegisters);
    for (int address = 0; address < MaxWriteRegisters + 10000; ++address)
        all.AppendImported(QString::asprintf("0x%04X", address), QStringLiteral("0"));
    const QByteArray frames[2] = {WriteMultipleFrame(0, MaxWriteRegisters, 0),
                                  WriteMultipleFrame(0, MaxWriteRegisters, 1000)};
    BusRig* rigs[3] = {&none, &listed, &many};
    for (BusRig* rig : rigs)
        WriteBatchNs(*rig, frames);
    for (BusRig* rig : rigs) {
        if (rig->Line.Replies != RequestsPerBatch || rig->Line.LastFunction != 0x10) {
            state.SkipWithError("a write went unanswered");
            return;
        }
    }
    std::vector<double> listedRatios;
    std::vector<double> manyRatios;
    double totals[3] = {};
    for (auto _ : state) {
        const size_t turn = listedRatios.size();
        double ns[3] = {};
        for (int k = 0; k < 3; ++k) {
            const int which = int((turn + size_t(k)) % 3);
            ns[which] = WriteBatchNs(*rigs[which], frames);
            totals[which] += ns[which];
        }
        listedRatios.push_back(ns[0] / ns[1]);
        manyRatios.push_back(ns[0] / ns[2]);
    }
    const double requests = double(listedRatios.size()) * RequestsPerBatch;
    const double listedRatio = Median(listedRatios);
    const double manyRatio = Median(manyRatios);
    state.counters["none_listed_ns"] = totals[0] / requests;
    state.counters["123_listed_ns"] = totals[1] / requests;
    state.counters["10123_listed_ns"] = totals[2] / requests;
    state.counters["ratio_123"] = listedRatio;
    state.counters["ratio_10123"] = manyRatio;
    state.SetItemsProcessed(state.iterations() * 3 * RequestsPerBatch);
    LabelTarget(state, "ratios >=", ListedWriteTarget,
                listedRatio >= ListedWriteTarget && manyRatio >= ListedWriteTarget);
}
BENCHMARK(BM_WriteHolding123ListedAgainstNoneListed)->Unit(benchmark::kMicrosecond);

void BM_Crc16_256Bytes(benchmark::State& state)
{
    std::array<uint8_t, 256> frame{};
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 37 + 11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        uint16_t crc = Crc16(frame.data(), uint16_t(frame.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(frame.size()));
}
BENCHMARK(BM_Crc16_256Bytes);

constexpr int CsvFileBytes = 65534;  // the largest file the import accepts

// One table with its list and count, built fresh for every import.
struct ImportTarget {
    explicit ImportTarget(uint16_t* cells, bool bits) : Table(cells, Rows, Count, bits) {}
    TKeyValueRows Rows;
    int32_t Count = 0;
    RegisterRowTable Table;
};

void RunImport(benchmark::State& state, bool bits)
{
    int lines = 0;
    const QByteArray csv = MakeCsv(CsvFileBytes, bits, &lines);
    std::unique_ptr<uint16_t[]> cells(new uint16_t[TableSize]());
    for (auto _ : state) {
        state.PauseTiming();
        auto target = std::make_unique<ImportTarget>(cells.get(), bits);
        state.ResumeTiming();
        try {
            ImportCsvBytes(csv, &target->Table);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        state.PauseTiming();
        if (target->Count != lines)
            state.SkipWithError("not every line was imported");
        target.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * csv.size());
    state.SetLabel(QStringLiteral("%1 bytes, %2 lines").arg(csv.size()).arg(lines).toStdString());
}

void BM_ImportCsv_Coils(benchmark::State& state)
{
    RunImport(state, true);
}
BENCHMARK(BM_ImportCsv_Coils)->Unit(benchmark::kMillisecond);

void BM_ImportCsv_Holding(benchmark::State& state)
{
    RunImport(state, false);
}
BENCHMARK(BM_ImportCsv_Holding)->Unit(benchmark::kMillisecond);

// Flips the address (or value) form of the list a full-size holding-register
// file fills, once per iteration: hex, decimal, hex, ...
void RunSwitch(benchmark::State& state, bool keys)
{
    int lines = 0;
    const QByteArray csv = MakeCsv(CsvFileBytes, false, &lines);
    std::unique_ptr<uint16_t[]> cells(new uint16_t[TableSize]());
    ImportTarget target(cells.get(), false);
    ImportCsvBytes(csv, &target.Table);
    bool hex = true;  // imported keys are hex, values decimal
    for (auto _ : state) {
        hex = !hex;
        try {
            if (keys)
                target.Table.SwitchKeyForm(hex);
            else
                target.Table.SwitchValueForm(!hex);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * target.Count);
    state.SetLabel(QStringLiteral("%1 rows").arg(target.Count).toStdString());
}

void BM_SwitchKeyForm(benchmark::State& state)
{
    RunSwitch(state, true);
}
BENCHMARK(BM_SwitchKeyForm)->Unit(benchmark::kMillisecond);

void BM_SwitchValueForm(benchmark::State& state)
{
    RunSwitch(state, false);
}
BENCHMARK(BM_SwitchValueForm)->Unit(benchmark::kMillisecond);

}  // namespace

// No event loop runs; the application object is there for the bus's timers,
// which these requests never start.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
