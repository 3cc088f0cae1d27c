#pragma once
// The program's command line. Without options it is the window;
// --device FILE loads a device file into the window at start. --headless
// serves the slave without a window (HeadlessSlave.h): on a port, from a
// device file, until SIGINT or SIGTERM. --control PATH opens the control
// channel in either; with --send it is a client of another run's instead.
//
// Options take their value as the next argument or after "=" (--port=COM3).
// Anything the parser does not know, a value that is not one, an option given
// twice (but --tcp and --rtu-over-tcp, which add a listener each time) or
// an option of the headless run without --headless is a usage error (the
// listeners' options are the window's too):
// the program says so on stderr and exits with 2, before any window or port
// is touched. The argument it names is shown as QuotedText shows it (control
// characters escaped, a long one cut), so the message stays one line.

#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// A TCP listener the headless run opens (--tcp, --rtu-over-tcp): the
// address as written back (an IPv4 address, or an IPv6 one without its
// brackets) and the port, 0 for one the system picks.
struct ListenAddress {
    bool RtuOverTcp = false;
    QString Host;
    quint16 Port = 0;

    bool operator==(const ListenAddress& other) const
    {
        return RtuOverTcp == other.RtuOverTcp && Host == other.Host && Port == other.Port;
    }
};

// [HOST:]PORT: HOST an IPv4 address, or an IPv6 address in brackets
// ("[::1]:1502"); without one 127.0.0.1. None when the text is no such
// address (a host name included).
std::optional<ListenAddress> ParseListenAddress(const QString& text, bool rtuOverTcp);
// What ParseListenAddress takes, for messages.
QString ListenAddressForm();

struct CommandLine {
    bool Help = false;
    bool Version = false;
    bool Headless = false;
    QString DeviceFile;  // --device: the device to serve or show
    // The headless run only.
    QString Port;                                           // --port: a device path or COMn; empty: the settings file's
    std::optional<int> BaudRate;                            // --baud: bit/s; else the settings file's
    QSerialPort::Parity Parity = QSerialPort::NoParity;     // --parity none|even|odd|mark|space
    QSerialPort::DataBits DataBits = QSerialPort::Data8;    // --data-bits 5..8
    QSerialPort::StopBits StopBits = QSerialPort::OneStop;  // --stop-bits 1|2
    std::optional<int> DeviceAddress;                       // --address 1..247: over the device file's
    std::optional<bool> BusMode;                            // --bus-mode / --polled: over the device file's
    bool Monitor = false;                                   // --monitor: every frame and reply on stdout
    bool MonitorJson = false;  // --monitor-format json|text: JSON lines, or words (the default)
    QString SaveOnExit;        // --save-on-exit: the device written there at the end
    // --tcp, --rtu-over-tcp [HOST:]PORT, each as often as wanted, in the
    // order given; HOST defaults to 127.0.0.1, an IPv6 address in brackets.
    // With listeners and no --port the serial port is not opened.
    std::vector<ListenAddress> Listeners;
    bool GatewayException = false;      // --gateway-exception: Modbus TCP's unit ids of no device get exception 0B
    std::optional<int> MaxConnections;  // --max-connections 1..1024: of each listener at once, else 32
    // The control channel (slave/ControlChannel.h), the window's and the
    // headless run's alike.
    QString Control;  // --control: the socket to listen on, or to send to
    // A client of another run's control channel: one line sent, its answer
    // printed. Only with --control (and --connect-timeout, --answer-timeout).
    std::optional<QString> Send;         // --send: the JSON line
    int ConnectTimeoutMs = 0;            // --connect-timeout: how long to wait for a listener
    std::optional<int> AnswerTimeoutMs;  // --answer-timeout: how long to wait for the answer
};

// --send's wait for the answer, from the moment a program is found listening:
// --answer-timeout, else DefaultAnswerTimeoutMs, and for a "wait" request
// that much more than its timeoutMs (a wait without one lasts until the
// master acts, so it needs --answer-timeout to wait longer).
constexpr int DefaultAnswerTimeoutMs = 10000;
int AnswerWaitMs(const CommandLine& line);

struct ParsedCommandLine {
    CommandLine Options;
    QString Error;  // a usage error, in words; empty when the line was understood

    bool Ok() const { return Error.isEmpty(); }
};

// The arguments after the program's name.
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

// What --help prints.
QString UsageText(const QString& program);
// The options --help names, each by its own name ("-h", "--help", "--port").
QStringList HelpOptions();
// The man page varnel.1, in troff, from the same table of options as --help.
QString ManPage();
// What --version prints: "Varnel 1.1".
QString VersionText();

// Exit codes of the headless run and of a usage error.
constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;  // the port, the device file, the save at the end
constexpr int ExitUsage = 2;
// --send: the answer said "ok": true (ExitOk), or not (ExitFailure), or no
// program listens on the socket, or one listens but its answer did not come
// within the answer's wait (stopped, hung, its backlog full).
constexpr int ExitNotListening = 2;
constexpr int ExitNoAnswer = 3;
