// Entry point: the command line first, before any application object; then
// the headless slave in a QCoreApplication (no display needed), or the
// application object, the one main window and the message loop.
#include "app/CommandLine.h"
#include "app/HeadlessSlave.h"
#include "app/Unit1.h"
#include "app/WindowLanguage.h"
#include "framework/Application.h"
#include "framework/EngineLock.h"
#include "framework/LineSocket.h"
#include "framework/TerminationSignals.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

void Print(std::FILE* out, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
    std::fflush(out);
}

// --send: one line to the control channel at --control, its answer on
// stdout.
int RunSend(const QString& program, const CommandLine& options)
{
    const LineExchange exchange =
        ExchangeLine(options.Control, options.Send->toUtf8(), options.ConnectTimeoutMs, AnswerWaitMs(options));
    switch (exchange.Result) {
    case LineExchange::Outcome::NotListening:
        Print(stderr, QStringLiteral("%1: nothing listens on %2\n").arg(program, exchange.Reason));
        return ExitNotListening;
    case LineExchange::Outcome::NoAnswer:
        Print(stderr, QStringLiteral("%1: %2\n").arg(program, exchange.Reason));
        return ExitNoAnswer;
    case LineExchange::Outcome::Failed:
        Print(stderr, QStringLiteral("%1: %2\n").arg(program, exchange.Reason));
        return ExitFailure;
    case LineExchange::Outcome::Answered: break;
    }
    std::fwrite(exchange.Answer.constData(), 1, size_t(exchange.Answer.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    const QJsonDocument answer = QJsonDocument::fromJson(exchange.Answer);
    return answer.isObject() && answer.object().value(QLatin1String("ok")).toBool() ? ExitOk : ExitFailure;
}

// Where the window cannot be shown, the one line that says so and what to
// do instead, rather than the abort of Qt's platform plugin.
QString NoDisplayText(const QString& program, const QString& why)
{
    return QStringLiteral("%1: cannot open the window: %2; serve without one with %1 --headless, or run the window "
                          "on a virtual display with xvfb-run -a %1\n")
        .arg(program, why);
}

// Why no display can be opened for the platforms Qt is to try
// (QT_QPA_PLATFORM, such as "xcb" or "wayland;xcb"; without it, X11 or,
// in a Wayland session, Wayland), or empty when one may be: xcb needs
// DISPLAY, Wayland WAYLAND_DISPLAY; any other platform (offscreen, vnc,
// eglfs ...) finds its own.
QString NoDisplayReason()
{
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const QString platforms = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (platforms.isEmpty())
        return x11 || wayland ? QString() : QStringLiteral("no display (DISPLAY is not set)");
    for (const QString& entry : platforms.split(u';', Qt::SkipEmptyParts)) {
        const QString name = entry.section(u':', 0, 0).trimmed();
        if ((name == QLatin1String("xcb") && x11) || (name.startsWith(QLatin1String("wayland")) && wayland) ||
            (name != QLatin1String("xcb") && !name.startsWith(QLatin1String("wayland"))))
            return QString();
    }
    return QStringLiteral("no display (DISPLAY and WAYLAND_DISPLAY are not set for QT_QPA_PLATFORM=%1)").arg(platforms);
}

// While the application object is made: a platform that cannot connect
// (DISPLAY names no server) ends the run with NoDisplayText instead of
// Qt's abort; the messages it gives on the way are held, and given as
// usual once the application stands.
QString WindowProgram;
QtMessageHandler Before = nullptr;
struct HeldMessage {
    QtMsgType Type;
    QString Text;
};
std::vector<HeldMessage> Held;

void HoldWhileStarting(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        const QString display = qEnvironmentVariable("DISPLAY");
        Print(stderr,
              NoDisplayText(WindowProgram, QStringLiteral("no display could be opened (DISPLAY=%1)").arg(display)));
        std::_Exit(ExitFailure);
    }
    (void)context;
    Held.push_back({type, text});
}

void StopHolding()
{
    qInstallMessageHandler(Before);
    const QMessageLogContext context;
    for (const HeldMessage& message : Held) {
        if (Before)
            Before(message.Type, context, message.Text);
        else
            Print(stderr, message.Text + u'\n');
    }
    Held.clear();
}

int RunWindow(const QString& program, int argc, char** argv, const CommandLine& options)
{
    if (const QString why = NoDisplayReason(); !why.isEmpty()) {
        Print(stderr, NoDisplayText(program, why));
        return ExitFailure;
    }
    WindowProgram = program;
    Before = qInstallMessageHandler(HoldWhileStarting);
    TApplication app(argc, argv);
    StopHolding();
    app.setApplicationName(QStringLiteral("Varnel"));
    // Qt's own dialogs and buttons speak the window's language; without the
    // translations they stay English.
    InstallQtChinese(app);
    // Bus mode's requests are served on the port's thread; this thread holds
    // the engine lock for its start, each event and its end.
    EngineLock::Instance().TurnOn();
    QPointer<TForm1> form;
    try {
        // SIGTERM, SIGINT and SIGHUP close the window as the operator would
        // (the settings are saved), without the question about unsaved
        // devices that nobody is there to answer, and leave every loop, a
        // modal box's included, also one that start-up shows before the
        // window is up.
        bool quitting = false;
        TTerminationSignals quit([&app, &form, &quitting](int) {
            quitting = true;
            if (form)
                form->CloseWithoutQuestion();
            app.exit(0);
        });
        form = new TForm1;
        form->setAttribute(Qt::WA_DeleteOnClose);
        if (!options.Control.isEmpty()) {
            const QString problem = form->OpenControl(options.Control);
            if (!problem.isEmpty()) {
                Print(stderr, problem + u'\n');
                delete form;
                return ExitFailure;
            }
        }
        QStringList listenerProblems;
        if (const QString problem = form->OpenListeners(options, listenerProblems); !problem.isEmpty()) {
            Print(stderr, problem + u'\n');
            delete form;
            return ExitFailure;
        }
        // A refused file, or a listener of the settings file that cannot
        // listen, is reported in a message box; the window starts without it.
        if (!listenerProblems.isEmpty() && !quitting)
            ShowMessage(listenerProblems.join(u'\n'));
        if (!options.DeviceFile.isEmpty() && !quitting)
            RunGuarded([&form, &options] { form->LoadDevice(options.DeviceFile); });
        if (!quitting && form) {
            form->show();
            EngineLock::Instance().Suspend();
            app.exec();
            EngineLock::Instance().Resume();
        }
    } catch (...) {
        app.HandleException(std::current_exception());
    }
    // The window and its serial component go before the application: the
    // port is closed and its lock file removed.
    delete form;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Threads other than the main one (the serial port's, which serves bus
    // mode's requests) run Qt's own event loop, lighter per wake-up than
    // GLib's; Qt reads this as each thread starts. The main thread keeps
    // GLib's, which the window's platform may rely on. The user's own
    // setting stands.
    if (!qEnvironmentVariableIsSet("QT_NO_THREADED_GLIB"))
        qputenv("QT_NO_THREADED_GLIB", "1");
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QString program = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "varnel")).fileName();
    const ParsedCommandLine parsed = ParseCommandLine(arguments);
    if (!parsed.Ok()) {
        Print(stderr, QStringLiteral("%1: %2\nTry '%1 --help'.\n").arg(program, parsed.Error));
        return ExitUsage;
    }
    const CommandLine& options = parsed.Options;
    if (options.Help) {
        Print(stdout, UsageText(program));
        return ExitOk;
    }
    if (options.Version) {
        Print(stdout, VersionText() + u'\n');
        return ExitOk;
    }
    if (options.Send)
        return RunSend(program, options);
    if (!options.Headless)
        return RunWindow(program, argc, argv, options);

    TEngineCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Varnel"));
    EngineLock::Instance().TurnOn();
    // What is not the run's own failure (the signal handlers cannot be set,
    // say) ends it the same way: a message, exit code 1.
    try {
        return RunHeadless(options);
    } catch (const std::exception& error) {
        Print(stderr, QStringLiteral("%1: %2\n").arg(program, QString::fromLocal8Bit(error.what())));
    } catch (...) {
        Print(stderr, QStringLiteral("%1: an unknown error\n").arg(program));
    }
    return ExitFailure;
}
