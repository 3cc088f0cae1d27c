#pragma once
// The traffic monitor: a window beside the main one that lists every frame
// the reception cuts and every reply sent, newest at the bottom: the time
// since the monitor opened (milliseconds; microseconds in bus mode), RX or
// TX, the bytes in hex, and a summary with the outcome. It keeps the last
// MaxEntries; entries reach the view in batches, and the view follows the
// end only while the operator has not scrolled away from it.
//
// While it is closed nothing is recorded: the window holds a null pointer.

#include "modbus/FaultInjection.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <vector>

struct SentReply;
class QPushButton;
class QTableView;
class QTimer;
class TSaveDialog;

// The summary is put into words only when it is shown or saved, so that
// recording a frame costs a copy of its bytes.
struct TrafficEntry {
    uint64_t AtUs = 0;     // since the monitor opened
    bool Microseconds = false;
    bool Transmitted = false;
    QByteArray Bytes;
    QString Outcome;       // of a received frame: "answered", "bad CRC" ...
    // Of a reply sent: the part it is, the reply's length as made, and what
    // was done to it (SentReply, FrameSummary.h); Whole holds both parts of a
    // split reply, and is empty when Bytes are the whole reply.
    QByteArray Whole;
    int Part = 1;
    int Parts = 1;
    uint32_t MadeLength = 0;
    InjectedFaults Injected;

    QString Summary() const;
};

class TrafficLog : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr size_t MaxEntries = 10000;
    enum Column { TimeColumn, DirectionColumn, BytesColumn, SummaryColumn, ColumnCount };

    explicit TrafficLog(QObject* parent = nullptr);

    // Appends a batch, dropping the oldest entries past MaxEntries.
    void Append(std::vector<TrafficEntry>&& batch);
    void Clear();
    const std::deque<TrafficEntry>& Entries() const { return Rows; }
    // One line an entry: time, direction, bytes, summary.
    QByteArray Text() const;
    static QString TimeText(const TrafficEntry& entry);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::deque<TrafficEntry> Rows;
};

class TTrafficMonitor : public QWidget {
    Q_OBJECT
public:
    explicit TTrafficMonitor(QWidget* owner);

    // Takes a received frame with its outcome, or a reply sent (no outcome);
    // it shows with the next batch. Nothing while paused.
    void Record(bool transmitted, const uint8_t* bytes, uint32_t length, const QString& outcome, bool microseconds);
    // Takes a reply, or a part of one, worded as the part of the reply it is.
    void RecordReply(const uint8_t* bytes, uint32_t length, const SentReply& sent, bool microseconds);

    // Shows what was recorded so far without waiting for the batch timer.
    void Flush();

    TrafficLog* Log() { return &Model; }
    bool Paused() const { return IsPaused; }

    QPushButton* ButtonPause = nullptr;
    QPushButton* ButtonClear = nullptr;
    QPushButton* ButtonSave = nullptr;
    QTableView* View = nullptr;
    TSaveDialog* SaveDialog = nullptr;

    static constexpr int BatchMs = 100;

private:
    void ButtonPauseClick();
    void ButtonClearClick();
    void ButtonSaveClick();

    TrafficLog Model;
    std::vector<TrafficEntry> Pending;
    QTimer* Batch = nullptr;
    uint64_t OpenedUs = 0;
    bool IsPaused = false;
};
