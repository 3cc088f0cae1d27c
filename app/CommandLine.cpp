#include "app/CommandLine.h"

#include "framework/NumericText.h"
#include "framework/QuotedText.h"

#include "modbus/ProtocolOptions.h"

#include "slave/ControlChannel.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <vector>

namespace {

// --answer-timeout at most: the longest wait, and the default beside it.
constexpr int LongestAnswerTimeoutMs = TControlChannel::MaxWaitMs + DefaultAnswerTimeoutMs;

struct Option {
    const char* Name;
    bool TakesValue;
    bool HeadlessOnly;
    // Stores the value (or the flag); returns the error, empty when taken.
    std::function<QString(CommandLine&, const QString& value)> Take;
};

QString BadValue(const char* option, const QString& value, const QString& expected)
{
    return QStringLiteral("%1: %2 is not %3").arg(QLatin1String(option), QuotedText(value), expected);
}

// A number from low to high, read as every number the user types is
// (NumericText.h: 17, 0x11, $11).
std::optional<int> Number(const QString& text, int low, int high)
{
    int32_t number = 0;
    if (!TryStrToInt(text, number) || number < low || number > high)
        return std::nullopt;
    return int(number);
}

// An option without a value that turns the member on.
Option Switch(const char* name, bool headlessOnly, bool CommandLine::*member)
{
    return {name, false, headlessOnly, [member](CommandLine& line, const QString&) {
                line.*member = true;
                return QString();
            }};
}

// An option whose value is a file name, any but the empty one.
Option FileName(const char* name, bool headlessOnly, QString CommandLine::*member)
{
    return {name, true, headlessOnly, [name, member](CommandLine& line, const QString& value) {
                if (value.isEmpty())
                    return QStringLiteral("%1: the file name is empty").arg(QLatin1String(name));
                line.*member = value;
                return QString();
            }};
}

// The parities by name; the first letter stands for the name too.
struct ParityName {
    const char* Name;
    QSerialPort::Parity Parity;
};
const ParityName Parities[] = {
    {"none", QSerialPort::NoParity},   {"even", QSerialPort::EvenParity},   {"odd", QSerialPort::OddParity},
    {"mark", QSerialPort::MarkParity}, {"space", QSerialPort::SpaceParity},
};

Option Listener(const char* name, bool rtuOverTcp)
{
    return {name, true, false, [name, rtuOverTcp](CommandLine& line, const QString& value) {
                const std::optional<ListenAddress> address = ParseListenAddress(value, rtuOverTcp);
                if (!address)
                    return BadValue(name, value, ListenAddressForm());
                line.Listeners.push_back(*address);
                return QString();
            }};
}

const std::vector<Option>& Options()
{
    static const std::vector<Option> options = {
        Switch("--help", false, &CommandLine::Help),
        Switch("--version", false, &CommandLine::Version),
        Switch("--headless", false, &CommandLine::Headless),
        FileName("--device", false, &CommandLine::DeviceFile),
        {"--port", true, true,
         [](CommandLine& line, const QString& value) {
             if (value.trimmed().isEmpty())
                 return QStringLiteral("--port: the port is empty");
             line.Port = value;
             return QString();
         }},
        {"--baud", true, true,
         [](CommandLine& line, const QString& value) {
             line.BaudRate = Number(value, 1, 100000000);
             return line.BaudRate ? QString() : BadValue("--baud", value, QStringLiteral("a bit rate such as 19200"));
         }},
        {"--parity", true, true,
         [](CommandLine& line, const QString& value) {
             const QString name = value.toLower();
             for (const ParityName& parity : Parities) {
                 const QLatin1String full(parity.Name);
                 if (name == full || name == full.left(1)) {
                     line.Parity = parity.Parity;
                     return QString();
                 }
             }
             return BadValue("--parity", value, QStringLiteral("none, even, odd, mark or space"));
         }},
        {"--data-bits", true, true,
         [](CommandLine& line, const QString& value) {
             const std::optional<int> bits = Number(value, 5, 8);
             if (!bits)
                 return BadValue("--data-bits", value, QStringLiteral("5, 6, 7 or 8"));
             line.DataBits = QSerialPort::DataBits(*bits);
             return QString();
         }},
        {"--stop-bits", true, true,
         [](CommandLine& line, const QString& value) {
             const std::optional<int> bits = Number(value, 1, 2);
             if (!bits)
                 return BadValue("--stop-bits", value, QStringLiteral("1 or 2"));
             line.StopBits = *bits == 1 ? QSerialPort::OneStop : QSerialPort::TwoStop;
             return QString();
         }},
        {"--address", true, true,
         [](CommandLine& line, const QString& value) {
             line.DeviceAddress = Number(value, LowestDeviceAddress, HighestDeviceAddress);
             return line.DeviceAddress ? QString()
                                       : BadValue("--address", value, QStringLiteral("a device address 1 to 247"));
         }},
        {"--bus-mode", false, true,
         [](CommandLine& line, const QString&) {
             line.BusMode = true;
             return QString();
         }},
        {"--polled", false, true,
         [](CommandLine& line, const QString&) {
             line.BusMode = false;
             return QString();
         }},
        Switch("--monitor", true, &CommandLine::Monitor),
        {"--monitor-format", true, true,
         [](CommandLine& line, const QString& value) {
             if (value != QLatin1String("json") && value != QLatin1String("text"))
                 return BadValue("--monitor-format", value, QStringLiteral("json or text"));
             line.MonitorJson = value == QLatin1String("json");
             return QString();
         }},
        FileName("--save-on-exit", true, &CommandLine::SaveOnExit),
        Listener("--tcp", false),
        Listener("--rtu-over-tcp", true),
        Switch("--gateway-exception", false, &CommandLine::GatewayException),
        {"--max-connections", true, false,
         [](CommandLine& line, const QString& value) {
             line.MaxConnections = Number(value, 1, 1024);
             return line.MaxConnections ? QString()
                                        : BadValue("--max-connections", value, QStringLiteral("a count from 1 to 1024"));
         }},
        FileName("--control", false, &CommandLine::Control),
        {"--send", true, false,
         [](CommandLine& line, const QString& value) {
             line.Send = value;
             return QString();
         }},
        {"--connect-timeout", true, false,
         [](CommandLine& line, const QString& value) {
             const std::optional<int> ms = Number(value, 0, 3600000);
             if (!ms)
                 return BadValue("--connect-timeout", value, QStringLiteral("milliseconds from 0 to 3600000"));
             line.ConnectTimeoutMs = *ms;
             return QString();
         }},
        {"--answer-timeout", true, false,
         [](CommandLine& line, const QString& value) {
             line.AnswerTimeoutMs = Number(value, 1, LongestAnswerTimeoutMs);
             return line.AnswerTimeoutMs
                        ? QString()
                        : BadValue("--answer-timeout", value,
                                   QStringLiteral("milliseconds from 1 to %1").arg(LongestAnswerTimeoutMs));
         }},
    };
    return options;
}

const Option* Find(const QString& name)
{
    const QString wanted = name == QLatin1String("-h") ? QStringLiteral("--help") : name;
    for (const Option& option : Options()) {
        if (wanted == QLatin1String(option.Name))
            return &option;
    }
    return nullptr;
}

// "Control commands (see the README): status, get, ..." from the control
// channel's table, its lines broken before they pass HelpWidth.
QString CommandsText()
{
    constexpr qsizetype HelpWidth = 80;
    QString text = QStringLiteral("Control commands (see the README):");
    qsizetype lineStart = 0;
    const QStringList names = TControlChannel::CommandNames();
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString word = names[i] + (i + 1 < names.size() ? QStringLiteral(",") : QString());
        if (text.size() - lineStart + 1 + word.size() > HelpWidth) {
            text += u'\n';
            lineStart = text.size();
        } else {
            text += u' ';
        }
        text += word;
    }
    return text;
}

}  // namespace

