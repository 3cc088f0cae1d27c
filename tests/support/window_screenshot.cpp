// Shows the main window on a real X server (run under xvfb-run) and saves a
// screenshot of the screen, to look at the layout and the Chinese captions.
// Usage: window_screenshot <settings folder> <output.png>
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"

#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <settings folder> <output.png>\n", argv[0]);
        return 2;
    }
    TApplication app(argc, argv);
    OverrideSettingsFolder(QString::fromLocal8Bit(argv[1]));
    const QString output = QString::fromLocal8Bit(argv[2]);
    ShowMessageOverride = [](const QString& text) { std::fprintf(stderr, "message: %s\n", qPrintable(text)); };
    auto* form = new TForm1;
    form->show();
    int result = 1;
    QTimer::singleShot(1500, [&] {
        const QPixmap shot = form->screen()->grabWindow(0);
        result = shot.save(output) ? 0 : 1;
        std::printf("%s %dx%d, window %dx%d\n", qPrintable(output), shot.width(), shot.height(), form->width(),
                    form->height());
        app.quit();
    });
    app.exec();
    delete form;
    return result;
}
