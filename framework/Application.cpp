#include "framework/Application.h"

#include "framework/EngineLock.h"
#include "framework/Exception.h"

#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QtDebug>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    const EngineLock::MainHold hold;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ++Unguarded;
        qWarning("An exception reached the event loop from %s", receiver ? receiver->metaObject()->className() : "?");
        HandleException(std::current_exception());
        return false;
    }
}

QString TApplication::ExceptionMessage(std::exception_ptr error)
{
    return ExceptionText(error);
}

void TApplication::HandleException(std::exception_ptr error)
{
    if (!error)
        return;
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, error] { HandleException(error); }, Qt::QueuedConnection);
        return;
    }
    // A second error while the box is open (a timer raising on every tick, an
    // error raised by whatever runs during the box's event loop) is dropped.
    if (ErrorBoxOpen)
        return;
    const QString message = ExceptionMessage(error);

    ErrorBoxOpen = true;
    try {
        if (ShowErrorBox)
            ShowErrorBox(message);
        else
            ShowStandardErrorBox(message);
    } catch (...) {
        // The box itself failed; there is nowhere left to show it.
        qWarning("Error box failed while showing: %s", qUtf8Printable(message));
    }
    ErrorBoxOpen = false;
}

void TApplication::SetErrorBox(ErrorBox box)
{
    ShowErrorBox = std::move(box);
}

QString TApplication::ErrorBoxCaption()
{
    return QStringLiteral("Varnel");
}

void TApplication::ShowStandardErrorBox(const QString& message)
{
    // On the heap with a guard: the owner window may go away while the box runs
    // its own event loop, and would then delete the box with it.
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Critical, ErrorBoxCaption(), message, QMessageBox::Ok, activeWindow());
    box->setObjectName(QString::fromLatin1(ErrorBoxObjectName));
    box->setWindowModality(Qt::ApplicationModal);
    box->setDefaultButton(QMessageBox::Ok);
    box->exec();
    delete box.data();
}

TApplication* Application()
{
    return qobject_cast<TApplication*>(QCoreApplication::instance());
}

void ReportException(std::exception_ptr error)
{
    if (TApplication* app = Application())
        app->HandleException(error);
    else
        qWarning("%s", qUtf8Printable(TApplication::ExceptionMessage(error)));
}