// Without a host 127.0.0.1, so that other interfaces are served only when
// asked for. A host name is refused: looking it up would be a wait on the
// network before the run starts.
std::optional<ListenAddress> ParseListenAddress(const QString& text, bool rtuOverTcp)
{
    QString host = QStringLiteral("127.0.0.1");
    QString port = text;
    QHostAddress address;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(QLatin1String("]:"));
        if (close < 0 || !address.setAddress(text.mid(1, close - 1)) ||
            address.protocol() != QAbstractSocket::IPv6Protocol || !address.scopeId().isEmpty())
            return std::nullopt;
        host = address.toString();
        port = text.mid(close + 2);
    } else if (const qsizetype colon = text.indexOf(u':'); colon >= 0) {
        if (!address.setAddress(text.left(colon)) || address.protocol() != QAbstractSocket::IPv4Protocol)
            return std::nullopt;
        host = address.toString();
        port = text.mid(colon + 1);
    }
    const std::optional<int> number = port.startsWith(u'+') ? std::nullopt : Number(port, 0, 65535);
    if (!number)
        return std::nullopt;
    return ListenAddress{rtuOverTcp, host, quint16(*number)};
}

QString ListenAddressForm()
{
    return QStringLiteral("[HOST:]PORT (HOST an IPv4 address or an IPv6 address in brackets, PORT 0 to 65535)");
}

