// The command-line parser against arbitrary argument lists: the input is cut
// into arguments at zero bytes (UTF-8). The parser must understand a line or
// say why not, and what it understood must keep the rules:
//
//  - an argument "--name" or "--name=value" whose name is none of the
//    options listed here, or an argument without a leading "-" where an
//    option is expected, is a usage error;
//  - an option of the headless run is understood only with --headless, and
//    --monitor-format only with --monitor;
//  - --send comes with --control, and with no option of a run; its waits
//    (--connect-timeout, --answer-timeout) with --send only, and the answer
//    is waited for a bounded time above 0;
//  - what it sets is in range: bit rate above 0, data bits 5 to 8, device
//    address 0 to 255, no empty port or file name, a listener's host an
//    address; --tcp and --rtu-over-tcp may come more than once.
//
// A line that is understood, written back in the options' own form
// ("--name=value"), is understood as the same line.
//
// A line that is not understood is refused with one line of words: no control
// character of an argument reaches it, and a long argument is cut.

#include "FuzzCheck.h"
#include "app/CommandLine.h"

#include <QByteArray>
#include <QHostAddress>
#include <QStringList>

namespace {

constexpr qsizetype MaxArguments = 64;

const char* const Known[] = {
    "--help",           "--version",         "--headless",          "--device",  "--port",        "--baud",
    "--parity",         "--data-bits",       "--stop-bits",         "--address", "--bus-mode",    "--polled",
    "--monitor",        "--monitor-format",  "--save-on-exit",      "--control", "--send",        "--connect-timeout",
    "--answer-timeout", "--max-connections", "--gateway-exception", "--tcp",     "--rtu-over-tcp"};

bool IsKnown(const QString& name)
{
    for (const char* known : Known) {
        if (name == QLatin1String(known))
            return true;
    }
    return name == QLatin1String("-h");
}

QStringList Written(const CommandLine& c)
{
    QStringList line;
    const auto add = [&line](const char* name, const QString& value) { line << QLatin1String(name) + u'=' + value; };
    if (c.Help)
        line << QStringLiteral("--help");
    if (c.Version)
        line << QStringLiteral("--version");
    if (c.Headless)
        line << QStringLiteral("--headless");
    if (c.Monitor)
        line << QStringLiteral("--monitor");
    if (c.MonitorJson)
        add("--monitor-format", QStringLiteral("json"));
    if (c.BusMode)
        line << (*c.BusMode ? QStringLiteral("--bus-mode") : QStringLiteral("--polled"));
    if (!c.DeviceFile.isEmpty())
        add("--device", c.DeviceFile);
    if (!c.Port.isEmpty())
        add("--port", c.Port);
    if (c.BaudRate)
        add("--baud", QString::number(*c.BaudRate));
    if (c.DeviceAddress)
        add("--address", QString::number(*c.DeviceAddress));
    if (!c.SaveOnExit.isEmpty())
        add("--save-on-exit", c.SaveOnExit);
    if (!c.Control.isEmpty())
        add("--control", c.Control);
    if (c.Send)
        add("--send", *c.Send);
    if (c.Send && c.ConnectTimeoutMs)
        add("--connect-timeout", QString::number(c.ConnectTimeoutMs));
    if (c.AnswerTimeoutMs)
        add("--answer-timeout", QString::number(*c.AnswerTimeoutMs));
    if (c.GatewayException)
        line << QStringLiteral("--gateway-exception");
    if (c.MaxConnections)
        add("--max-connections", QString::number(*c.MaxConnections));
    for (const ListenAddress& listener : c.Listeners) {
        const QString host = listener.Host.contains(u':') ? u'[' + listener.Host + u']' : listener.Host;
        add(listener.RtuOverTcp ? "--rtu-over-tcp" : "--tcp", host + u':' + QString::number(listener.Port));
    }
    const char* parities[] = {"none", "", "even", "odd", "space", "mark"};  // QSerialPort::Parity's values
    if (c.Parity != QSerialPort::NoParity)
        add("--parity", QLatin1String(parities[int(c.Parity)]));
    if (c.DataBits != QSerialPort::Data8)
        add("--data-bits", QString::number(int(c.DataBits)));
    if (c.StopBits != QSerialPort::OneStop)
        add("--stop-bits", QStringLiteral("2"));
    return line;
}

bool Same(const CommandLine& a, const CommandLine& b)
{
    return a.Help == b.Help && a.Version == b.Version && a.Headless == b.Headless && a.DeviceFile == b.DeviceFile &&
           a.Port == b.Port && a.BaudRate == b.BaudRate && a.Parity == b.Parity && a.DataBits == b.DataBits &&
           a.StopBits == b.StopBits && a.DeviceAddress == b.DeviceAddress && a.BusMode == b.BusMode &&
           a.Monitor == b.Monitor && a.MonitorJson == b.MonitorJson && a.SaveOnExit == b.SaveOnExit &&
           a.Control == b.Control && a.Send == b.Send && a.ConnectTimeoutMs == b.ConnectTimeoutMs &&
           a.AnswerTimeoutMs == b.AnswerTimeoutMs && a.Listeners == b.Listeners &&
           a.MaxConnections == b.MaxConnections && a.GatewayException == b.GatewayException;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QStringList arguments;
    for (const QByteArray& piece : bytes.split('\0')) {
        arguments << QString::fromUtf8(piece);
        if (arguments.size() >= MaxArguments)
            break;
    }
    if (bytes.isEmpty())
        arguments.clear();
    const ParsedCommandLine parsed = ParseCommandLine(arguments);
    if (!parsed.Ok()) {
        // A usage error is one line of bounded length, whatever the arguments hold.
        for (const QChar ch : parsed.Error)
            FUZZ_CHECK(ch.unicode() >= 0x20 && (ch.unicode() < 0x7F || ch.unicode() > 0x9F),
                       "a control character in the usage error: %s", qPrintable(parsed.Error));
        FUZZ_CHECK(parsed.Error.size() < 600, "a usage error of %lld characters", qlonglong(parsed.Error.size()));
        return 0;
    }
    const CommandLine& c = parsed.Options;

    // Every argument in the place of an option names a known one.
    bool valueNext = false;
    for (const QString& argument : arguments) {
        if (valueNext) {
            valueNext = false;
            continue;
        }
        const qsizetype equals = argument.startsWith(QLatin1String("--")) ? argument.indexOf(u'=') : -1;
        const QString name = equals < 0 ? argument : argument.left(equals);
        FUZZ_CHECK(IsKnown(name), "understood '%s'", qPrintable(argument));
        const bool takesValue = name == QLatin1String("--device") || name == QLatin1String("--port") ||
                                name == QLatin1String("--baud") || name == QLatin1String("--parity") ||
                                name == QLatin1String("--data-bits") || name == QLatin1String("--stop-bits") ||
                                name == QLatin1String("--address") || name == QLatin1String("--save-on-exit") ||
                                name == QLatin1String("--monitor-format") || name == QLatin1String("--control") ||
                                name == QLatin1String("--send") || name == QLatin1String("--connect-timeout") ||
                                name == QLatin1String("--answer-timeout") || name == QLatin1String("--tcp") ||
                                name == QLatin1String("--max-connections") || name == QLatin1String("--rtu-over-tcp");
        valueNext = takesValue && equals < 0;
    }
    const bool headlessOnly = !c.Port.isEmpty() || c.BaudRate || c.Parity != QSerialPort::NoParity ||
                              c.DataBits != QSerialPort::Data8 || c.StopBits != QSerialPort::OneStop ||
                              c.DeviceAddress || c.BusMode || c.Monitor || c.MonitorJson || !c.SaveOnExit.isEmpty();
    // The window serves listeners too; --send takes none of them.
    const bool listening = !c.Listeners.empty() || c.MaxConnections || c.GatewayException;
    FUZZ_CHECK(c.Monitor || !c.MonitorJson, "--monitor-format json without --monitor");
    FUZZ_CHECK(c.Headless || !headlessOnly, "a headless option without --headless");
    FUZZ_CHECK(!c.Send || (!c.Control.isEmpty() && !c.Headless && !c.Help && !c.Version && c.DeviceFile.isEmpty() &&
                           !headlessOnly && !listening),
               "--send with more than --control");
    FUZZ_CHECK(c.Send || c.ConnectTimeoutMs == 0, "--connect-timeout without --send");
    FUZZ_CHECK(c.Send || !c.AnswerTimeoutMs, "--answer-timeout without --send");
    FUZZ_CHECK(!c.AnswerTimeoutMs || *c.AnswerTimeoutMs > 0, "an answer timeout of %d ms", *c.AnswerTimeoutMs);
    if (c.Send) {
        const int answerMs = AnswerWaitMs(c);
        FUZZ_CHECK(answerMs > 0 && answerMs <= 86410000, "an answer waited for %d ms", answerMs);
    }
    FUZZ_CHECK(!c.BaudRate || *c.BaudRate > 0, "bit rate %d", *c.BaudRate);
    FUZZ_CHECK(int(c.DataBits) >= 5 && int(c.DataBits) <= 8, "data bits %d", int(c.DataBits));
    FUZZ_CHECK(!c.DeviceAddress || (*c.DeviceAddress >= 0 && *c.DeviceAddress <= 255), "address %d", *c.DeviceAddress);
    FUZZ_CHECK(!c.MaxConnections || (*c.MaxConnections >= 1 && *c.MaxConnections <= 1024), "%d connections",
               *c.MaxConnections);
    for (const ListenAddress& listener : c.Listeners)
        FUZZ_CHECK(!QHostAddress(listener.Host).isNull(), "a listener on '%s'", qPrintable(listener.Host));

    const QStringList written = Written(c);
    const ParsedCommandLine again = ParseCommandLine(written);
    FUZZ_CHECK(again.Ok(), "its own form refused: %s (%s)", qPrintable(again.Error), qPrintable(written.join(u' ')));
    FUZZ_CHECK(Same(again.Options, c), "read differently: %s", qPrintable(written.join(u' ')));
    return 0;
}
