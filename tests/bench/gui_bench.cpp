// What the operator waits for in the real window, offscreen: importing a
// full-size CSV file into the holding-register list until the view has caught
// up, clicking the HEX switches of that list, and editing one row (leaving
// the edited cell runs the validate handler). Wall-clock times over several
// repetitions; the median and the minimum are printed. Then a master writing
// 123 holding registers back to back into three windows, with none, the 123
// and 10 123 rows listed, in batches that take turns, the views let run after
// each batch: the rates as ratios against none listed (target at least 0.95),
// and how long a write to a listed row takes to show in it.
#include "app/Unit1.h"
#include "bench/BenchCsv.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "framework/Controls.h"
#include "framework/NumericText.h"
#include "modbus/FrameCodec.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// MakeCsv is asked for this size, and the labels of the import figures repeat the number as text,
// so change both together.
constexpr int CsvFileBytes = 65534;

// One measurement: the label printed for it and one sample in milliseconds per repetition, in the
// order taken.
struct Figures {
    const char* Name;
    std::vector<double> Ms;
};

void Print(const Figures& f)
{
    // Sorting a copy leaves the samples in the order they were taken. An odd count has one middle
    // sample (7 samples: index 3), an even count takes the mean of two (14 samples: indexes 6 and
    // 7), and an empty list prints zeros.
    std::vector<double> sorted = f.Ms;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty()
                              ? 0
                              : (sorted.size() % 2 ? sorted[sorted.size() / 2]
                                                   : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2);
    std::printf("%-58s reps %3zu   median %9.3f ms   min %9.3f ms   max %9.3f ms\n", f.Name, sorted.size(), median,
                sorted.empty() ? 0 : sorted.front(), sorted.empty() ? 0 : sorted.back());
    // Each figure appears as soon as it is known, even when output goes to a pipe and a later step
    // ends the run.
    std::fflush(stdout);
}

// Lets every posted event (row inserts, repaints) run, as the event loop would
// before the operator sees the result.
QByteArray WriteHolding123(uint16_t firstValue)
{
    // A write-multiple-registers request: device 1, function 0x10, start address 0, count 123,
    // byte count 246 (two per register). 123 is the most registers this function can carry. The
    // finished frame is 7 + 246 + 2 = 255 bytes.
    QByteArray frame;
    frame.append(char(1));
    frame.append(char(0x10));
    frame.append(char(0));
    frame.append(char(0));
    frame.append(char(0));
    frame.append(char(123));
    frame.append(char(246));
    for (uint16_t i = 0; i < 123; ++i) {
        // Register i gets firstValue + i, high byte first, so a frame from 1000 leaves 1122 in
        // register 122. The cast wraps past 65535.
        const auto value = uint16_t(firstValue + i);
        frame.append(char(value >> 8));
        frame.append(char(value & 0xFF));
    }
    // Taken before the resize, so the checksum covers the 253 bytes of the request and not the two
    // added to hold it. The data pointer is fetched after the resize because growing the array may
    // move its bytes.
    const auto body = uint32_t(frame.size());
    frame.resize(frame.size() + 2);
    PutCrc(reinterpret_cast<uint8_t*>(frame.data()), body);
    return frame;
}

void Settle()
{
    // Two rounds, because handling one event may post another, as a row insert leads to a repaint.
    // Neither round waits, so a timer that is not yet due stays pending.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

double MsSince(const QElapsedTimer& timer)
{
    // Taken from nanoseconds to keep fractions of a millisecond, which elapsed() would drop.
    return double(timer.nsecsElapsed()) / 1e6;
}

std::unique_ptr<TForm1> OpenWindow()
{
    auto form = std::make_unique<TForm1>();
    form->show();
    form->activateWindow();
    // EditCell types into the widget that has the focus, so it depends on an active window. The
    // imports and switch clicks do not, hence a warning rather than a failure.
    if (!QTest::qWaitForWindowActive(form.get()))
        std::fprintf(stderr, "warning: the window did not become active\n");
    // The events of the first showing are used up here, before a caller starts its timer.
    Settle();
    return form;
}

QModelIndex CellOf(TValueListEditor* list, int position, int column)
{
    // Positions count from 1 and model rows from 0, so position 1 is model row 0. Note the
    // argument order: row first here, column first in Cells().
    return list->model()->index(position - 1, column);
}

// Puts the operator on a cell, types over it and leaves it the way an explicit
// commit does; returns false when the list refused the edit.
bool EditCell(TValueListEditor* list, int position, int column, const QString& text)
{
    list->setFocus();
    list->setCurrentIndex(CellOf(list, position, column));
    list->scrollTo(CellOf(list, position, column));
    for (const QChar ch : text) {
        // Looked up again for each character, since the first key may open an editor that takes
        // the focus from the list.
        QWidget* target = QApplication::focusWidget();
        if (!target)
            return false;
        QTest::keyClick(target, ch.toLatin1());
    }
    return list->CommitAndValidate();
}

}  // namespace

