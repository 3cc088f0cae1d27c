// Engine benchmarks: the request dispatcher on the largest frames, the CRC,
// the CSV import of a full-size file and the HEX switches of a list of that
// size. No window: the tables, lists and counts are wired the way the window
// wires them, and a host forwards the listed-address lookups and the row
// write-backs to the register row tables.
#include "bench/BenchCsv.h"
#include "framework/Exception.h"
#include "framework/KeyValueRows.h"
#include "modbus/FrameCodec.h"
#include "modbus/RequestDispatcher.h"
#include "registers/CsvImport.h"
#include "registers/NumericText.h"
#include "registers/RegisterBank.h"
#include "registers/RegisterRows.h"
#include "support/FrameHelpers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

namespace {

constexpr int ListedRows = 5000;

// The four tables, lists and counts, and the window's side of the dispatcher.
struct SlaveRig final : SlaveHost, FrameSink {
    SlaveRig()
    {
        Tables[0] = std::make_unique<RegisterRowTable>(Bank->Coils, Lists[0], Counts[0], true);
        Tables[1] = std::make_unique<RegisterRowTable>(Bank->DiscreteInputs, Lists[1], Counts[1], true);
        Tables[2] = std::make_unique<RegisterRowTable>(Bank->HoldingRegs, Lists[2], Counts[2], false,
                                                       [this] { return ValuesHex; });
        Tables[3] = std::make_unique<RegisterRowTable>(Bank->InputRegs, Lists[3], Counts[3], false,
                                                       [this] { return ValuesHex; });
    }

    // Imports `rows` counted rows "0x0000".."0x...." into every list.
    void ListAddresses(int rows)
    {
        for (auto& table : Tables) {
            for (int address = 0; address < rows; ++address)
                table->AppendImported(QString::asprintf("0x%04X", address), QStringLiteral("0"));
        }
    }

    // SlaveHost: the device address field is converted anew on every reply, as
    // the window does.
    int32_t DeviceAddress() override { return StrToInt(AddressField); }
    bool AddressCheckOn() override { return Check; }
    bool IsCoilListed(uint16_t a) override { return Tables[0]->IsListed(a); }
    bool IsDiscreteListed(uint16_t a) override { return Tables[1]->IsListed(a); }
    bool IsHoldingListed(uint16_t a) override { return Tables[2]->IsListed(a); }
    bool IsInputRegListed(uint16_t a) override { return Tables[3]->IsListed(a); }
    void ShowCoilValue(uint16_t a, uint16_t v) override { Tables[0]->ShowValue(a, v); }
    void ShowHoldingValue(uint16_t a, uint16_t v) override { Tables[2]->ShowValue(a, v); }

    // FrameSink
    void CommSend(const uint8_t* bytes, uint8_t count) override
    {
        LastFunction = bytes[1];
        SentBytes += count;
        benchmark::DoNotOptimize(bytes);
    }

    std::unique_ptr<RegisterBank> Bank = std::make_unique<RegisterBank>();
    TKeyValueRows Lists[4];
    int32_t Counts[4] = {};
    std::unique_ptr<RegisterRowTable> Tables[4];
    bool Check = false;
    bool ValuesHex = false;
    QString AddressField = QStringLiteral("1");
    uint8_t ReplyData[ReplyDataSize] = {};
    uint8_t LastFunction = 0;
    uint64_t SentBytes = 0;
};

QByteArray ReadFrame(uint8_t function, uint16_t start, uint16_t quantity)
{
    QByteArray frame;
    frame.append(char(1));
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
    NoRowsCheckOff = 0,    // empty lists, address check off
    RowsCheckOff = 1,      // 5000 counted rows, address check off
    RowsCheckOn = 2,       // 5000 counted rows, address check on
    RowsCheckOnKeyEdit = 3,   // as 2, and one key edited before every request
    RowsCheckOffKeyEdit = 4,  // as 1, and one key edited before every request
    AllRowsCheckOn = 5,       // a row for each of the 65536 addresses, address check on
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
void RunRequests(benchmark::State& state, uint8_t tableIndex, MakeFrame makeFrame, uint8_t expectedFunction)
{
    const int64_t setup = state.range(0);
    SlaveRig rig;
    const int rows = RowsOf(setup);
    rig.ListAddresses(rows);
    rig.Check = setup == RowsCheckOn || setup == RowsCheckOnKeyEdit || setup == AllRowsCheckOn ||
                setup == AllRowsCheckOnKeyEdit;
    const bool keyEdit = setup == RowsCheckOnKeyEdit || setup == RowsCheckOffKeyEdit || setup == AllRowsCheckOnKeyEdit;
    const QByteArray frames[2] = {makeFrame(0), makeFrame(1)};
    TKeyValueRows& list = rig.Lists[tableIndex];
    // The last row's key, and a text that names no address (every address
    // may be taken).
    const QString keys[2] = {QStringLiteral("edited"), QString::asprintf("0x%04X", std::max(rows - 1, 0))};
    SlaveContext slave{TablesOf(*rig.Bank), rig, rig.ReplyData};

    // One request outside the timing builds the key index.
    DispatchAndSend(slave, reinterpret_cast<const uint8_t*>(frames[0].constData()), uint32_t(frames[0].size()), rig);
    if (rig.LastFunction != expectedFunction) {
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
        const QByteArray& frame = frames[i & 1];
        DispatchAndSend(slave, reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()), rig);
        ++i;
    }
    if (rig.LastFunction != expectedFunction)
        state.SkipWithError("the request was not served");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(SetupName(setup));
}

void BM_ReadHolding125(benchmark::State& state)
{
    RunRequests(state, 2, [](int) { return ReadFrame(0x03, 0, MaxReadRegisters); }, 0x03);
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
    RunRequests(state, 0, [](int) { return ReadFrame(0x01, 0, MaxReadBits); }, 0x01);
}
BENCHMARK(BM_ReadCoils2000)->Arg(NoRowsCheckOff)->Arg(RowsCheckOff)->Arg(RowsCheckOn)->Arg(RowsCheckOnKeyEdit);

void BM_WriteHolding123(benchmark::State& state)
{
    RunRequests(state, 2, [](int n) { return WriteMultipleFrame(0, MaxWriteRegisters, uint16_t(n * 1000)); }, 0x10);
}
BENCHMARK(BM_WriteHolding123)
    ->Arg(NoRowsCheckOff)
    ->Arg(RowsCheckOff)
    ->Arg(RowsCheckOn)
    ->Arg(RowsCheckOnKeyEdit)
    ->Arg(RowsCheckOffKeyEdit)
    ->Arg(AllRowsCheckOn)
    ->Arg(AllRowsCheckOnKeyEdit);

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

void BM_ImportCsv_Coils(benchmark::State& state) { RunImport(state, true); }
BENCHMARK(BM_ImportCsv_Coils)->Unit(benchmark::kMillisecond);

void BM_ImportCsv_Holding(benchmark::State& state) { RunImport(state, false); }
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

void BM_SwitchKeyForm(benchmark::State& state) { RunSwitch(state, true); }
BENCHMARK(BM_SwitchKeyForm)->Unit(benchmark::kMillisecond);

void BM_SwitchValueForm(benchmark::State& state) { RunSwitch(state, false); }
BENCHMARK(BM_SwitchValueForm)->Unit(benchmark::kMillisecond);

}  // namespace

// Nothing here needs an event loop, so no application object is made.
BENCHMARK_MAIN();
