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
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

QString TrafficEntry::Summary() const
{
    // Off the serial line, the transport and the peer first, as in the headless monitor.
    return Transmitted ? PeerPrefix(Sent.Transport, Sent.Origin) + ReplySummary(Sent)
                       : PeerPrefix(Received.Transport, Received.Origin) + RequestSummary(Received, Outcome);
}

TrafficLog::TrafficLog(QObject* parent) : QAbstractTableModel(parent) {}

void TrafficLog::Append(std::vector<TrafficEntry>&& batch)
{
    if (batch.empty())
        return;
    // Only the newest MaxEntries of the batch can stay.
    size_t from = batch.size() > MaxEntries ? batch.size() - MaxEntries : 0;
    const size_t keep = batch.size() - from;
    const size_t drop = Rows.size() + keep > MaxEntries ? Rows.size() + keep - MaxEntries : 0;
    if (drop > 0) {
        beginRemoveRows({}, 0, int(drop) - 1);
        Rows.erase(Rows.begin(), Rows.begin() + qsizetype(drop));
        endRemoveRows();
    }
    beginInsertRows({}, int(Rows.size()), int(Rows.size() + keep) - 1);
    for (; from < batch.size(); ++from)
        Rows.push_back(std::move(batch[from]));
    endInsertRows();
}

void TrafficLog::Clear()
{
    beginResetModel();
    Rows.clear();
    endResetModel();
}

QString TrafficLog::TimeText(const TrafficEntry& entry)
{
    return entry.Microseconds ? QStringLiteral("%1 µs").arg(entry.AtUs) : QStringLiteral("%1 ms").arg(entry.AtUs / 1000);
}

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
    return parent.isValid() ? 0 : int(Rows.size());
}

int TrafficLog::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrafficLog::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || size_t(index.row()) >= Rows.size())
        return {};
    const TrafficEntry& entry = Rows[size_t(index.row())];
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
    View->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    View->verticalHeader()->setDefaultSectionSize(18);
    View->horizontalHeader()->setStretchLastSection(true);
    View->setColumnWidth(TrafficLog::TimeColumn, 130);  // "4294967295 µs" and more
    View->setColumnWidth(TrafficLog::DirectionColumn, 40);
    View->setColumnWidth(TrafficLog::BytesColumn, 330);

    ButtonPause = new QPushButton(QStringLiteral("暂停"), this);
    ButtonPause->setObjectName(QStringLiteral("ButtonPause"));
    ButtonClear = new QPushButton(QStringLiteral("清除"), this);
    ButtonClear->setObjectName(QStringLiteral("ButtonClear"));
    ButtonSave = new QPushButton(QStringLiteral("保存"), this);
    ButtonSave->setObjectName(QStringLiteral("ButtonSave"));
    SaveDialog = new TSaveDialog(this);
    SaveDialog->Filter = QStringLiteral("*.txt|*.txt|*.*|*.*");
    SaveDialog->DefaultExt = QStringLiteral("txt");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ButtonPause);
    buttons->addWidget(ButtonClear);
    buttons->addWidget(ButtonSave);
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

TrafficEntry* TTrafficMonitor::NewEntry(bool transmitted, bool microseconds)
{
    if (IsPaused)
        return nullptr;
    // A flood of frames between two batches keeps only what the log can hold.
    if (Pending.size() >= TrafficLog::MaxEntries)
        Pending.erase(Pending.begin(), Pending.begin() + qsizetype(Pending.size() / 2));
    TrafficEntry& entry = Pending.emplace_back();
    entry.AtUs = TSeryCommDevice::MonotonicUs() - OpenedUs;
    entry.Microseconds = microseconds;
    entry.Transmitted = transmitted;
    if (!Batch->isActive())
        Batch->start();
    return &entry;
}

void TTrafficMonitor::Record(const HandledFrame& frame, const QString& outcome, bool microseconds)
{
    if (TrafficEntry* entry = NewEntry(false, microseconds)) {
        entry->Received = frame;
        entry->Outcome = outcome;
    }
}

void TTrafficMonitor::RecordReply(const SentReply& sent, bool microseconds)
{
    if (TrafficEntry* entry = NewEntry(true, microseconds))
        entry->Sent = sent;
}

void TTrafficMonitor::Flush()
{
    Batch->stop();
    if (Pending.empty())
        return;
    QScrollBar* bar = View->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    std::vector<TrafficEntry> batch;
    batch.swap(Pending);
    Model.Append(std::move(batch));
    if (atEnd)
        View->scrollToBottom();
}

void TTrafficMonitor::ButtonPauseClick()
{
    IsPaused = !IsPaused;
    ButtonPause->setText(IsPaused ? QStringLiteral("继续") : QStringLiteral("暂停"));
}

void TTrafficMonitor::ButtonClearClick()
{
    Pending.clear();
    Model.Clear();
}

void TTrafficMonitor::ButtonSaveClick()
{
    Flush();
    if (!SaveDialog->Execute())
        return;
    const QString reason = ReplaceFileContents(SaveDialog->FileName, Model.Text());
    if (!reason.isEmpty())
        throw Exception(
            QStringLiteral("Cannot save to %1: %2").arg(QDir::toNativeSeparators(SaveDialog->FileName), reason));
}
