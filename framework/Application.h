#pragma once
// TApplication: the application object and its error box (message text,
// error icon); after the box the program carries on. At most one error box is
// open at a time: errors raised while it is open (say by every timer tick) are
// dropped instead of piling up boxes.
//
// Exceptions must not unwind through Qt's own frames (Qt leaves that
// undefined), so every place where Qt calls into our handlers (a timer, a
// signal connected to a handler, a model or delegate entry) catches them
// there, with Guarded() or ReportException(), and hands them to the box.
// notify() still catches what slips through, as a last resort, and counts it.

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Shows the exception in the error box (an exception that is not one of ours
    // shows an empty message). Safe to call from any handler on the GUI thread;
    // a call from another thread is passed on to the GUI thread.
    void HandleException(std::exception_ptr error);

    // The text the error box shows for an exception: Exception::Message, the
    // what() of another std::exception, empty for anything else.
    static QString ExceptionMessage(std::exception_ptr error);

    // Tests replace the modal box with a recorder of the message texts.
    // An empty function puts the standard box back. The one-box-at-a-time rule
    // applies to the recorder as well.
    using ErrorBox = std::function<void(const QString& message)>;
    void SetErrorBox(ErrorBox box);

    // True while the error box (or the recorder standing in for it) is open.
    bool ErrorBoxShowing() const { return ErrorBoxOpen; }

    // Exceptions that reached notify() instead of being caught where Qt
    // called the handler. Stays 0 unless a boundary lacks its guard.
    int UnguardedExceptions() const { return Unguarded; }

    // Object name and caption of the standard error box, a QMessageBox that is
    // QApplication::activeModalWidget() while it is open.
    static inline const char* const ErrorBoxObjectName = "ApplicationErrorBox";
    static QString ErrorBoxCaption();

private:
    static void ShowStandardErrorBox(const QString& message);

    ErrorBox ShowErrorBox;
    bool ErrorBoxOpen = false;
    int Unguarded = 0;
};

// The one application object, or nullptr before it exists.
TApplication* Application();

// Hands an exception to the application's error box (a warning on the log
// when there is no application object).
void ReportException(std::exception_ptr error);

// Runs handler(); an exception it raises goes to the error box. Returns false
// when it raised one.
template <typename Handler>
bool RunGuarded(Handler&& handler)
{
    try {
        handler();
        return true;
    } catch (...) {
        ReportException(std::current_exception());
        return false;
    }
}

// A signal may carry more than the handler takes (QTimer::timeout's private
// tag): the handler gets all of them or none.
template <typename Handler, typename... Args>
void CallWithAllOrNone(Handler& handler, Args&&... args)
{
    if constexpr (std::is_invocable_v<Handler&, Args...>)
        handler(std::forward<Args>(args)...);
    else
        handler();
}

// Wraps a handler for a place where Qt calls it (a connect, a timer): the
// returned callable takes the signal's arguments and never throws.
template <typename Handler>
auto Guarded(Handler handler)
{
    return [handler = std::move(handler)](auto&&... args) mutable {
        RunGuarded([&] { CallWithAllOrNone(handler, std::forward<decltype(args)>(args)...); });
    };
}
