#pragma once
// A pseudo-terminal pair for serial tests: the component opens SlavePath() as
// its port, the test plays the far end through the master descriptor.
#include <QByteArray>
#include <QString>

class PtyPair {
public:
    PtyPair();  // raw mode, fails the test when no pty can be made
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const QString& SlavePath() const { return Slave; }
    int MasterFd() const { return Master; }
    // The slave end as the pair holds it open, for a test that drives the
    // port's descriptor itself; the pair closes it.
    int SlaveFd() const { return SlaveKeepOpen; }

    void WriteFarEnd(const QByteArray& bytes);
    // Reads what the far end has received until `count` bytes came or the
    // timeout ran out; processes Qt events while waiting.
    QByteArray ReadFarEnd(int count, int timeoutMs = 3000);

private:
    int Master = -1;
    int SlaveKeepOpen = -1;
    QString Slave;
};

#include "support/WaitUntil.h"