int main(int argc, char** argv)
{
    // The platform is chosen when the application object is built, so this has to come first. A
    // value already set is kept, which lets the bench run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    // Text that is not a number gives 0 from atoi and is raised to 1, so each figure has at least
    // one sample.
    const int reps = argc > 1 ? std::max(1, atoi(argv[1])) : 7;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // Set before any window opens, so that the windows work with the temporary folder instead of
    // the user's own settings.
    OverrideSettingsFolder(dir.path());
    {
        QFile ini(dir.filePath(QStringLiteral("modbus_cfg.ini")));
        if (!ini.open(QIODevice::WriteOnly))
            return 1;
        ini.write("[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=/nonexistent/tty1\r\n");
    }
    ShowMessageOverride = [](const QString&) {};
    QStringList errors;
    // Errors are collected instead of shown. The handler refers to a local list, so it must be
    // removed before main returns.
    Application()->SetErrorBox([&errors](const QString& text) { errors << text; });

    int lines = 0;
    const QByteArray csv = MakeCsv(CsvFileBytes, false, &lines);
    const QString csvPath = dir.filePath(QStringLiteral("holding.csv"));
    {
        // The inner scope closes the file, and so flushes it, before an import reads it.
        QFile file(csvPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size())
            return 1;
    }
    std::printf("CSV file: %lld bytes, %d data lines; %d repetitions\n", (long long)csv.size(), lines, reps);

    // 1. Import into the holding-register list of a fresh window.
    Figures importCall{"import 65534-byte CSV: ImportCsv call", {}};
    Figures importSettle{"import 65534-byte CSV: view update after it", {}};
    Figures importTotal{"import 65534-byte CSV: total until view settled", {}};
    for (int rep = 0; rep < reps; ++rep) {
        // A new window each time, so every import fills an empty list. Opening and destroying it
        // fall outside the timed stretch.
        std::unique_ptr<TForm1> form = OpenWindow();
        QElapsedTimer timer;
        timer.start();
        form->ImportTarget = 3;
        form->ImportCsv(csvPath);
        // Read before Settle, so the call and the view update are told apart. A call of 40 ms and
        // a total of 55 ms give 15 ms for the view.
        const double call = MsSince(timer);
        Settle();
        const double total = MsSince(timer);
        importCall.Ms.push_back(call);
        importSettle.Ms.push_back(total - call);
        importTotal.Ms.push_back(total);
        // An import that dropped rows would look fast, so a wrong count ends the run instead of
        // being timed.
        if (form->List3->RowCount() != lines || form->Device().ImportedRows[TSlaveDevice::HoldingRegisters] != lines) {
            std::fprintf(stderr, "import left %d rows, counted %d, expected %d\n", form->List3->RowCount(),
                         form->Device().ImportedRows[TSlaveDevice::HoldingRegisters], lines);
            return 1;
        }
    }
    Print(importCall);
    Print(importSettle);
    Print(importTotal);

    // 2. The HEX switches of that list, and 3. row edits, on one window.
    std::unique_ptr<TForm1> form = OpenWindow();
    form->ImportTarget = 3;
    form->ImportCsv(csvPath);
    Settle();

    Figures addressSwitch{"click address HEX switch (5000-row list) + view", {}};
    // Each click flips the switch, so an even number of clicks times both directions equally and
    // leaves the keys in the format they had before.
    for (int rep = 0; rep < 2 * reps; ++rep) {
        QElapsedTimer timer;
        timer.start();
        form->CheckBoxAddr_03->click();
        Settle();
        addressSwitch.Ms.push_back(MsSince(timer));
    }
    Print(addressSwitch);

    Figures valueSwitch{"click value HEX switch (5000-row list) + view", {}};
    for (int rep = 0; rep < 2 * reps; ++rep) {
        QElapsedTimer timer;
        timer.start();
        form->CheckBoxValue_03->click();
        Settle();
        valueSwitch.Ms.push_back(MsSince(timer));
    }
    Print(valueSwitch);

    // A position counted from 1, as EditCell and Cells() take it.
    const int middle = lines / 2;
    Figures valueEdit{"edit a value, row in the middle: type + validate + view", {}};
    for (int rep = 0; rep < 2 * reps; ++rep) {
        QElapsedTimer timer;
        timer.start();
        const bool ok = EditCell(form->List3, middle, TKeyValueRows::ValueColumn, QString::number(1000 + rep));
        Settle();
        valueEdit.Ms.push_back(MsSince(timer));
        // The row's key gives the register address. Checking HoldingRegs proves that the edit
        // reached the register and not just the cell, and a new value each time keeps an old one
        // from passing.
        const int address = StrToInt(form->List3->Cells(TKeyValueRows::KeyColumn, middle));
        if (!ok || form->HoldingRegs[address] != 1000 + rep) {
            std::fprintf(stderr, "the value edit was refused: %s\n", qPrintable(errors.join(u'\n')));
            return 1;
        }
    }
    Print(valueEdit);

    // A key edit changes the keys, so the validate that follows re-indexes the list.
    Figures keyEdit{"edit a key, row in the middle: type + validate + view", {}};
    const QString originalKey = form->List3->Cells(TKeyValueRows::KeyColumn, middle);
    for (int rep = 0; rep < 2 * reps; ++rep) {
        // Even repetitions type 65000 and odd ones put the original key back, so each edit is a
        // real change and the last one restores the row.
        const QString key = rep % 2 ? originalKey : QStringLiteral("65000");
        QElapsedTimer timer;
        timer.start();
        const bool ok = EditCell(form->List3, middle, TKeyValueRows::KeyColumn, key);
        Settle();
        keyEdit.Ms.push_back(MsSince(timer));
        if (!ok || form->List3->Cells(TKeyValueRows::KeyColumn, middle) != key) {
            std::fprintf(stderr, "the key edit was refused: %s\n", qPrintable(errors.join(u'\n')));
            return 1;
        }
    }
    Print(keyEdit);

    form.reset();

    // 4. A master's writes of 123 registers into windows with none, 123 and
    // 10 123 rows listed.
    {
        // All three windows stay open together so that their batches can take turns under the same
        // machine load.
        std::unique_ptr<TForm1> windows[3] = {OpenWindow(), OpenWindow(), OpenWindow()};
        const int listed[3] = {0, 123, 10123};
        for (int w = 1; w < 3; ++w) {
            RegisterRowTable& rows = windows[w]->Device().RowTable(TSlaveDevice::HoldingRegisters);
            // Rows start at address 0, so each write touches all 123 rows of the second window and
            // the first 123 of the third.
            for (int address = 0; address < listed[w]; ++address)
                rows.AppendImported(QString::asprintf("0x%04X", address), QStringLiteral("0"));
            Settle();
        }
        // At each address the two frames differ by 1000. With an even batch size, the alternation
        // also holds from one batch to the next, so no write repeats the value already stored.
        const QByteArray frames[2] = {WriteHolding123(0), WriteHolding123(1000)};
        constexpr int Batch = 200;
        // Requests go straight to the bus, without a serial line. Settle is inside the timed
        // stretch, so view work put off by the writes is charged to the batch.
        const auto batchNs = [&frames](TForm1& window) {
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < Batch; ++i) {
                const QByteArray& frame = frames[i & 1];
                window.Bus.ProcessRequest(reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()));
            }
            Settle();
            return double(timer.nsecsElapsed());
        };
        // One untimed batch per window, so first-use costs stay out of the ratios.
        for (auto& window : windows)
            batchNs(*window);
        std::vector<double> ratios[2];
        for (int rep = 0; rep < 20 * reps; ++rep) {
            double ns[3] = {};
            for (int k = 0; k < 3; ++k) {
                // Rotates the order: windows 0, 1, 2 in the first round, then 1, 2, 0, so none
                // always runs first.
                const int which = (rep + k) % 3;
                ns[which] = batchNs(*windows[which]);
            }
            // Batches are equal in size, so time with none listed over time with rows listed is
            // the relative rate: 9 ms against 10 ms gives 0.90, a miss.
            ratios[0].push_back(ns[0] / ns[1]);
            ratios[1].push_back(ns[0] / ns[2]);
        }
        for (int r = 0; r < 2; ++r) {
            std::sort(ratios[r].begin(), ratios[r].end());
            const double median = ratios[r][ratios[r].size() / 2];
            std::printf("master writes 123 registers, %5d rows listed: rate against none listed, median %.3f (%s)\n",
                        listed[r + 1], median, median >= 0.95 ? "target >= 0.95 PASS" : "target >= 0.95 MISS");
        }
        Figures shown{"a master's write to a listed row until the row shows it", {}};
        TForm1& window = *windows[2];
        for (int rep = 0; rep < 2 * reps; ++rep) {
            const QByteArray frame = WriteHolding123(uint16_t(7000 + rep));
            QElapsedTimer timer;
            timer.start();
            window.Bus.ProcessRequest(reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()));
            // Position 123 holds address 122, the last register written. The first repetition
            // waits for 7122 and the next for 7123, so old text cannot end the wait.
            const QString expected = QString::number(7000 + rep + 122);
            while (window.List3->Cells(TKeyValueRows::ValueColumn, 123) != expected && timer.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            // A row that never shows the value is recorded as a sample of about 1000 ms, the limit
            // of the wait.
            shown.Ms.push_back(MsSince(timer));
        }
        Print(shown);
    }
    ShowMessageOverride = nullptr;
    Application()->SetErrorBox(nullptr);
    OverrideSettingsFolder(QString());
    // An error collected at any point fails the run, even though the figures are already printed.
    if (!errors.isEmpty()) {
        std::fprintf(stderr, "errors: %s\n", qPrintable(errors.join(u'\n')));
        return 1;
    }
    return 0;
}
