#pragma once
// The simulator run as an operator runs it: its own copy of the binary in a
// temporary folder with modbus_cfg.ini beside it, COM1 mapped to the slave end
// of a socat pair, offscreen. The tests play the master on the other end.
#include "SocatPair.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

class SlaveProcess {
public:
    SlaveProcess() = default;
    ~SlaveProcess();

    // Starts socat and the simulator and waits (bounded) until the simulator
    // answers a request. On failure the reason is in Error().
    bool Start();
    void Stop();

    // False once the simulator has exited (crashed, say).
    bool Running();
    QString Output();  // what the simulator wrote to stdout and stderr so far
    const QString& MasterPath() const { return Pair.MasterPath(); }
    const QString& Error() const { return Failure; }

private:
    bool Fail(const QString& reason);
    bool WaitForPortOpen();
    bool WaitForAnswer();

    QTemporaryDir Dir;
    SocatPair Pair;
    QProcess Simulator;
    QString Failure;
    QByteArray Log;
};

// One simulator for all tests of a suite. Tests of a suite use addresses of
// their own, so that they pass in any order and on their own.
class WithSlaveProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static std::unique_ptr<SlaveProcess> Slave;
};
