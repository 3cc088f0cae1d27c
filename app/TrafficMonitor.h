#pragma once
// The traffic monitor: a window beside the main one that lists every frame
// the reception cuts and every reply sent, newest at the bottom: the time
// since the monitor opened in seconds, RX or TX, the bytes in hex, and a
// summary with the outcome. It keeps the last MaxEntries; entries reach the
// view in batches, and the view follows the end only while the operator has
// not scrolled away from it. Paused, the view stands still while the entries
// that come are kept (the last MaxEntries of them) and counted; they show
// when it goes on.
//
// While it is closed nothing is recorded: the window holds a null pointer.

#include "modbus/BusEvents.h"
#include "modbus/FaultInjection.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <vector>

class QLabel;
class QPushButton;
class QTableView;
class QTimer;
class TSaveDialog;

// The bus's event, kept as it came (its bytes shared, not copied); the
// summary is put into words only when it is shown or saved.
struct TrafficEntry {
    uint64_t AtUs = 0;          // since the monitor opened
    bool Microseconds = false;  // taken in bus mode, where the microseconds count
    bool Transmitted = false;
    HandledFrame Received;  // of a received frame
    QString Outcome;        // its outcome in words: "answered", "bad CRC" ...
    SentReply Sent;         // of bytes sent

    const QByteArray& Bytes() const { return Transmitted ? Sent.Bytes : Received.Bytes; }
    QString Summary() const;
};

class TrafficLog : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr size_t MaxEntries = 10000;
    enum Column { TimeColumn, DirectionColumn, BytesColumn, SummaryColumn, ColumnCount };

    explicit TrafficLog(QObject* parent = nullptr);

    // Appends a batch, dropping the oldest entries past MaxEntries.
    void Append(std::deque<TrafficEntry>&& batch);
    void Clear();
    const std::deque<TrafficEntry>& Entries() const { return Rows; }
    // One line an entry: time, direction, bytes, summary.
    QByteArray Text() const;
    // The time column in one form for every entry: seconds with six
    // decimals while an entry taken in bus mode is kept, three otherwise
    // ("12.345 s", "12.345678 s").
    QString TimeText(const TrafficEntry& entry) const;
    bool MicrosecondsShown() const { return MicrosecondEntries > 0; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void CountMicroseconds(const TrafficEntry& entry, int step);

    std::deque<TrafficEntry> Rows;
    size_t MicrosecondEntries = 0;
};

class TTrafficMonitor : public QWidget {
    Q_OBJECT
public:
    explicit TTrafficMonitor(QWidget* owner);

    // Takes a received frame with its outcome in words; it shows with the
    // next batch, or once the pause ends.
    void Record(const HandledFrame& frame, const QString& outcome, bool microseconds);
    // Takes a reply, or a part of one, worded as the part of the reply it is.
    void RecordReply(const SentReply& sent, bool microseconds);

    // Shows what was recorded so far without waiting for the batch timer.
    void Flush();

    TrafficLog* Log() { return &Model; }
    bool Paused() const { return IsPaused; }
    // The entries that came since the pause began, kept or not.
    uint64_t CameWhilePaused() const { return PausedCount; }

    QPushButton* ButtonPause = nullptr;
    QLabel* LabelPaused = nullptr;  // while paused: how many came meanwhile
    QPushButton* ButtonClear = nullptr;
    QPushButton* ButtonSave = nullptr;
    QTableView* View = nullptr;
    TSaveDialog* SaveDialog = nullptr;

    static constexpr int BatchMs = 100;

private:
    // A new entry waiting for the batch or for the pause to end.
    TrafficEntry& NewEntry(bool transmitted, bool microseconds);
    void ShowPausedCount();
    void ButtonPauseClick();
    void ButtonClearClick();
    void ButtonSaveClick();

    TrafficLog Model;
    std::deque<TrafficEntry> Pending;
    QTimer* Batch = nullptr;
    uint64_t OpenedUs = 0;
    bool IsPaused = false;
    uint64_t PausedCount = 0;
};
