#include "SlaveProcess.h"

#include "RawPort.h"
#include "support/FrameHelpers.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

const char* ModeName(ReceptionMode mode)
{
    return mode == ReceptionMode::Bus ? "bus" : "polled";
}

void PrintTo(ReceptionMode mode, std::ostream* out)
{
    *out << ModeName(mode);
}

SlaveProcess::~SlaveProcess()
{
    Stop();
}

bool SlaveProcess::Fail(const QString& reason)
{
    Failure = reason;
    const QString output = Output();
    if (!output.isEmpty())
        Failure += QStringLiteral("\nsimulator output:\n") + output;
    return false;
}

bool SlaveProcess::Start()
{
    if (const QString problem = Folder.Make(); !problem.isEmpty())
        return Fail(problem);
    if (!Pair.Start(Folder.Dir.path()))
        return Fail(Pair.Error());
    const QString binary = Folder.Binary();
    QByteArray settings = "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Ports]\r\nCOM1=" + Pair.SlavePath().toLocal8Bit() + "\r\n";
    if (Reception == ReceptionMode::Bus || FrameGapMs)
        settings += "[Options]\r\n";
    // Polled reception is what a file without the key gives.
    if (Reception == ReceptionMode::Bus)
        settings += "FastReply=1\r\n";
    if (FrameGapMs)
        settings += "FrameGapMs=" + QByteArray::number(*FrameGapMs) + "\r\n";
    if (!Folder.WriteFile("modbus_cfg.ini", settings))
        return Fail(QStringLiteral("cannot write %1").arg(SettingsFile()));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    Simulator.setProcessEnvironment(environment);
    Simulator.setWorkingDirectory(Folder.Dir.path());
    Simulator.setProcessChannelMode(QProcess::MergedChannels);
    Simulator.start(binary, {});
    if (!Simulator.waitForStarted(10000))
        return Fail(QStringLiteral("cannot start %1: %2").arg(binary, Simulator.errorString()));
    return WaitForPortOpen() && WaitForAnswer();
}

// The simulator holds the slave end open once its port is open. Waiting for
// that first means no request is written while nobody listens, so no stale
// bytes are left to mix with the first request.
bool SlaveProcess::WaitForPortOpen()
{
    const QString device = QFileInfo(Pair.SlavePath()).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(Simulator.processId()));
    const auto portOpen = [&] {
        for (const QFileInfo& fd : fds.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (fd.symLinkTarget() == device)
                return true;
        }
        return false;
    };
    if (!WaitUntil([&] { return portOpen() || !Running(); }, 15000) || !Running())
        return Fail(QStringLiteral("the simulator did not open %1 (%2)").arg(Pair.SlavePath(), device));
    return true;
}

bool SlaveProcess::WaitForAnswer()
{
    RawPort port;
    QString error;
    if (!port.Open(MasterPath(), &error))
        return Fail(error);
    // Input registers are never written by the process tests, so the probe's
    // answer is known.
    const QByteArray probe = WithCrc("01 04 00 00 00 01");
    const QByteArray answer = WithCrc("01 04 02 00 00");
    QByteArray last;
    for (int attempt = 0; attempt < 5 && Running(); ++attempt) {
        last = port.Exchange(probe, answer, 2000);
        if (last == answer)
            return true;
    }
    return Fail(QStringLiteral("the simulator did not answer %1 (last reply: %2)")
                    .arg(QString::fromStdString(Spaced(probe)), QString::fromStdString(Spaced(last))));
}

void SlaveProcess::Stop()
{
    StopChild(Simulator);
    Pair.Stop();
}

bool SlaveProcess::Running()
{
    return Simulator.state() == QProcess::Running && !Simulator.waitForFinished(0);
}

QString SlaveProcess::Output()
{
    Log += Simulator.readAll();
    return QString::fromLocal8Bit(Log);
}

std::unique_ptr<SlaveProcess> WithSlaveProcess::Slave;

void WithSlaveProcess::TearDownTestSuite()
{
    Slave.reset();
}

void WithSlaveProcess::SetUp()
{
    // The first test of an instantiation starts the simulator in its mode;
    // TearDownTestSuite stops it after the last, so the next instantiation
    // (the same suite in the other mode, say) starts its own.
    if (!Slave || Slave->Mode() != Mode()) {
        Slave.reset();
        Slave = std::make_unique<SlaveProcess>(Mode());
        Slave->Start();
    }
    ASSERT_TRUE(Slave && Slave->Error().isEmpty())
        << ModeName(Mode()) << ": " << (Slave ? Slave->Error().toStdString() : "no simulator");
    ASSERT_TRUE(Slave->Running()) << "the simulator (" << ModeName(Mode()) << ") exited:\n"
                                  << Slave->Output().toStdString();
}

void WithSlaveProcess::TearDown()
{
    EXPECT_TRUE(Slave->Running()) << "the simulator exited during the test:\n" << Slave->Output().toStdString();
}
