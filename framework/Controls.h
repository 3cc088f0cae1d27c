#pragma once
// Small controls the main window is built from, on top of Qt Widgets:
// a message timer with the Enabled semantics of a designed timer, a filled
// circle shape, an open-file dialog with a filter, and the plain message box.

#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>

// A message timer: ticks arrive as events on the GUI thread, also while a
// modal box is open. Enabling a running timer keeps its running interval.
class TTimer : public QObject {
    Q_OBJECT
public:
    TTimer(QObject* owner, int intervalMs, bool enabled, std::function<void(TTimer*)> onTimer);

    bool Enabled() const { return Clock.isActive(); }
    void SetEnabled(bool enabled);
    int Interval() const { return Clock.interval(); }
    int RemainingMs() const { return Clock.remainingTime(); }

    std::function<void(TTimer*)> OnTimer;

private:
    QTimer Clock;
};

// A circle without an outline, filled with one colour.
class TShape : public QWidget {
    Q_OBJECT
public:
    explicit TShape(QWidget* parent = nullptr);
    QColor BrushColor() const { return Fill; }
    void SetBrushColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor Fill{128, 128, 128};
    struct Drawn {
        QColor Fill;
        QColor Background;
        QPixmap Picture;
    };
    Drawn Cache[2];  // the last two colours drawn
    size_t NextCacheSlot = 0;
};

// The open-file dialog. Execute returns true and sets FileName when the
// operator picked a file. Tests replace the dialog with ExecuteOverride.
class TOpenDialog : public QObject {
    Q_OBJECT
public:
    explicit TOpenDialog(QWidget* owner);

    bool Execute();

    QString Filter;  // "description|pattern|description|pattern..."
    QString FileName;

    static std::function<bool(TOpenDialog&)> ExecuteOverride;

private:
    QWidget* Owner;
};

// The save-file dialog: the same, for a file to write. An existing file is
// confirmed by the operator before Execute returns true.
class TSaveDialog : public QObject {
    Q_OBJECT
public:
    explicit TSaveDialog(QWidget* owner);

    bool Execute();

    QString Filter;      // "description|pattern|description|pattern..."
    QString DefaultExt;  // added to a name typed without one, e.g. "csv"
    QString FileName;

    static std::function<bool(TSaveDialog&)> ExecuteOverride;

private:
    QWidget* Owner;
};

// A plain message box with one OK button. Tests replace it with a recorder.
void ShowMessage(const QString& text);
extern std::function<void(const QString&)> ShowMessageOverride;

// A question with Yes and No, No the default; true for Yes. The box is a
// modal QMessageBox named QuestionBoxName, so a test answers it as the
// operator would, by its buttons.
bool AskYesNo(const QString& text);
constexpr const char* QuestionBoxName = "QuestionBox";
