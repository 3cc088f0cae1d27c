/*
 * Collects bus events and shows them in a table in batches. Record and RecordReply queue an entry
 * in Pending through NewEntry, which starts the Batch timer if it is not running. Flush stops the
 * timer and hands the whole queue to TrafficLog::Append, which trims the oldest rows and tells the
 * view. During a pause Flush leaves Pending alone and only refreshes the count. Saving writes the
 * model's rows, so entries still in Pending are not part of the file.
 */
#include "app/TrafficMonitor.h"

#include "framework/Application.h"
#include "framework/Controls.h"
#include "framework/Exception.h"
#include "framework/FileReplace.h"
#include "modbus/FrameSummary.h"
#include "serial/TSeryCommDevice.h"

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

QString TrafficEntry::Summary() const
{
    // Off the serial line, the transport and the peer first, as in the headless monitor.
    return Transmitted ? ReplySummary(Sent) : RequestSummary(Received, Outcome);
}

TrafficLog::TrafficLog(QObject* parent) : QAbstractTableModel(parent) {}

void TrafficLog::Append(std::deque<TrafficEntry>&& batch)
{
    if (batch.empty())
        return;
    // Taken before any change, since both the rows dropped and the rows added can switch the form
    // of the time column.
    const bool microsecondsBefore = MicrosecondsShown();
    // Only the newest MaxEntries of the batch can stay.
    size_t from = batch.size() > MaxEntries ? batch.size() - MaxEntries : 0;
    const size_t keep = batch.size() - from;
    // With 9990 rows and a batch of 30, keep is 30 and drop is 20, which leaves 10000. With a
    // batch of 12000, from is 2000, keep is 10000 and every old row goes. As keep never exceeds
    // MaxEntries, drop never exceeds Rows.size().
    const size_t drop = Rows.size() + keep > MaxEntries ? Rows.size() + keep - MaxEntries : 0;
    if (drop > 0) {
        // The model's row ranges include their last row, hence the -1, and the view must be told
        // before Rows changes.
        beginRemoveRows({}, 0, int(drop) - 1);
        for (size_t i = 0; i < drop; ++i)
            CountMicroseconds(Rows[i], -1);
        Rows.erase(Rows.begin(), Rows.begin() + qsizetype(drop));
        endRemoveRows();
    }
    // keep is at least 1 here because an empty batch has returned above, so the range is never
    // inverted.
    beginInsertRows({}, int(Rows.size()), int(Rows.size() + keep) - 1);
    for (; from < batch.size(); ++from) {
        CountMicroseconds(batch[from], +1);
        Rows.push_back(std::move(batch[from]));
    }
    endInsertRows();
    // The column changes its form for the rows shown before.
    if (MicrosecondsShown() != microsecondsBefore && !Rows.empty())
        emit dataChanged(index(0, TimeColumn), index(int(Rows.size()) - 1, TimeColumn), {Qt::DisplayRole});
}

void TrafficLog::CountMicroseconds(const TrafficEntry& entry, int step)
{
    // A step of -1 becomes the largest size_t, and the unsigned addition wraps round to one less.
    // This holds as long as each entry is counted once when added and once when dropped.
    if (entry.Microseconds)
        MicrosecondEntries += size_t(step);
}

void TrafficLog::Clear()
{
    beginResetModel();
    Rows.clear();
    // The count must go with the rows, or the time column would keep six decimals with no such
    // entry left.
    MicrosecondEntries = 0;
    endResetModel();
}

// An AtUs of 12345678 splits into 12 and 345678, giving "12.345678 s", or "12.345 s" by
// truncation. The zero padding matters: 12005000 must read "12.005 s", not "12.5 s".
QString TrafficLog::TimeText(const TrafficEntry& entry) const
{
    const uint64_t seconds = entry.AtUs / 1000000;
    const uint64_t micro = entry.AtUs % 1000000;
    if (MicrosecondsShown())
        return QStringLiteral("%1.%2 s").arg(seconds).arg(micro, 6, 10, QLatin1Char('0'));
    return QStringLiteral("%1.%2 s").arg(seconds).arg(micro / 1000, 3, 10, QLatin1Char('0'));
}

