/*
 * Turns the program's arguments into a CommandLine, or into one error text, and writes the help
 * and the man page. ParseCommandLine looks each argument up in the table from Options, lets that
 * entry's Take check and store the value, and afterwards checks the rules between options. The
 * help side works from a second table, OptionHelps, which UsageText, HelpOptions and ManPage
 * share. Parsing never reads that table, so an option added to one has to be added to the other as
 * well. AnswerWaitMs then works out how long a --send client waits.
 */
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

// One entry of the option table. The parser handles everything common to options (lookup, repeats,
// whether a value is there), so Take deals only with the value itself.
struct Option {
    // The full spelling with its dashes, which is also how errors name the option. The lambdas
    // below keep the bare pointer, so it has to be a string literal or live as long.
    const char* Name;
    // When false, the parser refuses "--name=value" and calls Take with an empty string.
    bool TakesValue;
    // Noted while parsing but judged only at the end, so --headless may stand after the options
    // that need it.
    bool HeadlessOnly;
    // Stores the value (or the flag); returns the error, empty when taken.
    std::function<QString(CommandLine&, const QString& value)> Take;
};

// All three texts go into one arg call, which fills the places in a single pass. With chained
// calls, a "%3" typed by the user would be taken for a place to fill.
QString BadValue(const char* option, const QString& value, const QString& expected)
{
    return QStringLiteral("%1: %2 is not %3").arg(QLatin1String(option), QuotedText(value), expected);
}

// A number from low to high, read as every number the user types is
// (NumericText.h: 17, 0x11, $11).
std::optional<int> Number(const QString& text, int low, int high)
{
    int32_t number = 0;
    // The order matters: number is compared with the limits only once the conversion has
    // succeeded. Both limits are allowed values.
    if (!TryStrToInt(text, number) || number < low || number > high)
        return std::nullopt;
    return int(number);
}

// An option without a value that turns the member on.
Option Switch(const char* name, bool headlessOnly, bool CommandLine::*member)
{
    // The value is ignored, since the parser has already refused one given to a switch.
    return {name, false, headlessOnly, [member](CommandLine& line, const QString&) {
                line.*member = true;
                return QString();
            }};
}

// An option whose value is a file name, any but the empty one.
Option FileName(const char* name, bool headlessOnly, QString CommandLine::*member)
{
    return {name, true, headlessOnly, [name, member](CommandLine& line, const QString& value) {
                // Reached by "--device=" as well as by an empty argument after the option. Because
                // of this check, an empty member can later be read as "not given", as
                // ParseCommandLine does with Control.
                if (value.isEmpty())
                    return QStringLiteral("%1: the file name is empty").arg(QLatin1String(name));
                line.*member = value;
                return QString();
            }};
}

// The parities by name; the first letter stands for the name too.
struct ParityName {
    // In lower case, to match the lowered input. The first letters n, e, o, m and s all differ;
    // were two names to share one, the earlier would take the letter.
    const char* Name;
    QSerialPort::Parity Parity;
};
const ParityName Parities[] = {
    {"none", QSerialPort::NoParity},   {"even", QSerialPort::EvenParity},   {"odd", QSerialPort::OddParity},
    {"mark", QSerialPort::MarkParity}, {"space", QSerialPort::SpaceParity},
};

// Both listener options append to the same list, so Listeners keeps the order of the command line
// across the two kinds. The flag tells them apart in each entry.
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

