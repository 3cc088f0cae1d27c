#pragma once
// TApplication: the application object. Any exception that leaves an event
// handler (a timer tick, a click, a key) is caught here and shown in the
// application's error box (message text, error icon); the program carries on.
// At most one error box is open at a time: errors raised while it is open
// (say by every timer tick) are dropped instead of piling up boxes.

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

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

    // Object name and caption of the standard error box, a QMessageBox that is
    // QApplication::activeModalWidget() while it is open.
    static inline const char* const ErrorBoxObjectName = "ApplicationErrorBox";
    static QString ErrorBoxCaption();

private:
    static void ShowStandardErrorBox(const QString& message);

    ErrorBox ShowErrorBox;
    bool ErrorBoxOpen = false;
};

// The one application object, or nullptr before it exists.
TApplication* Application();