ParsedCommandLine ParseCommandLine(const QStringList& arguments)
{
    ParsedCommandLine parsed;
    CommandLine& line = parsed.Options;
    QStringList given;         // option names, to refuse one given twice
    QStringList headlessOnly;  // those that need --headless
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const qsizetype equals = argument.startsWith(QLatin1String("--")) ? argument.indexOf(u'=') : -1;
        const QString name = equals < 0 ? argument : argument.left(equals);
        const Option* option = Find(name);
        if (!option) {
            parsed.Error = argument.startsWith(u'-')
                               ? QStringLiteral("unknown option %1").arg(QuotedText(name))
                               : QStringLiteral("unexpected argument %1").arg(QuotedText(argument));
            return parsed;
        }
        const QString canonical = QLatin1String(option->Name);
        // --bus-mode and --polled choose the same thing.
        const QString slot = canonical == QLatin1String("--polled") ? QStringLiteral("--bus-mode") : canonical;
        const bool repeatable = canonical == QLatin1String("--tcp") || canonical == QLatin1String("--rtu-over-tcp");
        if (given.contains(slot) && !repeatable) {
            parsed.Error = slot == canonical ? QStringLiteral("%1 is given twice").arg(canonical)
                                             : QStringLiteral("--bus-mode and --polled exclude each other");
            return parsed;
        }
        given << slot;
        QString value;
        if (option->TakesValue) {
            if (equals >= 0) {
                value = argument.mid(equals + 1);
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            } else {
                parsed.Error = QStringLiteral("%1 needs a value").arg(canonical);
                return parsed;
            }
        } else if (equals >= 0) {
            parsed.Error = QStringLiteral("%1 takes no value").arg(canonical);
            return parsed;
        }
        parsed.Error = option->Take(line, value);
        if (!parsed.Ok())
            return parsed;
        if (option->HeadlessOnly)
            headlessOnly << canonical;
    }
    if (line.Send) {
        // A client only: nothing of a run may come with it.
        for (const QString& name : given) {
            if (name != QLatin1String("--send") && name != QLatin1String("--control") &&
                name != QLatin1String("--connect-timeout") && name != QLatin1String("--answer-timeout")) {
                parsed.Error =
                    QStringLiteral("--send takes only --control, --connect-timeout and --answer-timeout, not %1").arg(name);
                return parsed;
            }
        }
        if (line.Control.isEmpty())
            parsed.Error = QStringLiteral("--send needs --control, the socket to send to");
        return parsed;
    }
    for (const char* clientOnly : {"--connect-timeout", "--answer-timeout"}) {
        if (given.contains(QLatin1String(clientOnly))) {
            parsed.Error = QStringLiteral("%1 is for --send").arg(QLatin1String(clientOnly));
            return parsed;
        }
    }
    if (!line.Headless && !headlessOnly.isEmpty())
        parsed.Error = QStringLiteral("%1 is for a run with --headless").arg(headlessOnly.constFirst());
    else if (given.contains(QStringLiteral("--monitor-format")) && !line.Monitor)
        parsed.Error = QStringLiteral("--monitor-format is for a run with --monitor");
    return parsed;
}