// The vector is built on the first call and never changes afterwards, so the pointers that Find
// hands out stay valid for the rest of the run.
const std::vector<Option>& Options()
{
    static const std::vector<Option> options = {
        Switch("--help", false, &CommandLine::Help),
        Switch("--version", false, &CommandLine::Version),
        Switch("--headless", false, &CommandLine::Headless),
        FileName("--device", false, &CommandLine::DeviceFile),
        {"--port", true, true,
         [](CommandLine& line, const QString& value) {
             // Trimming is for this test only, so a port of nothing but blanks is refused; any
             // other is stored as typed.
             if (value.trimmed().isEmpty())
                 return QStringLiteral("--port: the port is empty");
             line.Port = value;
             return QString();
         }},
        {"--baud", true, true,
         [](CommandLine& line, const QString& value) {
             line.BaudRate = Number(value, 1, 100000000);
             // Tests whether Number gave a result, not what the number is. The same pattern serves
             // --address, --max-connections and --answer-timeout.
             return line.BaudRate ? QString() : BadValue("--baud", value, QStringLiteral("a bit rate such as 19200"));
         }},
        {"--parity", true, true,
         [](CommandLine& line, const QString& value) {
             // Case does not matter: "Even", "EVEN" and "E" all give even parity. Only the whole
             // name or its one letter counts, so "ev" is refused.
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
             // The cast holds because QSerialPort numbers these values by their bit counts, 5 to
             // 8, and Number has let nothing else through.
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
             // Writes the same member as --polled with the opposite value; the parser refuses the
             // two together, so their order never decides.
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
             // Compared exactly, so unlike a parity name "JSON" in capitals is refused.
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
             // Taken as it is, even when empty or no JSON; nothing here checks the command. That
             // Send is set at all is what makes the run a client.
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
             // The upper limit is the longest wait the control channel allows plus the default
             // answer time, so even for the longest wait a user can ask for as much time as
             // AnswerWaitMs would give.
             line.AnswerTimeoutMs = Number(value, 1, LongestAnswerTimeoutMs);
             return line.AnswerTimeoutMs
                        ? QString()
                        : BadValue("--answer-timeout", value,
                                   QStringLiteral("milliseconds from 1 to %1").arg(LongestAnswerTimeoutMs));
         }},
    };
    return options;
}

// Names must match in full, with no abbreviations. "-h" finds the entry of --help and is therefore
// treated as --help from then on, so "-h --help" counts as given twice. Returns null for an
// unknown name.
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
        // The 1 is the space before the word, and the word already carries its comma. With 73
        // characters on the line, "status," would make 73 + 1 + 7 = 81 and moves to the next line;
        // with 72 it makes 80 and stays.
        if (text.size() - lineStart + 1 + word.size() > HelpWidth) {
            text += u'\n';
            // Taken after the line break was added, so the break does not count towards the new
            // line's width.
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
    // Three forms are told apart: a leading bracket means IPv6, otherwise a first colon ends an
    // IPv4 host, and text without a colon is a port alone. An IPv6 address without brackets fails,
    // as the part before its first colon is no IPv4 address.
    QString host = QStringLiteral("127.0.0.1");
    QString port = text;
    QHostAddress address;
    if (text.startsWith(u'[')) {
        // For "[::1]:1502" the "]:" is found at 4, the host is the 3 characters from 1, "::1", and
        // the port starts at 6.
        const qsizetype close = text.indexOf(QLatin1String("]:"));
        // The protocol check turns away an IPv4 address in brackets, and an address with a scope
        // such as "%eth0" is refused too. A missing "]:" must be caught first, since the host's
        // length is computed from its position.
        if (close < 0 || !address.setAddress(text.mid(1, close - 1)) ||
            address.protocol() != QAbstractSocket::IPv6Protocol || !address.scopeId().isEmpty())
            return std::nullopt;
        // The host is stored as QHostAddress writes it, not as typed, so different spellings of
        // one address come out the same.
        host = address.toString();
        port = text.mid(close + 2);
    } else if (const qsizetype colon = text.indexOf(u':'); colon >= 0) {
        if (!address.setAddress(text.left(colon)) || address.protocol() != QAbstractSocket::IPv4Protocol)
            return std::nullopt;
        host = address.toString();
        port = text.mid(colon + 1);
    }
    // A port with a leading plus sign is refused before Number sees it. Hexadecimal forms pass
    // like any other number, and 0 is allowed. The range makes the cast to quint16 below lossless.
    const std::optional<int> number = port.startsWith(u'+') ? std::nullopt : Number(port, 0, 65535);
    if (!number)
        return std::nullopt;
    return ListenAddress{rtuOverTcp, host, quint16(*number)};
}

