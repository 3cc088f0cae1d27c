// The simulator process polled by mbpoll, the command-line master an operator
// would try first: its output text is what the operator sees.
#include "SlaveProcess.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#ifndef MBPOLL_PROGRAM
// A bare name is looked up in PATH; the build can define another program or a full path.
#define MBPOLL_PROGRAM "mbpoll"
#endif

namespace {

struct MbpollRun {
    // Stays -1 when mbpoll does not start, finish or exit normally. No step expects that value, so
    // such a run fails even where an error is expected.
    int ExitCode = -1;
    QString Out;
    QString Err;
    // "[n]: value" lines of the output as "n=value".
    QStringList Values() const
    {
        // The multiline option lets ^ and $ match at each line of the output. "[51]: 1234" becomes
        // "51=1234"; a line with more text after the value is left out.
        static const QRegularExpression line(QStringLiteral("^\\[(\\d+)\\]:\\s+(\\S+)\\s*$"),
                                             QRegularExpression::MultilineOption);
        QStringList values;
        for (auto it = line.globalMatch(Out); it.hasNext();) {
            const auto match = it.next();
            values << match.captured(1) + u'=' + match.captured(2);
        }
        return values;
    }
};

struct Step {
    const char* name;
    QStringList arguments;  // before the device; the device; then `values` to write
    QStringList values;
    // Compared as a whole and in order, so an empty list means that no value may be printed.
    QStringList shown;    // expected "n=value" lines
    const char* written;  // expected "Written n references." or nullptr
    // Also selects the exit code: 1 when a text is given, 0 when it is nullptr.
    const char* error;    // expected error text on stderr, or nullptr
};

QStringList Args(const char* text)
{
    // Splits at spaces, so an argument that itself contains a space cannot be passed this way.
    return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts);
}

// Every step starts a new mbpoll, while the slave keeps running for the whole test. What one step
// writes is therefore there for the next to read.
class Mbpoll : public WithSlaveProcess {
protected:
    // mbpoll at 115200 8N1 with a 2 s timeout; the steps name the slave.
    MbpollRun Run(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral(MBPOLL_PROGRAM),
                      QStringList{QStringLiteral("-m"), QStringLiteral("rtu"), QStringLiteral("-b"),
                                  QStringLiteral("115200"), QStringLiteral("-P"), QStringLiteral("none"),
                                  QStringLiteral("-o"), QStringLiteral("2")} +
                          arguments);
        MbpollRun run;
        if (!process.waitForStarted(10000)) {
            run.Err = QStringLiteral("cannot start mbpoll: ") + process.errorString();
            return run;
        }
        // Far longer than the 2 s response timeout, so a slave that stays silent ends in mbpoll's
        // own error. The reading steps pass -1 to poll once; without it mbpoll would go on polling
        // until this limit.
        if (!process.waitForFinished(20000)) {
            StopChild(process);
            run.Err = QStringLiteral("mbpoll did not finish");
            return run;
        }
        // After a crash exitCode() means nothing, so -1 takes its place.
        run.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.Out = QString::fromLocal8Bit(process.readAllStandardOutput());
        run.Err = QString::fromLocal8Bit(process.readAllStandardError());
        return run;
    }

    // Runs the steps in order against the simulator.
    void RunSteps(const std::vector<Step>& steps)
    {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            // The device must stand between the options and the values, since mbpoll takes what
            // follows it as data to write.
            const MbpollRun result = Run(step.arguments + QStringList{Slave->MasterPath()} + step.values);
            // Both output streams go into each failure message, as the exit code alone would not
            // tell why mbpoll failed.
            const std::string said = "stdout:\n" + result.Out.toStdString() + "\nstderr:\n" + result.Err.toStdString();
            EXPECT_EQ(result.ExitCode, step.error ? 1 : 0) << said;
            EXPECT_EQ(result.Values(), step.shown) << said;
            if (step.written) {
                EXPECT_TRUE(result.Out.contains(QLatin1String(step.written))) << said;
            }
            if (step.error) {
                EXPECT_TRUE(result.Err.contains(QLatin1String(step.error))) << said;
            }
        }
    }
};