// All lines take the time form in force now, so one kept bus mode entry gives the whole text six
// decimals.
QByteArray TrafficLog::Text() const
{
    QByteArray text;
    for (const TrafficEntry& entry : Rows) {
        text += TrafficLine(TimeText(entry), entry.Transmitted, entry.Bytes(), entry.Summary()).toUtf8() + "\r\n";
    }
    return text;
}

int TrafficLog::rowCount(const QModelIndex& parent) const
{
    // Cells have no children, so a valid parent reports no rows; columnCount does the same.
    return parent.isValid() ? 0 : int(Rows.size());
}

int TrafficLog::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrafficLog::data(const QModelIndex& index, int role) const
{
    if ((role != Qt::DisplayRole && role != Qt::ToolTipRole) || !index.isValid() || size_t(index.row()) >= Rows.size())
        return {};
    // Tooltips of the two long columns fall through to the switch and get the same text as the
    // cell.
    const TrafficEntry& entry = Rows[size_t(index.row())];
    // The whole text of the long columns, which the view may cut short.
    if (role == Qt::ToolTipRole && index.column() != BytesColumn && index.column() != SummaryColumn)
        return {};
    switch (index.column()) {
    case TimeColumn: return TimeText(entry);
    case DirectionColumn: return entry.Transmitted ? QStringLiteral("TX") : QStringLiteral("RX");
    case BytesColumn: return QString::fromLatin1(entry.Bytes().toHex(' ').toUpper());
    case SummaryColumn: return entry.Summary();
    default: return {};
    }
}

QVariant TrafficLog::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    switch (section) {
    case TimeColumn: return QStringLiteral("时间");
    case DirectionColumn: return QStringLiteral("方向");
    case BytesColumn: return QStringLiteral("数据");
    case SummaryColumn: return QStringLiteral("说明");
    default: return {};
    }
}

TTrafficMonitor::TTrafficMonitor(QWidget* owner) : QWidget(owner, Qt::Window)
{
    setObjectName(QStringLiteral("TrafficMonitor"));
    setWindowTitle(QStringLiteral("通信监视"));
    // Closing destroys the window with its log and queue, so a plain pointer to it must not be
    // used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(960, 420);
    OpenedUs = TSeryCommDevice::MonotonicUs();

    View = new QTableView(this);
    View->setObjectName(QStringLiteral("TrafficView"));
    View->setModel(&Model);
    View->setEditTriggers(QAbstractItemView::NoEditTriggers);
    View->setSelectionBehavior(QAbstractItemView::SelectRows);
    View->setWordWrap(false);
    View->verticalHeader()->hide();
    // Fixed heights and no word wrap spare the view from measuring up to 10000 rows.
    View->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    View->verticalHeader()->setDefaultSectionSize(18);
    View->horizontalHeader()->setStretchLastSection(true);
    // "86399.999999 s", a day after the monitor opened, with the cell's margins.
    View->setColumnWidth(TrafficLog::TimeColumn,
                         View->fontMetrics().horizontalAdvance(QStringLiteral("86399.999999 s")) + 16);
    View->setColumnWidth(TrafficLog::DirectionColumn, 40);
    View->setColumnWidth(TrafficLog::BytesColumn, 330);

    ButtonPause = new QPushButton(QStringLiteral("暂停"), this);
    ButtonPause->setObjectName(QStringLiteral("ButtonPause"));
    ButtonClear = new QPushButton(QStringLiteral("清除"), this);
    ButtonClear->setObjectName(QStringLiteral("ButtonClear"));
    ButtonSave = new QPushButton(QStringLiteral("保存"), this);
    ButtonSave->setObjectName(QStringLiteral("ButtonSave"));
    LabelPaused = new QLabel(this);
    LabelPaused->setObjectName(QStringLiteral("LabelPaused"));
    LabelPaused->hide();
    SaveDialog = new TSaveDialog(this);
    SaveDialog->Filter = QStringLiteral("*.txt|*.txt|*.*|*.*");
    SaveDialog->DefaultExt = QStringLiteral("txt");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ButtonPause);
    buttons->addWidget(ButtonClear);
    buttons->addWidget(ButtonSave);
    buttons->addWidget(LabelPaused);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(View);

    Batch = new QTimer(this);
    Batch->setInterval(BatchMs);
    connect(Batch, &QTimer::timeout, this, Guarded([this] { Flush(); }));
    connect(ButtonPause, &QPushButton::clicked, this, Guarded([this] { ButtonPauseClick(); }));
    connect(ButtonClear, &QPushButton::clicked, this, Guarded([this] { ButtonClearClick(); }));
    connect(ButtonSave, &QPushButton::clicked, this, Guarded([this] { ButtonSaveClick(); }));
}