// The wording that a refused listener address is answered with; it has to keep in step with what
// ParseListenAddress accepts.
QString ListenAddressForm()
{
    return QStringLiteral("[HOST:]PORT (HOST an IPv4 address or an IPv6 address in brackets, PORT 0 to 65535)");
}

// Expects the arguments without the program's name, which would be refused as an unexpected
// argument. Parsing stops at the first error, and the options read up to there stay in the result,
// so a caller has to check Ok before using them.
ParsedCommandLine ParseCommandLine(const QStringList& arguments)
{
    ParsedCommandLine parsed;
    // A reference, so that what each Take stores lands in the result.
    CommandLine& line = parsed.Options;
    QStringList given;         // option names, to refuse one given twice
    QStringList headlessOnly;  // those that need --headless
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Only arguments with two dashes are split, and at the first "=", so a value may itself
        // contain one. "-h=x" is looked up whole and is unknown.
        const qsizetype equals = argument.startsWith(QLatin1String("--")) ? argument.indexOf(u'=') : -1;
        const QString name = equals < 0 ? argument : argument.left(equals);
        const Option* option = Find(name);
        if (!option) {
            // The error for an unknown option quotes just its name, without a value attached by
            // "=".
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
                // Moves the loop past the value. The next argument is taken whatever it looks
                // like: "--device --headless" names a file called "--headless".
                value = arguments[++i];
            } else {
                parsed.Error = QStringLiteral("%1 needs a value").arg(canonical);
                return parsed;
            }
        } else if (equals >= 0) {
            // A switch with a value is an error rather than ignored, so "--headless=false" cannot
            // turn the mode on.
            parsed.Error = QStringLiteral("%1 takes no value").arg(canonical);
            return parsed;
        }
        // An empty result means the value was taken; anything else ends the parsing as its error.
        parsed.Error = option->Take(line, value);
        if (!parsed.Ok())
            return parsed;
        // Uses the option's own name, not the shared slot, so the message at the end can name
        // --polled.
        if (option->HeadlessOnly)
            headlessOnly << canonical;
    }
    // Client mode returns from inside this block, before the rules for a run are looked at. A
    // --headless beside --send is thus reported as not belonging with --send.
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
        // Control can only be empty here when the option was not given, as FileName refuses an
        // empty value.
        if (line.Control.isEmpty())
            parsed.Error = QStringLiteral("--send needs --control, the socket to send to");
        return parsed;
    }
    // Reached only without --send, where no answer is waited for. The check goes by the names
    // given, so even a value equal to the default is refused.
    for (const char* clientOnly : {"--connect-timeout", "--answer-timeout"}) {
        if (given.contains(QLatin1String(clientOnly))) {
            parsed.Error = QStringLiteral("%1 is for --send").arg(QLatin1String(clientOnly));
            return parsed;
        }
    }
    // Of several options that need --headless, the message names the first on the command line.
    // The --monitor-format rule comes second, so without --headless the missing mode is reported
    // first.
    if (!line.Headless && !headlessOnly.isEmpty())
        parsed.Error = QStringLiteral("%1 is for a run with --headless").arg(headlessOnly.constFirst());
    else if (given.contains(QStringLiteral("--monitor-format")) && !line.Monitor)
        parsed.Error = QStringLiteral("--monitor-format is for a run with --monitor");
    return parsed;
}

