// Entry point: the command line first, before any application object; then
// the headless slave in a QCoreApplication (no display needed), or the
// application object, the one main window and the message loop.
#include "app/CommandLine.h"
#include "app/HeadlessSlave.h"
#include "app/Unit1.h"
#include "framework/Application.h"
#include "framework/EngineLock.h"
#include "framework/LineSocket.h"
#include "framework/TerminationSignals.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <cstdio>
#include <exception>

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

int RunWindow(int argc, char** argv, const CommandLine& options)
{
    TApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Varnel"));
    // Bus mode's requests are served on the port's thread; this thread holds
    // the engine lock for its start, each event and its end.
    EngineLock::Instance().TurnOn();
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
        if (!options.Control.isEmpty()) {
            const QString problem = form->OpenControl(options.Control);
            if (!problem.isEmpty()) {
                Print(stderr, problem + u'\n');
                delete form;
                return ExitFailure;
            }
        }
        // A refused file is reported in a message box; the window starts
        // without it.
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
        return RunWindow(argc, argv, options);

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