QString UsageText(const QString& program)
{
    return QStringLiteral(
               "Usage: %1 [--device FILE] [--control SOCKET] [--tcp [HOST:]PORT]...\n"
               "              [--rtu-over-tcp [HOST:]PORT]... [--max-connections N] [--gateway-exception]\n"
               "       %1 --headless [--device FILE] [--port PORT] [--baud RATE] [--parity P]\n"
               "              [--data-bits N] [--stop-bits N] [--address N] [--bus-mode | --polled]\n"
               "              [--monitor [--monitor-format text|json]] [--save-on-exit FILE]\n"
               "              [--tcp [HOST:]PORT]... [--rtu-over-tcp [HOST:]PORT]... [--max-connections N]\n"
               "              [--gateway-exception] [--control SOCKET]\n"
               "       %1 --control SOCKET --send JSON [--connect-timeout MS] [--answer-timeout MS]\n"
               "\n"
               "A Modbus RTU slave simulator. Without --headless it is the window; --device\n"
               "loads a device file (register lists and slave settings) into it at start.\n"
               "\n"
               "  --headless           serve the slave without a window until SIGINT, SIGTERM or SIGHUP\n"
               "  --device FILE        the device file to serve (see the README for its format)\n"
               "  --port PORT          a device path (/dev/ttyUSB0) or COMn, mapped through\n"
               "                       [Ports] of modbus_cfg.ini; default: PortNo of that file\n"
               "  --baud RATE          bit/s; default: Baud of modbus_cfg.ini (115200)\n"
               "  --parity P           none, even, odd, mark or space (default none)\n"
               "  --data-bits N        5 to 8 (default 8)\n"
               "  --stop-bits N        1 or 2 (default 1)\n"
               "  --address N          the device address, 1 to 247, over the device file's\n"
               "  --bus-mode           bus mode (3.5-character silences): the default, unless the\n"
               "                       device file says \"busMode\": false\n"
               "  --polled             polled reception (11 ms gap), over the device file's\n"
               "  --monitor            print every frame and reply on stdout, one line each\n"
               "  --monitor-format F   text (the default: time, RX or TX, bytes, words) or json\n"
               "                       (one JSON object a line; see the README)\n"
               "  --save-on-exit FILE  write the device, the master's writes included, at the end\n"
               "  --tcp [HOST:]PORT    serve Modbus TCP there too (HOST default 127.0.0.1, IPv6 in\n"
               "                       brackets: [::]:1502); may be given more than once\n"
               "  --rtu-over-tcp [HOST:]PORT\n"
               "                       serve RTU frames over TCP there too; may be given more than once;\n"
               "                       headless with either and no --port, the serial port is not\n"
               "                       opened; the window serves them beside its port\n"
               "  --max-connections N  connections each listener serves at once, 1 to 1024 (default 32)\n"
               "  --gateway-exception  Modbus TCP: answer a unit id no device answers with exception 0B\n"
               "  --control SOCKET     listen for control commands (one JSON object a line) on a\n"
               "                       Unix domain socket of mode 0600, removed at the end\n"
               "  --send JSON          send one command to the run listening on --control SOCKET,\n"
               "                       print its answer; exit 0 when ok, 1 when not, 2 when\n"
               "                       nothing listens, 3 when no answer comes in time\n"
               "  --connect-timeout MS with --send: wait up to MS for the socket to be listened on\n"
               "  --answer-timeout MS  with --send: wait up to MS for the answer (default 10000,\n"
               "                       and for a wait that much more than its timeoutMs)\n"
               "  -h, --help           print this and exit\n"
               "  --version            print the version and exit\n"
               "\n"
               "Exit status of a headless run: 0 after SIGINT, SIGTERM or SIGHUP, 1 when the port cannot\n"
               "be opened, a listener's address is in use or not allowed, the device file is refused,\n"
               "the save target cannot be written, the save fails or the control socket cannot be made,\n"
               "2 for a usage error.\n"
               "\n"
               "%2; e.g.\n"
               "  %1 --control /tmp/v.sock --send '{\"cmd\": \"get\", \"device\": 1, \"table\": \"holdingRegisters\", \"address\": 0}'\n")
        .arg(program, CommandsText());
}

int AnswerWaitMs(const CommandLine& line)
{
    if (line.AnswerTimeoutMs)
        return *line.AnswerTimeoutMs;
    // A wait answers once its timeoutMs has passed at the latest.
    const QJsonObject request = QJsonDocument::fromJson(line.Send.value_or(QString()).toUtf8()).object();
    const QJsonValue timeout = request.value(QLatin1String("timeoutMs"));
    if (request.value(QLatin1String("cmd")) == QLatin1String("wait") && timeout.isDouble() && timeout.toDouble() >= 0 &&
        timeout.toDouble() <= TControlChannel::MaxWaitMs)
        return DefaultAnswerTimeoutMs + int(timeout.toDouble());
    return DefaultAnswerTimeoutMs;
}

QString VersionText()
{
    return QStringLiteral("Varnel " VARNEL_VERSION);
}