namespace {

// The options as --help and the man page tell them: the option with its
// value, and what it does, in lines of the help's width.
struct OptionHelp {
    // The form is relied on: spellings are separated by ", " and a value follows after a space.
    // HelpOptions splits on exactly these, and TroffNames tells options from values by the leading
    // dash.
    const char* Names;
    // Line breaks are placed by hand for --help, which indents each line to MeaningColumn; the man
    // page turns them into spaces and lets troff fill the lines.
    const char* Meaning;
};

// Both outputs list the options in this order.
const OptionHelp OptionHelps[] = {
    {"--headless", "serve the slave without a window until SIGINT, SIGTERM or SIGHUP"},
    {"--device FILE", "the device file to serve (see the README for its format)"},
    {"--port PORT", "a device path (/dev/ttyUSB0) or COMn, mapped through\n"
                    "[Ports] of modbus_cfg.ini; default: PortNo of that file"},
    {"--baud RATE", "bit/s; default: Baud of modbus_cfg.ini (115200)"},
    {"--parity P", "none, even, odd, mark or space (default none)"},
    {"--data-bits N", "5 to 8 (default 8)"},
    {"--stop-bits N", "1 or 2 (default 1)"},
    {"--address N", "the device address, 1 to 247, over the device file's"},
    {"--bus-mode", "bus mode (3.5-character silences): the default, unless the\n"
                   "device file says \"busMode\": false"},
    {"--polled", "polled reception (11 ms gap), over the device file's"},
    {"--monitor", "print every frame and reply on stdout, one line each"},
    {"--monitor-format F", "text (the default: time, RX or TX, bytes, words) or json\n"
                           "(one JSON object a line; see the README)"},
    {"--save-on-exit FILE", "write the device, the master's writes included, at the end"},
    {"--tcp [HOST:]PORT", "serve Modbus TCP there too (HOST default 127.0.0.1, IPv6 in\n"
                          "brackets: [::]:1502); may be given more than once"},
    {"--rtu-over-tcp [HOST:]PORT", "serve RTU frames over TCP there too; may be given more than once;\n"
                                   "headless with either and no --port, the serial port is not\n"
                                   "opened; the window serves them beside its port"},
    {"--max-connections N", "connections each listener serves at once, 1 to 1024 (default 32)"},
    {"--gateway-exception", "Modbus TCP: answer a unit id no device answers with exception 0B"},
    {"--control SOCKET", "listen for control commands (one JSON object a line) on a\n"
                         "Unix domain socket of mode 0600, removed at the end"},
    {"--send JSON", "send one command to the run listening on --control SOCKET,\n"
                    "print its answer; exit 0 when ok, 1 when not, 2 when\n"
                    "nothing listens, 3 when no answer comes in time"},
    {"--connect-timeout MS", "with --send: wait up to MS for the socket to be listened on"},
    {"--answer-timeout MS", "with --send: wait up to MS for the answer (default 10000,\n"
                            "and for a wait that much more than its timeoutMs)"},
    {"-h, --help", "print this and exit"},
    {"--version", "print the version and exit"},
};

// The forms of the command line, each after the program's name.
const char* const Synopsis[] = {
    "[--device FILE] [--control SOCKET] [--tcp [HOST:]PORT]...\n"
    "[--rtu-over-tcp [HOST:]PORT]... [--max-connections N] [--gateway-exception]",
    "--headless [--device FILE] [--port PORT] [--baud RATE] [--parity P]\n"
    "[--data-bits N] [--stop-bits N] [--address N] [--bus-mode | --polled]\n"
    "[--monitor [--monitor-format text|json]] [--save-on-exit FILE]\n"
    "[--tcp [HOST:]PORT]... [--rtu-over-tcp [HOST:]PORT]... [--max-connections N]\n"
    "[--gateway-exception] [--control SOCKET]",
    "--control SOCKET --send JSON [--connect-timeout MS] [--answer-timeout MS]",
};

// Used by --help alone; the man page has its own, longer description, so a change in what the
// program does may have to be written in both.
const char* const Description = "A Modbus RTU slave simulator. Without --headless it is the window; --device\n"
                                "loads a device file (register lists and slave settings) into it at start.";

// Also for --help alone: ManPage spells out its exit statuses separately, including those of
// --send.
const char* const ExitStatus =
    "Exit status of a headless run: 0 after SIGINT, SIGTERM or SIGHUP, 1 when the port cannot\n"
    "be opened, a listener's address is in use or not allowed, the device file is refused,\n"
    "the save target cannot be written, the save fails or the control socket cannot be made,\n"
    "2 for a usage error.";

// Shared by the help and the man page. It leaves out the program's name, which each of them puts
// in front.
const char* const SendExample =
    "--control /tmp/v.sock --send '{\"cmd\": \"get\", \"device\": 1, \"table\": \"holdingRegisters\", \"address\": 0}'";

// The column where an option's meaning begins in --help.
constexpr int MeaningColumn = 23;

// A text for troff: backslashes doubled, every hyphen a minus sign (as
// options are typed), a line that would begin with a request protected.
QString Troff(const QString& text)
{
    QString escaped = text;
    // Backslashes have to go first; in the other order the ones added before hyphens would be
    // escaped again. "a\b-c" becomes "a\eb\-c".
    escaped.replace(u'\\', QStringLiteral("\\e")).replace(u'-', QStringLiteral("\\-"));
    QStringList lines = escaped.split(u'\n');
    for (QString& line : lines) {
        // Troff takes a period or an apostrophe at the start of a line for a request. The "\&"
        // prints nothing but moves the character off the first place.
        if (line.startsWith(u'.') || line.startsWith(u'\''))
            line.prepend(QStringLiteral("\\&"));
    }
    return lines.join(u'\n');
}

// An option's names and values in troff: the options bold, their values
// italic ("--tcp [HOST:]PORT").
QString TroffNames(const QString& names)
{
    QStringList words;
    // Splits at spaces, so "-h, --help" gives two bold words, the comma staying with the first.
    // Each word ends with a return to roman, so no font runs on into the next.
    for (const QString& word : names.split(u' ')) {
        if (word.startsWith(u'-'))
            words << QStringLiteral("\\fB%1\\fR").arg(Troff(word));
        else
            words << QStringLiteral("\\fI%1\\fR").arg(Troff(word));
    }
    return words.join(u' ');
}

}  // namespace

