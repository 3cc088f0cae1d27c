#pragma once
// TApplication: the application object. Any exception that leaves an event
// handler (a timer tick, a click, a key) is caught here and shown in the
// application's error box (message text, error icon); the program carries on.
// At most one error box is open at a time: errors raised while it is open
// (say by every timer tick) are dropped instead of piling up boxes.

#include <QApplication>
#include <exception>
#include <functional>

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Shows the exception in the error box (an exception that is not one of ours
    // shows an empty message). Safe to call from any handler on the GUI thread.
    void HandleException(std::exception_ptr error);

    // Tests replace the modal box with a recorder of the message texts.
    using ErrorBox = std::function<void(const QString& message)>;
    void SetErrorBox(ErrorBox box);

private:
    ErrorBox ShowErrorBox;
    bool ErrorBoxOpen = false;
};

// The one application object, or nullptr before it exists.
TApplication* Application();
