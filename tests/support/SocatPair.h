#pragma once
// A virtual null-modem cable: socat joins two pseudo-terminals and leaves a
// link to each in a folder, "slave" for the simulator and "master" for the
// Modbus master under test.
#include <QProcess>
#include <QString>

class SocatPair {
public:
    SocatPair() = default;
    ~SocatPair();  // stops socat
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    // Starts socat and waits (bounded) until both links exist. On failure the
    // reason is in Error().
    bool Start(const QString& folder);
    void Stop();

    const QString& SlavePath() const { return Slave; }
    const QString& MasterPath() const { return Master; }
    const QString& Error() const { return Failure; }

private:
    QProcess Process;
    QString Slave;
    QString Master;
    QString Failure;
};

// Ends a child by its process id: SIGTERM, then SIGKILL when it lingers.
void StopChild(QProcess& process);