// The reference stays good only until Pending next loses this entry, so callers fill it in at
// once.
TrafficEntry& TTrafficMonitor::NewEntry(bool transmitted, bool microseconds)
{
    // A flood of frames between two batches, or a long pause, keeps only
    // what the log can hold.
    if (Pending.size() >= TrafficLog::MaxEntries)
        Pending.pop_front();
    // Counted even if the entry is later pushed out of Pending, so the count can exceed what
    // appears when the pause ends.
    if (IsPaused)
        ++PausedCount;
    TrafficEntry& entry = Pending.emplace_back();
    // The time is that of recording, on the same clock as OpenedUs, so the difference cannot go
    // below zero.
    entry.AtUs = TSeryCommDevice::MonotonicUs() - OpenedUs;
    entry.Microseconds = microseconds;
    entry.Transmitted = transmitted;
    // A running timer is not restarted; otherwise steady traffic would keep putting the batch off.
    if (!Batch->isActive())
        Batch->start();
    return entry;
}

void TTrafficMonitor::Record(const HandledFrame& frame, const QString& outcome, bool microseconds)
{
    TrafficEntry& entry = NewEntry(false, microseconds);
    entry.Received = frame;
    entry.Outcome = outcome;
}

void TTrafficMonitor::RecordReply(const SentReply& sent, bool microseconds)
{
    NewEntry(true, microseconds).Sent = sent;
}

void TTrafficMonitor::Flush()
{
    // The timer repeats by itself; stopping it here leaves it idle until NewEntry starts it again.
    Batch->stop();
    if (IsPaused) {
        ShowPausedCount();
        return;
    }
    if (Pending.empty())
        return;
    QScrollBar* bar = View->verticalScrollBar();
    // Read before Append, which moves the maximum. With all rows in view both values are 0, which
    // counts as being at the end.
    const bool atEnd = bar->value() >= bar->maximum();
    std::deque<TrafficEntry> batch;
    batch.swap(Pending);
    Model.Append(std::move(batch));
    if (atEnd)
        View->scrollToBottom();
}

void TTrafficMonitor::ButtonPauseClick()
{
    // Flipped first because Flush and ShowPausedCount below work on the new state. Entries already
    // waiting when a pause starts are held back too, but are not in the count, which starts from
    // 0.
    IsPaused = !IsPaused;
    ButtonPause->setText(IsPaused ? QStringLiteral("继续") : QStringLiteral("暂停"));
    PausedCount = 0;
    LabelPaused->setVisible(IsPaused);
    if (IsPaused)
        ShowPausedCount();
    else
        Flush();  // what came meanwhile
}

void TTrafficMonitor::ShowPausedCount()
{
    LabelPaused->setText(QStringLiteral("已暂停，其间收发 %1 条").arg(PausedCount));
}

void TTrafficMonitor::ButtonClearClick()
{
    // Without this, entries from before the clearing would turn up with the next Flush. A timer
    // still running then finds nothing to add.
    Pending.clear();
    PausedCount = 0;
    if (IsPaused)
        ShowPausedCount();
    Model.Clear();
}

void TTrafficMonitor::ButtonSaveClick()
{
    // Brings waiting entries into the model first; during a pause it does not, so the file holds
    // what the view shows.
    Flush();
    if (!SaveDialog->Execute())
        return;
    // Text() runs after the dialog returns, so batches added while it was open are saved as well.
    const QString reason = ReplaceFileContents(SaveDialog->FileName, Model.Text());
    // An empty reason means success; the exception is handled by the Guarded wrapper of the click.
    if (!reason.isEmpty())
        throw Exception(
            QStringLiteral("Cannot save to %1: %2").arg(QDir::toNativeSeparators(SaveDialog->FileName), reason));
}