// Puts together the synopsis, description, options, exit status and control commands, in that
// order. The program's name is passed in and appears in each form and in the example.
QString UsageText(const QString& program)
{
    QString text;
    for (size_t form = 0; form < std::size(Synopsis); ++form) {
        // The 7 blanks are as wide as "Usage: ", so the program's name stands in the same column
        // in every form. Continued lines get 14, which is 7 more for a six-letter name and a
        // space.
        const QString prefix = form == 0 ? QStringLiteral("Usage: %1 ").arg(program) : QString(7, u' ') + program + u' ';
        const QStringList lines = QString::fromLatin1(Synopsis[form]).split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i)
            text += (i == 0 ? prefix : QString(14, u' ')) + lines[i] + u'\n';
    }
    text += u'\n' + QString::fromLatin1(Description) + QStringLiteral("\n\n");
    for (const OptionHelp& option : OptionHelps) {
        const QString names = QString::fromLatin1(option.Names);
        const QStringList meaning = QString::fromLatin1(option.Meaning).split(u'\n');
        QString head = QStringLiteral("  ") + names;
        // A head of up to 22 characters shares its line with the meaning. "  --connect-timeout MS"
        // is exactly 22 and stays; "  --rtu-over-tcp [HOST:]PORT" has 28 and gets a line of its
        // own, the meaning starting below it.
        if (head.size() > MeaningColumn - 1) {
            text += head + u'\n';
            head.clear();
        }
        for (const QString& line : meaning) {
            text += head.leftJustified(MeaningColumn - 1) + u' ' + line + u'\n';
            // Once the head is printed it is emptied, so the remaining lines are padded with
            // blanks alone up to the same column.
            head.clear();
        }
    }
    text += u'\n' + QString::fromLatin1(ExitStatus) + QStringLiteral("\n\n");
    text += CommandsText() + QStringLiteral("; e.g.\n  ") + program + u' ' + QString::fromLatin1(SendExample) + u'\n';
    return text;
}

// Gives every spelling the help describes, without values: "-h, --help" yields both "-h" and
// "--help", and "--port PORT" yields "--port".
QStringList HelpOptions()
{
    QStringList options;
    for (const OptionHelp& option : OptionHelps) {
        for (const QString& name : QString::fromLatin1(option.Names).split(QStringLiteral(", ")))
            options << name.section(u' ', 0, 0);
    }
    return options;
}

