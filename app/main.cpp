// Entry point: the application object, the one main window, the message loop.
#include "app/Unit1.h"
#include "framework/Application.h"
#include "framework/TerminationSignals.h"

#include <QPointer>

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Varnel"));
    QPointer<TForm1> form;
    try {
        // SIGTERM and SIGINT close the window as the operator would (the
        // settings are saved) and leave every loop, a modal box's included,
        // also one that start-up shows before the window is up.
        bool quitting = false;
        TTerminationSignals quit([&app, &form, &quitting](int) {
            quitting = true;
            if (form)
                form->close();
            app.exit(0);
        });
        form = new TForm1;
        form->setAttribute(Qt::WA_DeleteOnClose);
        if (!quitting) {
            form->show();
            app.exec();
        }
    } catch (...) {
        app.HandleException(std::current_exception());
    }
    // The window and its serial component go before the application: the
    // port is closed and its lock file removed.
    delete form;
    return 0;
}
