#pragma once
// The simulator run as an operator runs it: its own copy of the binary in a
// temporary folder with modbus_cfg.ini beside it, COM1 mapped to the slave end
// of a socat pair, offscreen. The tests play the master on the other end.
#include "support/ProgramFolder.h"
#include "support/SocatPair.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

// How the simulator cuts frames, as its settings file chooses: polled by the
// 100 ms reception timer (no FastReply key: the default), or
// bus mode (Options/FastReply=1), frames cut by 3.5-character silences and
// complete requests as they arrive.
enum class ReceptionMode { Polled, Bus };

const char* ModeName(ReceptionMode mode);
void PrintTo(ReceptionMode mode, std::ostream* out);

class SlaveProcess {
public:
    // frameGapMs, when given, goes into the settings file as
    // Options/FrameGapMs, the longest pause inside a frame that bus mode
    // bridges; without it the file has no such key and the simulator keeps
    // its default.
    explicit SlaveProcess(ReceptionMode mode = ReceptionMode::Polled, std::optional<int> frameGapMs = std::nullopt)
        : Reception(mode), FrameGapMs(frameGapMs)
    {}
    ~SlaveProcess();

    // Starts socat and the simulator and waits (bounded) until the simulator
    // answers a request. On failure the reason is in Error().
    bool Start();
    void Stop();

    // False once the simulator has exited (crashed, say).
    bool Running();
    QString Output();  // what the simulator wrote to stdout and stderr so far
    const QString& MasterPath() const { return Pair.MasterPath(); }
    const QString& SlavePath() const { return Pair.SlavePath(); }
    qint64 Pid() const { return Simulator.processId(); }
    QString SettingsFile() const { return Folder.PathOf("modbus_cfg.ini"); }
    // Waits (bounded) for the simulator to end by itself; false while it runs.
    bool WaitForExit(int timeoutMs) { return Simulator.waitForFinished(timeoutMs); }
    QProcess& Process() { return Simulator; }
    const QString& Error() const { return Failure; }
    ReceptionMode Mode() const { return Reception; }

private:
    bool Fail(const QString& reason);
    bool WaitForPortOpen();
    bool WaitForAnswer();

    ReceptionMode Reception;
    std::optional<int> FrameGapMs;
    ProgramFolder Folder;
    SocatPair Pair;
    QProcess Simulator;
    QString Failure;
    QByteArray Log;
};

// One simulator for all tests of a suite in one reception mode. Tests of a
// suite use addresses of their own, so that they pass in any order and on
// their own. A suite is instantiated once per mode, as Polled and as Bus:
//     INSTANTIATE_TEST_SUITE_P(Polled, Suite, ::testing::Values(ReceptionMode::Polled));
// The simulator starts with the first test of an instantiation and stops
// after its last.
class WithSlaveProcess : public ::testing::TestWithParam<ReceptionMode> {
protected:
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    ReceptionMode Mode() const { return GetParam(); }

    static std::unique_ptr<SlaveProcess> Slave;
};