// Fixed troff text is written out already escaped, while text from the shared tables goes through
// Troff or TroffNames. Passing the fixed parts through Troff would escape their markup and print
// it as text. The program's name is always "varnel" here.
QString ManPage()
{
    QString page = QStringLiteral(".\\\" Made by varnel_man from the table of options of --help (app/CommandLine.cpp);\n"
                                  ".\\\" a test checks that this copy is what it makes.\n"
                                  ".TH VARNEL 1 \"\" \"Varnel\" \"User Commands\"\n"
                                  ".SH NAME\n"
                                  "varnel \\- a Modbus RTU slave simulator\n"
                                  ".SH SYNOPSIS\n");
    // As --help lays them out, lines kept.
    page += QStringLiteral(".nf\n");
    // Fill mode is off from the .nf above until the .fi below, so the line breaks of Synopsis are
    // kept. The 7 blanks match the width of "varnel ".
    for (const char* form : Synopsis) {
        const QStringList lines = QString::fromLatin1(form).split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i)
            page += (i == 0 ? QStringLiteral("\\fBvarnel\\fR ") : QStringLiteral("       ")) + Troff(lines[i]) + u'\n';
    }
    page += QStringLiteral(".fi\n");
    page += QStringLiteral(".SH DESCRIPTION\n"
                           "Varnel makes a PC act as a Modbus RTU slave on a serial port, with the\n"
                           "coils, discrete inputs, holding registers and input registers of one or\n"
                           "more simulated devices: a master's reads are answered from the tables,\n"
                           "its writes change them. Without \\fB\\-\\-headless\\fR it is the window;\n"
                           "\\fB\\-\\-device\\fR loads a device file (register lists and slave settings)\n"
                           "into it at start. A headless run serves the devices of a device file\n"
                           "without a display, prints one line on standard error once the port is\n"
                           "open (\\(lqlistening on /dev/ttyUSB0, 19200 8E1, device 17, bus mode\\(rq),\n"
                           "and may also serve Modbus TCP and RTU over TCP. The README holds the\n"
                           "whole of it: the window, device files, fault injection, the control\n"
                           "channel's commands.\n"
                           ".SH OPTIONS\n"
                           "Options take their value as the next argument or after \\(lq=\\(rq\n"
                           "(\\fB\\-\\-port=/dev/ttyS0\\fR). All but \\fB\\-\\-device\\fR, \\fB\\-\\-control\\fR,\n"
                           "the listeners' options, \\fB\\-\\-help\\fR and \\fB\\-\\-version\\fR need\n"
                           "\\fB\\-\\-headless\\fR.\n");
    for (const OptionHelp& option : OptionHelps) {
        // A copy that can be changed, since replace below works in place.
        QString meaning = QString::fromLatin1(option.Meaning);
        page += QStringLiteral(".TP\n") + TroffNames(QString::fromLatin1(option.Names)) + u'\n' +
                Troff(meaning.replace(u'\n', u' ')) + u'\n';
    }
    // The list is joined into one line before it is escaped, so no command name can end up at the
    // start of a troff line. The pointer to the README is dropped, and the full stop is added by
    // the text that follows.
    page += QStringLiteral(".SH CONTROL CHANNEL\n") +
            Troff(CommandsText().replace(u'\n', u' ').replace(QStringLiteral(" (see the README)"), QString())) +
            QStringLiteral(".\n"
                           "Each is one JSON object a line, such as\n"
                           "{\"cmd\": \"status\"}; the answer is one line, with \"ok\": true or false.\n"
                           ".SH EXIT STATUS\n"
                           ".TP\n.B 0\n"
                           "after SIGINT, SIGTERM or SIGHUP (the port closed, \\fB\\-\\-save\\-on\\-exit\\fR written);\n"
                           "with \\fB\\-\\-send\\fR: the answer said \"ok\": true.\n"
                           ".TP\n.B 1\n"
                           "the port cannot be opened or is lost, a listener's address is in use or not\n"
                           "allowed, the device file is refused, \\fB\\-\\-address\\fR comes with a file of\n"
                           "several devices, the save target cannot be written, the control socket\n"
                           "cannot be made, the save fails, or the window finds no display; with\n"
                           "\\fB\\-\\-send\\fR: the answer said \"ok\": false.\n"
                           ".TP\n.B 2\n"
                           "a command line it does not understand; with \\fB\\-\\-send\\fR: nothing listens\n"
                           "on the socket.\n"
                           ".TP\n.B 3\n"
                           "with \\fB\\-\\-send\\fR: a program listens on the socket, but its answer does not\n"
                           "come in time.\n"
                           ".SH SIGNALS\n"
                           "SIGINT, SIGTERM and SIGHUP end a headless run the same way: the port\n"
                           "closed, its lock file removed, \\fB\\-\\-save\\-on\\-exit\\fR written, exit status\n"
                           "0; the window takes them as its operator closing it. SIGPIPE is ignored\n"
                           "(a closed output is a failed write). SIGQUIT keeps its default: the run\n"
                           "ends where it stands, nothing is saved, and the port's lock file stays,\n"
                           "as after SIGKILL; the next run on the port removes it.\n"
                           ".SH FILES\n"
                           ".TP\n.I ~/.config/Varnel/modbus_cfg.ini\n"
                           "the settings: the window's port, bit rate and lists; a headless run reads\n"
                           "the port, the bit rate and FrameGapMs from it and writes nothing to it.\n"
                           ".TP\n.I /run/lock/LCK..ttyUSB0\n"
                           "the lock file of the serial port in use (or in /var/lock), removed at the end.\n"
                           ".TP\n.I SOCKET\n"
                           "the control channel of \\fB\\-\\-control\\fR, mode 0600, removed at the end.\n"
                           ".SH EXAMPLES\n"
                           "Serve the devices of a device file on a serial port, stop with Ctrl+C and\n"
                           "keep the master's writes:\n"
                           ".PP\n.nf\n.RS\n"
                           "varnel \\-\\-headless \\-\\-device device.json \\-\\-port /dev/ttyUSB0 \\-\\-baud 19200 \\e\n"
                           "  \\-\\-parity even \\-\\-save\\-on\\-exit saved.json\n"
                           ".RE\n.fi\n.PP\n"
                           "Ask a run with a control channel for a register:\n"
                           ".PP\n.nf\n.RS\n") +
            QStringLiteral("varnel ") + Troff(QString::fromLatin1(SendExample)) +
            QStringLiteral("\n.RE\n.fi\n"
                           ".PP\n"
                           "Without a display, run the window under a virtual one, or serve headless:\n"
                           ".PP\n.nf\n.RS\n"
                           "xvfb\\-run \\-a varnel\n"
                           ".RE\n.fi\n"
                           ".SH SEE ALSO\n"
                           ".BR mbpoll (1),\n"
                           ".BR socat (1),\n"
                           ".BR xvfb\\-run (1)\n");
    return page;
}

