/*
 * Wraps Qt's timer, painting, file dialogs and message boxes in small controls for the window.
 * Timer ticks run through Guarded, so an exception from a tick handler ends in the application's
 * error box instead of unwinding through Qt. Both file dialogs and ShowMessage first check a
 * replaceable function and, when one is set, open no window of their own; AskYesNo has no such
 * hook. An accepted dialog stores its choice in FileName, and a cancelled Qt dialog leaves the
 * former value there.
 */
#include "framework/Controls.h"

#include "framework/Application.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPainter>

#include <iterator>

TTimer::TTimer(QObject* owner, int intervalMs, bool enabled, std::function<void(TTimer*)> onTimer)
    : QObject(owner), OnTimer(std::move(onTimer))
{
    Clock.setInterval(intervalMs);
    Clock.setTimerType(Qt::PreciseTimer);  // a coarse timer may drift by 5% of its interval
    // OnTimer is looked up at each tick, so it can be replaced or emptied while the clock runs.
    connect(&Clock, &QTimer::timeout, this, Guarded([this] {
        if (OnTimer)
            OnTimer(this);
    }));
    if (enabled)
        Clock.start();
}

void TTimer::SetEnabled(bool enabled)
{
    // QTimer::start on a running timer would begin its interval again. With the check, a 1000 ms
    // timer enabled again after 900 ms still ticks about 100 ms later.
    if (enabled && !Clock.isActive())
        Clock.start();
    else if (!enabled)
        Clock.stop();
}

TShape::TShape(QWidget* parent) : QWidget(parent)
{
    // The shape paints its own background: a colour change repaints its few
    // pixels only, not the group box behind it (frame, title, style pixmaps).
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TShape::SetBrushColor(const QColor& color)
{
    if (Fill == color)
        return;
    Fill = color;
    update();
}

// Drawn once per colour and size, then copied: the indicator switches
// between two colours, and a switch costs a copy of a few pixels, not an
// antialiased ellipse.
void TShape::paintEvent(QPaintEvent*)
{
    const qreal ratio = devicePixelRatioF();
    // Device pixels: a 16x16 widget at ratio 1.5 needs a 24x24 picture.
    const QSize pixels = size() * ratio;
    const QColor background = palette().window().color();
    Drawn* drawn = nullptr;
    for (Drawn& entry : Cache) {
        if (entry.Fill == Fill && entry.Background == background && entry.Picture.size() == pixels)
            drawn = &entry;
    }
    if (!drawn) {
        drawn = &Cache[NextCacheSlot];
        // The slots are overwritten in turn, 0, 1, 0, so a third colour displaces the picture
        // drawn first, even if that one was shown last.
        NextCacheSlot = (NextCacheSlot + 1) % std::size(Cache);
        drawn->Fill = Fill;
        drawn->Background = background;
        drawn->Picture = QPixmap(pixels);
        // Set before the painter opens, so the ellipse below is given in widget coordinates, not
        // device pixels.
        drawn->Picture.setDevicePixelRatio(ratio);
        drawn->Picture.fill(background);
        QPainter painter(&drawn->Picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Fill);
        painter.drawEllipse(QRectF(QPointF(0, 0), QSizeF(size())));
    }
    QPainter(this).drawPixmap(0, 0, drawn->Picture);
}

namespace {

// "CSV files|*.csv|All|*.*" -> "CSV files (*.csv);;All (*.*)"
QString QtFilters(const QString& filter)
{
    const QStringList parts = filter.split(u'|');
    QStringList filters;
    // A description without a pattern is dropped: "CSV|*.csv|All" gives "CSV (*.csv)". An empty
    // filter gives an empty text.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        filters << QStringLiteral("%1 (%2)").arg(parts[i], parts[i + 1]);
    return filters.join(QStringLiteral(";;"));
}

}  // namespace

std::function<bool(TOpenDialog&)> TOpenDialog::ExecuteOverride;

TOpenDialog::TOpenDialog(QWidget* owner) : QObject(owner), Owner(owner) {}

bool TOpenDialog::Execute()
{
    if (ExecuteOverride)
        return ExecuteOverride(*this);
    const QString chosen = QFileDialog::getOpenFileName(Owner, QString(), QString(), QtFilters(Filter));
    if (chosen.isEmpty())
        return false;
    FileName = chosen;
    return true;
}

std::function<bool(TSaveDialog&)> TSaveDialog::ExecuteOverride;

TSaveDialog::TSaveDialog(QWidget* owner) : QObject(owner), Owner(owner) {}

bool TSaveDialog::Execute()
{
    if (ExecuteOverride)
        return ExecuteOverride(*this);
    // A dialog object is needed here because the static getSaveFileName takes no default suffix.
    QFileDialog dialog(Owner);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QtFilters(Filter));
    dialog.setDefaultSuffix(DefaultExt);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    FileName = dialog.selectedFiles().constFirst();
    return true;
}

std::function<void(const QString&)> ShowMessageOverride;

void ShowMessage(const QString& text)
{
    if (ShowMessageOverride)
        return ShowMessageOverride(text);
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

bool AskYesNo(const QString& text)
{
    QMessageBox box(QMessageBox::Question, QApplication::applicationName(), text, QMessageBox::Yes | QMessageBox::No,
                    QApplication::activeWindow());
    box.setObjectName(QString::fromLatin1(QuestionBoxName));
    box.setDefaultButton(QMessageBox::No);
    // Escape or closing the box counts as No, the only button with a rejecting role.
    return box.exec() == QMessageBox::Yes;
}