// Register numbers are mbpoll's, from 1: "-r 51" is address 50.
TEST_P(Mbpoll, WritesHoldingRegistersAndReadsThemBack)
{
    // The steps build on each other. Reading 15 registers from 50 covers 50 to 64: both written
    // groups and the untouched registers around them. The last step reads address 50 under its
    // zero-based number and must find the 1234 written as register 51.
    RunSteps({
        {"write one register (06)", Args("-a 1 -t 4 -r 51"), {"1234"}, {}, "Written 1 references.", nullptr},
        {"write three registers (16)", Args("-a 1 -t 4 -r 61"), {"1", "2", "32767"}, {}, "Written 3 references.", nullptr},
        {"read them back",
         Args("-a 1 -t 4 -r 50 -c 15 -1"),
         {},
         {"50=0", "51=1234", "52=0", "53=0", "54=0", "55=0", "56=0", "57=0", "58=0", "59=0", "60=0", "61=1", "62=2",
          "63=32767", "64=0"},
         nullptr,
         nullptr},
        {"write 0xABCD", Args("-a 1 -t 4:hex -r 70"), {"0xABCD"}, {}, "Written 1 references.", nullptr},
        {"read it in hex", Args("-a 1 -t 4:hex -r 69 -c 3 -1"), {}, {"69=0x0000", "70=0xABCD", "71=0x0000"}, nullptr, nullptr},
        {"zero-based numbers", Args("-a 1 -0 -t 4 -r 50 -c 2 -1"), {}, {"50=1234", "51=0"}, nullptr, nullptr},
    });
}

TEST_P(Mbpoll, WritesCoilsAndReadsAllFourTables)
{
    // Reading three coils from 80 takes in a neighbour on each side of 81, so a write that
    // switched the wrong coil would show.
    RunSteps({
        {"switch coil 81 on (05)", Args("-a 1 -t 0 -r 81"), {"1"}, {}, "Written 1 references.", nullptr},
        {"read coils", Args("-a 1 -t 0 -r 80 -c 3 -1"), {}, {"80=0", "81=1", "82=0"}, nullptr, nullptr},
        {"switch it off again", Args("-a 1 -t 0 -r 81"), {"0"}, {}, "Written 1 references.", nullptr},
        {"read coils again", Args("-a 1 -t 0 -r 80 -c 3 -1"), {}, {"80=0", "81=0", "82=0"}, nullptr, nullptr},
        {"discrete inputs", Args("-a 1 -t 1 -r 80 -c 3 -1"), {}, {"80=0", "81=0", "82=0"}, nullptr, nullptr},
        {"input registers", Args("-a 1 -t 3 -r 80 -c 3 -1"), {}, {"80=0", "81=0", "82=0"}, nullptr, nullptr},
    });
}

TEST_P(Mbpoll, ReportsTheSlavesRefusalsAndSilence)
{
    // Register 65535 is address 65534, so the third of three registers falls past the end. Device
    // 2 gets no answer, and mbpoll gives up after its 2 s timeout. The final read shows that coil
    // 90 was not switched on, and that the slave still answers after the request meant for another
    // device.
    RunSteps({
        {"holding registers past 65535", Args("-a 1 -t 4 -r 65535 -c 3 -1"), {}, {}, nullptr, "Illegal data address"},
        {"two coils at once (15)", Args("-a 1 -t 0 -r 90"), {"1", "0"}, {}, nullptr, "Illegal function"},
        {"another device", Args("-a 2 -t 4 -r 1 -1"), {}, {}, nullptr, "Connection timed out"},
        {"the coils the refused write named", Args("-a 1 -t 0 -r 90 -c 2 -1"), {}, {"90=0", "91=0"}, nullptr, nullptr},
    });
}

// Both reception modes must look the same to the operator, down to the error texts.
INSTANTIATE_TEST_SUITE_P(Polled, Mbpoll, ::testing::Values(ReceptionMode::Polled));
INSTANTIATE_TEST_SUITE_P(Bus, Mbpoll, ::testing::Values(ReceptionMode::Bus));

}  // namespace