// The time a --send client allows for its answer. A "wait" command may rightly stay silent for its
// whole timeoutMs, so that is added to the default; with the 10000 ms named in the help, a wait of
// 5000 gives 15000.
int AnswerWaitMs(const CommandLine& line)
{
    // An --answer-timeout from the user settles it, whatever the command says.
    if (line.AnswerTimeoutMs)
        return *line.AnswerTimeoutMs;
    // A wait answers once its timeoutMs has passed at the latest.
    const QJsonObject request = QJsonDocument::fromJson(line.Send.value_or(QString()).toUtf8()).object();
    const QJsonValue timeout = request.value(QLatin1String("timeoutMs"));
    // Text that is no JSON object gives an empty request and so the default below, as does a wait
    // whose timeoutMs is missing, negative or above MaxWaitMs. The limits also keep the cast to
    // int in range; a fraction is cut off.
    if (request.value(QLatin1String("cmd")) == QLatin1String("wait") && timeout.isDouble() && timeout.toDouble() >= 0 &&
        timeout.toDouble() <= TControlChannel::MaxWaitMs)
        return DefaultAnswerTimeoutMs + int(timeout.toDouble());
    return DefaultAnswerTimeoutMs;
}

QString VersionText()
{
    // VARNEL_VERSION has to be a macro holding a string literal, as the two are joined at compile
    // time.
    return QStringLiteral("Varnel " VARNEL_VERSION);
}
