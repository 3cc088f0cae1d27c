// The command line: what each option sets, and every kind of usage error
// with its words.
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Turns UTF-8 literals into the list that ParseCommandLine takes. Each literal stays one element,
// so "a b.json" is one argument with its blank, just as a shell hands over a quoted word. The
// lists hold options and values only, with no program name in front.
QStringList Args(std::initializer_list<const char*> arguments)
{
    QStringList list;
    for (const char* argument : arguments)
        list << QString::fromUtf8(argument);
    return list;
}

// Table-driven: each row pairs an argument list with a check of the fields that row is about, and
// one loop parses them all. A row says nothing about fields it leaves out; the first row is the
// one that pins the defaults.
TEST(CommandLine, WhatEachOptionSets)
{
    struct Case {
        const char* Name;
        QStringList Arguments;
        // A std::function because every lambda has a type of its own, and the rows of one array
        // need a common one. The EXPECT macros inside are non-fatal, so one row can report several
        // wrong fields.
        std::function<void(const CommandLine&)> Check;
    };
    const Case cases[] = {
        {"nothing: the window as always",
         {},
         [](const CommandLine& c) {
             EXPECT_FALSE(c.Headless || c.Help || c.Version || c.Monitor || c.MonitorJson);
             EXPECT_TRUE(c.DeviceFile.isEmpty() && c.Port.isEmpty() && c.SaveOnExit.isEmpty());
             // With no arguments these three must test as false, while the serial format below has
             // real defaults: no parity, 8 data bits, 1 stop bit.
             EXPECT_FALSE(c.BaudRate || c.DeviceAddress || c.BusMode);
             EXPECT_EQ(c.Parity, QSerialPort::NoParity);
             EXPECT_EQ(c.DataBits, QSerialPort::Data8);
             EXPECT_EQ(c.StopBits, QSerialPort::OneStop);
         }},
        {"a device file for the window", Args({"--device", "a b.json"}),
         [](const CommandLine& c) {
             // A device file is accepted without --headless, and giving one must not switch to a
             // headless run.
             EXPECT_FALSE(c.Headless);
             EXPECT_EQ(c.DeviceFile, QStringLiteral("a b.json"));
         }},
        {"every headless option, values after a blank",
         Args({"--headless", "--device", "d.json", "--port", "/dev/ttyUSB0", "--baud", "19200", "--parity", "even",
               "--data-bits", "7", "--stop-bits", "2", "--address", "17", "--bus-mode", "--monitor", "--save-on-exit",
               "out.json"}),
         [](const CommandLine& c) {
             EXPECT_TRUE(c.Headless && c.Monitor);
             EXPECT_EQ(c.DeviceFile, QStringLiteral("d.json"));
             EXPECT_EQ(c.Port, QStringLiteral("/dev/ttyUSB0"));
             EXPECT_EQ(c.BaudRate, 19200);
             EXPECT_EQ(c.Parity, QSerialPort::EvenParity);
             EXPECT_EQ(c.DataBits, QSerialPort::Data7);
             EXPECT_EQ(c.StopBits, QSerialPort::TwoStop);
             EXPECT_EQ(c.DeviceAddress, 17);
             // --bus-mode must give true here and --polled must give false in the next row, so the
             // two options set one field in opposite ways.
             EXPECT_EQ(c.BusMode, true);
             EXPECT_EQ(c.SaveOnExit, QStringLiteral("out.json"));
         }},
        {"values after =", Args({"--headless", "--port=COM3", "--baud=9600", "--parity=O", "--address=1", "--polled"}),
         [](const CommandLine& c) {
             // Here option and value share one argument, split at the equals sign. The results
             // must match the form with a separate value: "--baud=9600" gives 9600 just as
             // "--baud", "9600" would.
             EXPECT_EQ(c.Port, QStringLiteral("COM3"));
             EXPECT_EQ(c.BaudRate, 9600);
             EXPECT_EQ(c.Parity, QSerialPort::OddParity);
             EXPECT_EQ(c.DeviceAddress, 1);
             EXPECT_EQ(c.BusMode, false);
         }},
        {"the JSON monitor", Args({"--headless", "--monitor", "--monitor-format", "json"}),
         [](const CommandLine& c) { EXPECT_TRUE(c.Monitor && c.MonitorJson); }},
        {"the text monitor named", Args({"--headless", "--monitor-format=text", "--monitor"}),
         [](const CommandLine& c) { EXPECT_TRUE(c.Monitor && !c.MonitorJson); }},
        {"a value that starts with a dash is a value", Args({"--headless", "--device", "-odd-name.json"}),
         [](const CommandLine& c) { EXPECT_EQ(c.DeviceFile, QStringLiteral("-odd-name.json")); }},
        {"parity letters in either case", Args({"--headless", "--parity", "S"}),
         [](const CommandLine& c) { EXPECT_EQ(c.Parity, QSerialPort::SpaceParity); }},
        {"the edges: 5 data bits, address 247", Args({"--headless", "--data-bits", "5", "--address", "247"}),
         [](const CommandLine& c) {
             // The lowest accepted data bits and the highest accepted address. The values just
             // beyond them, 4 and 248, are refused in the usage error test, so a change to either
             // limit has to touch both tables.
             EXPECT_EQ(c.DataBits, QSerialPort::Data5);
             EXPECT_EQ(c.DeviceAddress, 247);
         }},
        // Numbers read as the window's fields and the lists read them.
        {"hex, a sign and leading zeros", Args({"--headless", "--address", "0x11", "--baud", "+09600"}),
         [](const CommandLine& c) {
             // 0x11 is 16 + 1 = 17. In the next check the plus sign is allowed and the leading
             // zero does not make the number octal: "+09600" is plain 9600.
             EXPECT_EQ(c.DeviceAddress, 17);
             EXPECT_EQ(c.BaudRate, 9600);
         }},
        {"a client of the control channel with both of its waits",
         Args({"--control", "/tmp/v.sock", "--send", "{}", "--connect-timeout", "500", "--answer-timeout=2500"}),
         [](const CommandLine& c) {
             EXPECT_EQ(c.Control, QStringLiteral("/tmp/v.sock"));
             EXPECT_EQ(c.Send, QStringLiteral("{}"));
             // The two waits land in separate fields. One is given after a blank and the other
             // after an equals sign, so both forms are covered for this pair.
             EXPECT_EQ(c.ConnectTimeoutMs, 500);
             EXPECT_EQ(c.AnswerTimeoutMs, 2500);
         }},
        {"help, short", Args({"-h"}), [](const CommandLine& c) { EXPECT_TRUE(c.Help); }},
        {"version", Args({"--version"}), [](const CommandLine& c) { EXPECT_TRUE(c.Version); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ParsedCommandLine parsed = ParseCommandLine(c.Arguments);
        // An ASSERT, so Check never runs on the options of a failed parse. It also ends the whole
        // test: after the first row that fails to parse, the later rows are not tried.
        ASSERT_TRUE(parsed.Ok()) << parsed.Error.toStdString();
        c.Check(parsed.Options);
    }
}

// Compares whole messages, so any change of wording, quoting or punctuation in the parser shows up
// here. The rows also fix which error is reported when several could apply.
TEST(CommandLine, UsageErrorsSayWhatIsWrong)
{
    struct Case {
        QStringList Arguments;
        // The complete expected text. It is decoded as UTF-8 before the comparison, which matters
        // for the ellipsis in the row with the overlong address.
        const char* Error;
    };
    // Messages quote the value as typed: 0xF8 is refused for being 248, yet shown as '0xF8'. An
    // unknown option is named without its value, so "--speed=9600" is reported as '--speed'. With
    // --monitor and --monitor-format but no --headless, the complaint is about --monitor. In the
    // escaped rows a doubled backslash in the source is one backslash in the message, so a newline
    // appears as the two characters \n. The 65-digit address is cut to its first 60 characters,
    // followed by an ellipsis and the full length.
    const Case cases[] = {
        {Args({"--frobnicate"}), "unknown option '--frobnicate'"},
        {Args({"--headless", "--port=/dev/x", "--speed=9600"}), "unknown option '--speed'"},
        {Args({"-platform"}), "unknown option '-platform'"},
        {Args({"device.json"}), "unexpected argument 'device.json'"},
        {Args({"--headless", "--port"}), "--port needs a value"},
        {Args({"--headless", "--port", ""}), "--port: the port is empty"},
        {Args({"--device="}), "--device: the file name is empty"},
        {Args({"--headless", "--monitor=yes"}), "--monitor takes no value"},
        {Args({"--headless", "--baud", "0"}), "--baud: '0' is not a bit rate such as 19200"},
        {Args({"--headless", "--baud", "fast"}), "--baud: 'fast' is not a bit rate such as 19200"},
        {Args({"--headless", "--baud", "9600 baud"}), "--baud: '9600 baud' is not a bit rate such as 19200"},
        {Args({"--headless", "--parity", "evn"}), "--parity: 'evn' is not none, even, odd, mark or space"},
        {Args({"--headless", "--data-bits", "9"}), "--data-bits: '9' is not 5, 6, 7 or 8"},
        {Args({"--headless", "--data-bits", "4"}), "--data-bits: '4' is not 5, 6, 7 or 8"},
        {Args({"--headless", "--stop-bits", "1.5"}), "--stop-bits: '1.5' is not 1 or 2"},
        {Args({"--headless", "--address", "248"}), "--address: '248' is not a device address 1 to 247"},
        {Args({"--headless", "--address", "0"}), "--address: '0' is not a device address 1 to 247"},
        {Args({"--headless", "--address", "-1"}), "--address: '-1' is not a device address 1 to 247"},
        {Args({"--headless", "--address", "0xF8"}), "--address: '0xF8' is not a device address 1 to 247"},
        {Args({"--headless", "--port", "a", "--port", "b"}), "--port is given twice"},
        {Args({"--headless", "--bus-mode", "--polled"}), "--bus-mode and --polled exclude each other"},
        {Args({"--port", "/dev/ttyUSB0"}), "--port is for a run with --headless"},
        {Args({"--device", "d.json", "--monitor"}), "--monitor is for a run with --headless"},
        {Args({"--headless", "--monitor-format", "json"}), "--monitor-format is for a run with --monitor"},
        {Args({"--headless", "--monitor", "--monitor-format", "JSON"}), "--monitor-format: 'JSON' is not json or text"},
        {Args({"--headless", "--monitor", "--monitor-format"}), "--monitor-format needs a value"},
        {Args({"--monitor", "--monitor-format=json"}), "--monitor is for a run with --headless"},
        {Args({"--control", "s", "--send", "{}", "--answer-timeout", "0"}),
         "--answer-timeout: '0' is not milliseconds from 1 to 86410000"},
        {Args({"--control", "s", "--send", "{}", "--answer-timeout", "86410001"}),
         "--answer-timeout: '86410001' is not milliseconds from 1 to 86410000"},
        {Args({"--control", "s", "--answer-timeout", "500"}), "--answer-timeout is for --send"},
        {Args({"--control", "s", "--send", "{}", "--headless"}),
         "--send takes only --control, --connect-timeout and --answer-timeout, not --headless"},
        // The value named is shown on one line, escaped and cut.
        {Args({"--headless", "--baud", "9600\nlistening on /dev/fake"}),
         "--baud: '9600\\nlistening on /dev/fake' is not a bit rate such as 19200"},
        {Args({"--headless", "--parity", "\x1B[2Jeven"}),
         "--parity: '\\x1B[2Jeven' is not none, even, odd, mark or space"},
        {Args({"--\x1B]0;title\x07"}), "unknown option '--\\x1B]0;title\\x07'"},
        {Args({"--po\rrt=1"}), "unknown option '--po\\rrt'"},
        {Args({"a\tb"}), "unexpected argument 'a\\tb'"},
        {Args({"--headless", "--address", "12345678901234567890123456789012345678901234567890123456789012345"}),
         "--address: '123456789012345678901234567890123456789012345678901234567890…' (65 characters) is not a "
         "device address 1 to 247"},
    };
    for (const Case& c : cases) {
        // These rows have no name, so the joined arguments identify the failing one.
        SCOPED_TRACE(c.Arguments.join(u' ').toStdString());
        const ParsedCommandLine parsed = ParseCommandLine(c.Arguments);
        // Every expected text is non-empty, so a line that parses with an empty Error fails here
        // without a separate check of Ok(). EXPECT lets the remaining rows run.
        EXPECT_EQ(parsed.Error, QString::fromUtf8(c.Error));
    }
}

// --tcp and --rtu-over-tcp: [HOST:]PORT, HOST 127.0.0.1 unless given, an
// IPv6 address in brackets; each adds a listener, in the order given.
TEST(CommandLine, ListenersTakeAnAddressAndAPort)
{
    struct Case {
        const char* Value;
        const char* Host;  // nullptr: refused
        // Compared only in rows with a Host. The 0 in refused rows is a filler, whereas the 0 in
        // the second row is a port that must be accepted.
        int Port;
    };
    // The rows sit on both sides of each rule: 65535 passes and 65536 does not; [::1]:1502 passes,
    // but ::1:1502 without brackets does not. Host names, an IPv4 address in brackets and an IPv6
    // address with a zone such as %eth0 are refused. The port is read more strictly than --baud,
    // which takes a plus sign: "+1502" is an error here.
    const Case cases[] = {
        {"1502", "127.0.0.1", 1502},
        {"0", "127.0.0.1", 0},
        {"65535", "127.0.0.1", 65535},
        {"0.0.0.0:1502", "0.0.0.0", 1502},
        {"192.168.1.20:502", "192.168.1.20", 502},
        {"[::]:1502", "::", 1502},
        {"[::1]:1502", "::1", 1502},
        {"65536", nullptr, 0},
        {"-1", nullptr, 0},
        {"+1502", nullptr, 0},
        {"", nullptr, 0},
        {"1502x", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"localhost:1502", nullptr, 0},
        {"::1:1502", nullptr, 0},
        {"[::1]1502", nullptr, 0},
        {"[127.0.0.1]:1502", nullptr, 0},
        {"[fe80::1%eth0]:1502", nullptr, 0},
        {"300.1.1.1:1502", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        const ParsedCommandLine parsed =
            ParseCommandLine({QStringLiteral("--headless"), QStringLiteral("--tcp"), QString::fromUtf8(c.Value)});
        // All refused values share one message that differs only in the quoted value. The continue
        // is needed because the checks below read the first listener and compare its host with
        // c.Host, which is null in these rows.
        if (!c.Host) {
            EXPECT_EQ(parsed.Error, QStringLiteral("--tcp: '%1' is not [HOST:]PORT (HOST an IPv4 address or an IPv6 "
                                                   "address in brackets, PORT 0 to 65535)")
                                        .arg(QString::fromUtf8(c.Value)));
            continue;
        }
        ASSERT_TRUE(parsed.Ok()) << parsed.Error.toStdString();
        // Must be an ASSERT: the next lines index element 0, which would be undefined behaviour on
        // an empty list.
        ASSERT_EQ(parsed.Options.Listeners.size(), 1u);
        EXPECT_FALSE(parsed.Options.Listeners[0].RtuOverTcp);
        // As a std::string the host is compared with the literal by content, not by pointer.
        EXPECT_EQ(parsed.Options.Listeners[0].Host.toStdString(), c.Host);
        EXPECT_EQ(parsed.Options.Listeners[0].Port, c.Port);
    }

    // Mixes both listener options, both ways of giving a value, and a serial port in one headless
    // run. Unlike --port, which is refused when given twice, --tcp may be repeated.
    const ParsedCommandLine several = ParseCommandLine(
        Args({"--headless", "--tcp", "1502", "--rtu-over-tcp=1503", "--tcp", "[::1]:1502", "--port", "/dev/ttyS0"}));
    ASSERT_TRUE(several.Ok()) << several.Error.toStdString();
    // Each entry is the RTU-over-TCP flag, the host and the port. The second listener stands
    // between the two --tcp ones, so grouping them by kind would fail the comparison.
    const std::vector<ListenAddress> expected = {{false, QStringLiteral("127.0.0.1"), 1502},
                                                 {true, QStringLiteral("127.0.0.1"), 1503},
                                                 {false, QStringLiteral("::1"), 1502}};
    EXPECT_TRUE(several.Options.Listeners == expected);
    // The window serves listeners beside its port too.
    const ParsedCommandLine window = ParseCommandLine(
        Args({"--tcp", "1502", "--rtu-over-tcp", "1503", "--max-connections", "4", "--gateway-exception"}));
    EXPECT_TRUE(window.Ok()) << window.Error.toStdString();
    EXPECT_EQ(window.Options.Listeners.size(), 2u);
    // A listener does not lift the rule for --port: without --headless it is still refused.
    EXPECT_EQ(ParseCommandLine(Args({"--tcp", "1502", "--port", "COM1"})).Error,
              QStringLiteral("--port is for a run with --headless"));
    // The upper limit is accepted; the two checks below take the values just outside the range, 0
    // and 1025.
    EXPECT_EQ(ParseCommandLine(Args({"--headless", "--max-connections", "1024"})).Options.MaxConnections, 1024);
    EXPECT_EQ(ParseCommandLine(Args({"--headless", "--max-connections", "0"})).Error,
              QStringLiteral("--max-connections: '0' is not a count from 1 to 1024"));
    EXPECT_EQ(ParseCommandLine(Args({"--headless", "--max-connections", "1025"})).Error,
              QStringLiteral("--max-connections: '1025' is not a count from 1 to 1024"));
    EXPECT_EQ(ParseCommandLine(Args({"--headless", "--rtu-over-tcp"})).Error,
              QStringLiteral("--rtu-over-tcp needs a value"));
}

// How long --send waits for its answer: the option, else 10 s, and for a
// wait that much more than its own timeout, which it answers by at the
// latest.
TEST(CommandLine, TheAnswersWait)
{
    struct Case {
        const char* Name;
        QStringList Arguments;
        // The expected wait in milliseconds, as AnswerWaitMs works it out from the parsed options.
        int WaitMs;
    };
    // A wait command gets its own timeout plus 10000: 20000 gives 30000, and 86400000 gives
    // 86410000, which is also the largest value --answer-timeout accepts. An explicit
    // --answer-timeout wins, so 5000 stands although the command alone would give 30000.
    // Everything else falls back to 10000: a wait with no timeout or one out of range like 1e12,
    // timeoutMs on another command, or text that is not JSON.
    const Case cases[] = {
        {"the default", Args({"--control", "s", "--send", R"({"cmd": "status"})"}), 10000},
        {"given", Args({"--control", "s", "--send", R"({"cmd": "status"})", "--answer-timeout", "250"}), 250},
        {"a wait with its timeout",
         Args({"--control", "s", "--send", R"({"cmd": "wait", "for": "port", "timeoutMs": 20000})"}), 30000},
        {"the longest wait",
         Args({"--control", "s", "--send", R"({"cmd": "wait", "for": "port", "timeoutMs": 86400000})"}), 86410000},
        {"a wait without a timeout", Args({"--control", "s", "--send", R"({"cmd": "wait", "for": "port"})"}), 10000},
        {"a timeout on another command", Args({"--control", "s", "--send", R"({"cmd": "status", "timeoutMs": 20000})"}),
         10000},
        {"a wait's timeout out of range", Args({"--control", "s", "--send", R"({"cmd": "wait", "timeoutMs": 1e12})"}),
         10000},
        {"given beside a wait's timeout",
         Args({"--control", "s", "--send", R"({"cmd": "wait", "timeoutMs": 20000})", "--answer-timeout", "5000"}), 5000},
        {"not JSON", Args({"--control", "s", "--send", "status"}), 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ParsedCommandLine parsed = ParseCommandLine(c.Arguments);
        // This holds for the row with plain "status" too: the parser accepts --send text that is
        // not JSON, and the wait then takes its default.
        ASSERT_TRUE(parsed.Ok()) << parsed.Error.toStdString();
        EXPECT_EQ(AnswerWaitMs(parsed.Options), c.WaitMs);
    }
}

}  // namespace

// --help names the control commands the channel takes, in its words and
// lines: "Control commands (see the README): status, ..., save; e.g.".
TEST(CommandLine, HelpNamesTheControlCommands)
{
    const QString help = UsageText(QStringLiteral("varnel"));
    // The line break after "counters," is part of the match, so a new command or a different
    // wrapping of the list needs a change here. On failure the whole help text is printed.
    EXPECT_TRUE(help.contains(QStringLiteral("Control commands (see the README): status, get, set, faults, counters,\n"
                                             "reset-counters, wait, save, behaviours, frames; e.g.\n")))
        << help.toStdString();
}
