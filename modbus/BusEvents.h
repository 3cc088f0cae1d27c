#pragma once
// What the bus did, as values: a frame handled (what came in, from where and
// when, and what became of it) and bytes sent (a reply or a part of a split
// one). Each owns its bytes and can be copied and queued to another thread,
// so a monitor or a counter reads it later, wherever it runs. The fields the
// monitors show are taken out once, where the event is made: the unit
// address, the function, and where what follows the address begins in the
// bytes, so that no reader of an event knows a wire's byte positions.

#include "modbus/FaultInjection.h"
#include "modbus/RequestDispatcher.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <cstdint>

// The serial RTU line, as the transport a request came over.
inline QString RtuTransport()
{
    return QStringLiteral("rtu");
}

struct HandledFrame {
    QString Transport;       // "rtu"
    QString Origin;          // the peer on the transport; empty on a serial line, which has one
    uint64_t ArrivedUs = 0;  // when the bus took it, on the bus's clock
    uint64_t Sequence = 0;   // every frame the bus cuts counts, from 1
    QByteArray Bytes;        // as received, whole: on RTU the address, the PDU and the CRC
    int Unit = -1;           // the unit address it names; -1 when it has none
    int Function = -1;       // its function byte; -1 when it has none
    int BodyAt = 0;          // where what follows the unit address begins in Bytes
    uint8_t ServedBy = 0;    // the device's own address; 0 for none, and for a broadcast
    FrameOutcome Outcome = FrameOutcome::NotAnswered;
    uint8_t ExceptionCode = 0;
    InjectedFaults Injected;  // the faults injected into it

    // What follows the unit address: the PDU and whatever came after it.
    const uint8_t* Body() const { return reinterpret_cast<const uint8_t*>(Bytes.constData()) + BodyAt; }
    uint32_t BodyLength() const { return Bytes.size() > BodyAt ? uint32_t(Bytes.size() - BodyAt) : 0; }
};

// Bytes that went out, with what ties them to their request and what was
// done to them.
struct SentReply {
    QString Transport;
    QString Origin;         // the peer they went to; empty on a serial line
    uint64_t Sequence = 0;  // the request's
    QByteArray Bytes;       // as sent: the whole reply, or this part of a split one
    int Part = 1;           // of a split reply: 1 or 2
    int Parts = 1;
    QByteArray Whole;         // the whole reply as sent, both parts of a split one
    uint32_t MadeLength = 0;  // the whole's length before a fault cut it short
    int Unit = -1;            // of the whole, as RTU frames carry them
    int Function = -1;
    int BodyAt = 0;
    InjectedFaults Injected;  // the faults injected into its request

    const uint8_t* Body() const { return reinterpret_cast<const uint8_t*>(Whole.constData()) + BodyAt; }
    uint32_t BodyLength() const { return Whole.size() > BodyAt ? uint32_t(Whole.size() - BodyAt) : 0; }
};

// The events of bytes as an RTU frame carries them: the address first, the
// function next. The rest of each is left at its default.
HandledFrame RtuFrameHandled(const uint8_t* frame, uint32_t length);
SentReply RtuReplySent(QByteArray bytes, QByteArray whole);

// Registers both with Qt's meta-type system, for queued connections; once
// is enough, more is harmless.
void RegisterBusEvents();

Q_DECLARE_METATYPE(HandledFrame)
Q_DECLARE_METATYPE(SentReply)
