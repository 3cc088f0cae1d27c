#include "modbus/FrameSummary.h"

#include "modbus/FrameCodec.h"

namespace {

QString Hex2(uint8_t byte)
{
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

QString Head(const uint8_t* frame, uint32_t length)
{
    QString text = QStringLiteral("device %1").arg(frame[0]);
    if (length >= 2)
        text += QStringLiteral(", function ") + Hex2(frame[1]);
    return text;
}

// The 16-bit field at offset, when the frame has it.
bool Field(const uint8_t* frame, uint32_t length, uint32_t offset, uint16_t& value)
{
    if (length < offset + 2)
        return false;
    value = GetBeWord(frame + offset);
    return true;
}

}  // namespace

QString DescribeRequest(const uint8_t* frame, uint32_t length)
{
    if (length == 0)
        return QString();
    QString text = Head(frame, length);
    if (length < 2)
        return text;
    const uint8_t function = frame[1];
    uint16_t field = 0;
    switch (function) {
    case FnDiagnostics:
        if (Field(frame, length, 2, field))
            text += QStringLiteral(", sub-function %1").arg(field);
        return text;
    case FnMaskWriteRegister:
        if (Field(frame, length, 2, field))
            text += QStringLiteral(", address %1").arg(field);
        if (Field(frame, length, 4, field))
            text += QStringLiteral(", AND mask %1").arg(field, 4, 16, QLatin1Char('0'));
        if (Field(frame, length, 6, field))
            text += QStringLiteral(", OR mask %1").arg(field, 4, 16, QLatin1Char('0'));
        return text;
    case FnReadWriteMultiple:
        if (Field(frame, length, 2, field))
            text += QStringLiteral(", read start %1").arg(field);
        if (Field(frame, length, 4, field))
            text += QStringLiteral(", quantity %1").arg(field);
        if (Field(frame, length, 6, field))
            text += QStringLiteral(", write start %1").arg(field);
        if (Field(frame, length, 8, field))
            text += QStringLiteral(", quantity %1").arg(field);
        return text;
    case FnEncapsulatedInterface:
        if (length >= 5)
            text += QStringLiteral(", MEI %1, code %2, object %3").arg(Hex2(frame[2])).arg(frame[3]).arg(frame[4]);
        return text;
    default:
        break;
    }
    if (!IsServedFunction(function, true) || function == FnReadExceptionStatus || function == FnReportServerId)
        return text;
    const bool writesOne = function == FnWriteSingleCoil || function == FnWriteSingleRegister;
    uint16_t first = 0;
    uint16_t second = 0;
    if (Field(frame, length, 2, first))
        text += (writesOne ? QStringLiteral(", address %1") : QStringLiteral(", start %1")).arg(first);
    if (Field(frame, length, 4, second))
        text += (writesOne ? QStringLiteral(", value %1") : QStringLiteral(", quantity %1")).arg(second);
    return text;
}

QString DescribeReply(const uint8_t* frame, uint32_t length)
{
    if (length >= 3 && (frame[1] & ExceptionFlag))
        return Head(frame, length) + QStringLiteral(", exception ") + Hex2(frame[2]);
    if (length >= 3 && ((frame[1] >= FnReadCoils && frame[1] <= FnReadInputRegisters) ||
                        frame[1] == FnReadWriteMultiple || frame[1] == FnReportServerId))
        return Head(frame, length) + QStringLiteral(", %1 data bytes").arg(frame[2]);
    if (length >= 3 && frame[1] == FnReadExceptionStatus)
        return Head(frame, length) + QStringLiteral(", status %1").arg(Hex2(frame[2]));
    if (length >= 8 && frame[1] == FnEncapsulatedInterface)
        return Head(frame, length) + QStringLiteral(", %1 objects").arg(frame[7]);
    // Write replies echo their request's fields.
    return DescribeRequest(frame, length);
}

QString OutcomeText(FrameOutcome outcome, uint8_t exceptionCode)
{
    static const QString Answered = QStringLiteral("answered");
    static const QString OtherDevice = QStringLiteral("for another device");
    static const QString Broadcast = QStringLiteral("broadcast, not answered");
    static const QString BroadcastApplied = QStringLiteral("broadcast, carried out");
    static const QString TooShort = QStringLiteral("too short");
    static const QString BadCrc = QStringLiteral("bad CRC");
    static const QString Incomplete = QStringLiteral("incomplete request");
    static const QString NotAnswered = QStringLiteral("not answered");
    static const QString DeviceBusy = QStringLiteral("dropped: device still answering");
    switch (outcome) {
    case FrameOutcome::Answered:
        return Answered;
    case FrameOutcome::Exception:
        return QStringLiteral("exception ") + Hex2(exceptionCode);
    case FrameOutcome::OtherDevice:
        return OtherDevice;
    case FrameOutcome::Broadcast:
        return Broadcast;
    case FrameOutcome::BroadcastApplied:
        return BroadcastApplied;
    case FrameOutcome::TooShort:
        return TooShort;
    case FrameOutcome::BadCrc:
        return BadCrc;
    case FrameOutcome::Incomplete:
        return Incomplete;
    case FrameOutcome::DeviceBusy:
        return DeviceBusy;
    case FrameOutcome::NotAnswered:
        break;
    }
    return NotAnswered;
}

QString ReportText(FrameOutcome outcome, uint8_t exceptionCode, const InjectedFaults& injected,
                   const uint8_t* frame, uint8_t servedBy)
{
    QString text;
    if (!injected.Any())
        text = OutcomeText(outcome, exceptionCode);
    else if (injected.NoReply || (injected.Exception && outcome == FrameOutcome::Exception))
        text = InjectedText(injected);
    else
        text = OutcomeText(outcome, exceptionCode) + QStringLiteral(", ") + InjectedText(injected);
    if (frame && servedBy != 0 && servedBy != frame[0])
        text += QStringLiteral(" by device %1").arg(servedBy);
    return text;
}

QString EntrySummary(bool transmitted, const uint8_t* frame, uint32_t length, const QString& outcome)
{
    if (transmitted)
        return DescribeReply(frame, length);
    return DescribeRequest(frame, length) + QStringLiteral(": ") + outcome;
}

QString TrafficLine(const QString& time, bool transmitted, const uint8_t* frame, uint32_t length,
                    const QString& summary)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(frame), qsizetype(length));
    return time + u'\t' + (transmitted ? QStringLiteral("TX") : QStringLiteral("RX")) + u'\t' +
           QString::fromLatin1(bytes.toHex(' ').toUpper()) + u'\t' + summary;
}
