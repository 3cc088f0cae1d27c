// Entry point: the application object, the one main window, the message loop.
#include "app/Unit1.h"
#include "framework/Application.h"

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Varnel"));
    try {
        auto* form = new TForm1;
        form->setAttribute(Qt::WA_DeleteOnClose);
        form->show();
        app.exec();
    } catch (...) {
        app.HandleException(std::current_exception());
    }
    return 0;
}
