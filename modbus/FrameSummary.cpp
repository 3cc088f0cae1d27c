/*
 * Turns the record of a request or a reply into the text a traffic view shows and into one-line
 * JSON objects. The describing functions read function code and fields straight from the bytes,
 * add only the fields that are there, and share the small helpers for hex and 16-bit fields.
 * RequestSummary and ReplySummary put the peer in front of such a description; ReportText words
 * the outcome together with the injected faults. The JSON functions start from one common head,
 * append their own keys and close the object themselves. Nothing here changes the records it is
 * given.
 */
#include "modbus/FrameSummary.h"

#include "modbus/FrameCodec.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

QString Hex2(uint8_t byte)
{
    // Padded to two digits before the upper-casing: 0x0E gives "0E", 0x2B gives "2B".
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

// The start that request and reply descriptions share. An empty body has no function code to read,
// so the text then ends after the device number.
QString Head(int unit, const uint8_t* body, uint32_t length)
{
    QString text = QStringLiteral("device %1").arg(unit);
    if (length >= 1)
        text += QStringLiteral(", function ") + Hex2(body[0]);
    return text;
}

// The 16-bit field at offset, when the body has it.
bool Field(const uint8_t* body, uint32_t length, uint32_t offset, uint16_t& value)
{
    // Both bytes must lie inside the body: the field at offset 3 needs a length of at least 5. On
    // false, value keeps what it held, so callers use it only after true.
    if (length < offset + 2)
        return false;
    value = GetBeWord(body + offset);
    return true;
}

}  // namespace

QString DescribeRequest(int unit, const uint8_t* body, uint32_t length)
{
    // A negative unit means there is no device to name; the description is then empty and the body
    // is not touched.
    if (unit < 0)
        return QString();
    QString text = Head(unit, body, length);
    if (length < 1)
        return text;
    const uint8_t function = body[0];
    uint16_t field = 0;
    // The functions whose fields differ from the common pair of two words are worded here and
    // return; the rest go on below the switch. Each field is tested by itself, so a truncated
    // request still shows the fields that arrived.
    switch (function) {
    case FnDiagnostics:
        if (Field(body, length, 1, field))
            text += QStringLiteral(", sub-function %1").arg(field);
        return text;
    case FnMaskWriteRegister:
        if (Field(body, length, 1, field))
            text += QStringLiteral(", address %1").arg(field);
        // Masks are shown as four hex digits, in lower case unlike Hex2: 0x00F2 reads "00f2".
        if (Field(body, length, 3, field))
            text += QStringLiteral(", AND mask %1").arg(field, 4, 16, QLatin1Char('0'));
        if (Field(body, length, 5, field))
            text += QStringLiteral(", OR mask %1").arg(field, 4, 16, QLatin1Char('0'));
        return text;
    case FnReadWriteMultiple:
        if (Field(body, length, 1, field))
            text += QStringLiteral(", read start %1").arg(field);
        if (Field(body, length, 3, field))
            text += QStringLiteral(", quantity %1").arg(field);
        if (Field(body, length, 5, field))
            text += QStringLiteral(", write start %1").arg(field);
        if (Field(body, length, 7, field))
            text += QStringLiteral(", quantity %1").arg(field);
        return text;
    case FnEncapsulatedInterface:
        // Single bytes, not words, and shown together or not at all, because body[3] is the last
        // one read. The body 2B 0E 01 00 reads "MEI 0E, code 1, object 0".
        if (length >= 4)
            text += QStringLiteral(", MEI %1, code %2, object %3").arg(Hex2(body[1])).arg(body[2]).arg(body[3]);
        return text;
    default: break;
    }
    // An unserved code has no known layout, and the two functions named here carry no fields in
    // their requests; bytes after the code would otherwise be read as a start and a quantity.
    if (!IsServedFunction(function, true) || function == FnReadExceptionStatus || function == FnReportServerId)
        return text;
    // What is left holds two words after the code, with the same layout but another meaning. 03 00
    // 6B 00 03 reads "start 107, quantity 3"; 06 00 6B 00 03 reads "address 107, value 3".
    const bool writesOne = function == FnWriteSingleCoil || function == FnWriteSingleRegister;
    uint16_t first = 0;
    uint16_t second = 0;
    if (Field(body, length, 1, first))
        text += (writesOne ? QStringLiteral(", address %1") : QStringLiteral(", start %1")).arg(first);
    if (Field(body, length, 3, second))
        text += (writesOne ? QStringLiteral(", value %1") : QStringLiteral(", quantity %1")).arg(second);
    return text;
}

QString DescribeReply(int unit, const uint8_t* body, uint32_t length)
{
    // Each case below reads body[1], hence the two bytes. Shorter bodies and a negative unit fall
    // through to DescribeRequest, which copes with both.
    if (unit >= 0 && length >= 2) {
        const uint8_t function = body[0];
        // Head prints the code as sent, with the flag still in it: 83 02 reads "function 83,
        // exception 02".
        if (function & ExceptionFlag)
            return Head(unit, body, length) + QStringLiteral(", exception ") + Hex2(body[1]);
        // These replies have a byte count in second place, shown as the reply states it and not
        // measured against the length. They must return here: in DescribeRequest their data would
        // pass for a start and a quantity.
        if ((function >= FnReadCoils && function <= FnReadInputRegisters) || function == FnReadWriteMultiple ||
            function == FnReportServerId)
            return Head(unit, body, length) + QStringLiteral(", %1 data bytes").arg(body[1]);
        if (function == FnReadExceptionStatus)
            return Head(unit, body, length) + QStringLiteral(", status %1").arg(Hex2(body[1]));
        // The object count is the seventh byte of a device identification reply, after the code,
        // the MEI type and four more single-byte fields.
        if (length >= 7 && function == FnEncapsulatedInterface)
            return Head(unit, body, length) + QStringLiteral(", %1 objects").arg(body[6]);
    }
    // Write replies echo their request's fields.
    return DescribeRequest(unit, body, length);
}

QString DescribeRequest(const uint8_t* frame, uint32_t length)
{
    // Splits the device address off, so the body starts at the function code. Every further byte
    // that length counts is taken as body. The test for 0 keeps length - 1 from wrapping to a huge
    // value.
    return length == 0 ? QString() : DescribeRequest(frame[0], frame + 1, length - 1);
}

QString DescribeReply(const uint8_t* frame, uint32_t length)
{
    return length == 0 ? QString() : DescribeReply(frame[0], frame + 1, length - 1);
}

QString OutcomeText(FrameOutcome outcome, uint8_t exceptionCode)
{
    // Built once, at the first call, and then handed out as implicitly shared copies. Only the
    // exception text is put together per call, since it carries the code.
    static const QString Answered = QStringLiteral("answered");
    static const QString OtherDevice = QStringLiteral("for another device");
    static const QString Broadcast = QStringLiteral("broadcast, not answered");
    static const QString BroadcastApplied = QStringLiteral("broadcast, carried out");
    static const QString TooShort = QStringLiteral("too short");
    static const QString BadCrc = QStringLiteral("bad CRC");
    static const QString Incomplete = QStringLiteral("incomplete request");
    static const QString NotAnswered = QStringLiteral("not answered");
    static const QString DeviceBusy = QStringLiteral("dropped: device still answering");
    static const QString BadHeader = QStringLiteral("bad Modbus TCP header, connection closed");
    switch (outcome) {
    case FrameOutcome::Answered: return Answered;
    case FrameOutcome::Exception: return QStringLiteral("exception ") + Hex2(exceptionCode);
    case FrameOutcome::OtherDevice: return OtherDevice;
    case FrameOutcome::Broadcast: return Broadcast;
    case FrameOutcome::BroadcastApplied: return BroadcastApplied;
    case FrameOutcome::TooShort: return TooShort;
    case FrameOutcome::BadCrc: return BadCrc;
    case FrameOutcome::Incomplete: return Incomplete;
    case FrameOutcome::DeviceBusy: return DeviceBusy;
    case FrameOutcome::BadHeader: return BadHeader;
    // Leaves the switch for the return below it, which also serves a value outside the
    // enumeration. Without a default label, a compiler that checks enum switches can point out a
    // new outcome not worded here.
    case FrameOutcome::NotAnswered: break;
    }
    return NotAnswered;
}

QString ReportText(FrameOutcome outcome, uint8_t exceptionCode, const InjectedFaults& injected, int unit, uint8_t servedBy)
{
    QString text;
    // The fault's text stands alone where the reply was suppressed or the outcome is the injected
    // exception itself, which would be named twice. Otherwise both are given: an answered request
    // delayed by 250 ms reads "answered, delayed 250 ms (injected)".
    if (!injected.Any())
        text = OutcomeText(outcome, exceptionCode);
    else if (injected.NoReply || (injected.Exception && outcome == FrameOutcome::Exception) ||
             (injected.Close && injected.CloseAt == CloseWhen::BeforeReply))
        text = InjectedText(injected);
    else
        text = OutcomeText(outcome, exceptionCode) + QStringLiteral(", ") + InjectedText(injected);
    // Names the serving device only if it differs from the addressed one: unit 1 served by 5 ends
    // in " by device 5". A servedBy of 0 adds nothing.
    if (unit >= 0 && servedBy != 0 && servedBy != unit)
        text += QStringLiteral(" by device %1").arg(servedBy);
    return text;
}

QString ReportText(const HandledFrame& frame)
{
    return ReportText(frame.Outcome, frame.ExceptionCode, frame.Injected, frame.Unit, frame.ServedBy);
}

QString RequestSummary(const HandledFrame& frame, const QString& outcome)
{
    return PeerPrefix(frame.Transport, frame.Origin) + DescribeRequest(frame.Unit, frame.Body(), frame.BodyLength()) +
           QStringLiteral(": ") + outcome;
}

QString ReplySummary(const SentReply& sent)
{
    return PeerPrefix(sent.Transport, sent.Origin) + ReplyText(sent);
}

QString ReplyText(const SentReply& sent)
{
    // Whole is the reply all parts belong to, Bytes what this part sent, and MadeLength the length
    // before any cut. The description comes from the whole reply, so each part of a split one is
    // described alike.
    const uint32_t whole = uint32_t(sent.Whole.size());
    if (whole == 0)
        return QString();
    // A reply cut short is described by what is left of it: the fields its
    // head announces are not all there.
    QString text = sent.MadeLength > whole ? Head(sent.Unit, sent.Body(), sent.BodyLength()) +
                                                 QStringLiteral(", %1 of %2 bytes").arg(whole).arg(sent.MadeLength)
                                           : DescribeReply(sent.Unit, sent.Body(), sent.BodyLength());
    if (sent.Parts > 1) {
        const uint32_t length = uint32_t(sent.Bytes.size());
        // Counted from 1. A part other than the first is taken to end where the reply ends, which
        // holds for a split in two: of 9 bytes sent as 4 and 5, part 1 is bytes 1 to 4 and part 2
        // starts at 9 - 5 + 1 = 5 and ends at 9.
        const uint32_t first = (sent.Part == 1 ? 0 : whole - length) + 1;
        text += QStringLiteral(", part %1 of %2 (bytes %3 to %4)")
                    .arg(sent.Part)
                    .arg(sent.Parts)
                    .arg(first)
                    .arg(first + length - 1);
    }
    if (sent.Injected.Corrupt) {
        // A record with the corruption alone, so that InjectedText does not list the split, delay
        // or close of this reply as well.
        InjectedFaults corruption;
        corruption.Corrupt = true;
        corruption.CorruptHow = sent.Injected.CorruptHow;
        text += QStringLiteral(", ") + InjectedText(corruption);
    }
    return text;
}

// The words for the JSON "outcome" key. They go between quotes unescaped, so a new one must hold
// no quote or backslash. The pointers are to string literals and stay valid.
const char* OutcomeCode(FrameOutcome outcome)
{
    switch (outcome) {
    case FrameOutcome::Answered: return "answered";
    case FrameOutcome::Exception: return "exception";
    case FrameOutcome::OtherDevice: return "other-device";
    case FrameOutcome::Broadcast: return "broadcast";
    case FrameOutcome::BroadcastApplied: return "broadcast-applied";
    case FrameOutcome::TooShort: return "too-short";
    case FrameOutcome::BadCrc: return "bad-crc";
    case FrameOutcome::Incomplete: return "incomplete";
    case FrameOutcome::DeviceBusy: return "busy";
    case FrameOutcome::BadHeader: return "bad-header";
    case FrameOutcome::NotAnswered: break;
    }
    return "not-answered";
}

// One code for each fault that struck, or an empty list. The codes are string literals and outlive
// the vector.
std::vector<const char*> FaultCodes(const InjectedFaults& injected)
{
    // In the order the faults act (FaultInjection.h), as InjectedText lists them.
    std::vector<const char*> codes;
    if (injected.NoReply)
        codes.push_back("no-reply");
    if (injected.Exception)
        codes.push_back("exception");
    if (injected.Corrupt) {
        switch (injected.CorruptHow) {
        case Corruption::BadCrc: codes.push_back("bad-crc"); break;
        case Corruption::OtherDevice: codes.push_back("other-device-address"); break;
        case Corruption::CutShort: codes.push_back("cut-short"); break;
        case Corruption::ChangedByte: codes.push_back("changed-byte"); break;
        }
    }
    if (injected.Split)
        codes.push_back("split");
    if (injected.DelayMs > 0)
        codes.push_back("delay");
    if (injected.Close)
        codes.push_back(injected.CloseAt == CloseWhen::BeforeReply ? "closed-before-reply" : "closed-after-reply");
    return codes;
}

namespace {

// The keys every line begins with; time is the caller's, already a JSON
// text's content (digits, '-', ':', '.', 'T', 'Z').
// peer: what JsonPeer gives, after "dir".
QByteArray JsonHead(const QByteArray& time, uint64_t sequence, const char* direction, const QByteArray& peer, int unit,
                    int function)
{
    // The object is left open: whoever calls this adds its further keys, each starting with a
    // comma, and the closing brace. A negative unit or function becomes null, so both keys are
    // present in every such line.
    return "{\"time\": \"" + time + "\", \"seq\": " + QByteArray::number(qulonglong(sequence)) + ", \"dir\": \"" +
           direction + "\"" + peer + ", \"device\": " + (unit >= 0 ? QByteArray::number(unit) : QByteArray("null")) +
           ", \"function\": " + (function >= 0 ? QByteArray::number(function) : QByteArray("null"));
}

QByteArray JsonBytesField(const QByteArray& bytes)
{
    return ", \"bytes\": \"" + bytes.toHex() + "\"";
}

QByteArray JsonFaults(const InjectedFaults& injected)
{
    QByteArray list;
    // The first code gets no comma before it. A split and a 250 ms delay give "faults": ["split",
    // "delay"], "delayMs": 250; without faults the list is written as [].
    for (const char* code : FaultCodes(injected))
        list += (list.isEmpty() ? "\"" : ", \"") + QByteArray(code) + "\"";
    QByteArray text = ", \"faults\": [" + list + "]";
    if (injected.DelayMs > 0)
        text += ", \"delayMs\": " + QByteArray::number(injected.DelayMs);
    return text;
}

}  // namespace

namespace {

bool OffTheLine(const QString& transport)
{
    // An empty transport counts as the serial line, just like the RTU name, so such records get no
    // peer in text or JSON.
    return !transport.isEmpty() && transport != RtuTransport();
}

// The transport's name and the peer are this program's own words and
// addresses: no character in them needs escaping.
QByteArray JsonPeer(const QString& transport, const QString& origin)
{
    if (!OffTheLine(transport))
        return QByteArray();
    return ", \"transport\": \"" + transport.toLatin1() + "\", \"peer\": \"" + origin.toLatin1() + "\"";
}

}  // namespace

QString PeerPrefix(const QString& transport, const QString& origin)
{
    if (!OffTheLine(transport))
        return QString();
    return transport + u' ' + origin + QStringLiteral(": ");
}

QByteArray RequestJson(const QByteArray& time, const HandledFrame& frame)
{
    // A frame too short to be taken is an address and a CRC at most: no
    // function byte.
    const int function = frame.Outcome == FrameOutcome::TooShort ? -1 : frame.Function;
    // The -1 chosen above for a frame that is too short comes out as null.
    QByteArray text =
        JsonHead(time, frame.Sequence, "rx", JsonPeer(frame.Transport, frame.Origin), frame.Unit, function) +
        JsonBytesField(frame.Bytes) + ", \"outcome\": \"" + OutcomeCode(frame.Outcome) + "\"";
    if (frame.Outcome == FrameOutcome::Exception)
        text += ", \"exceptionCode\": " + QByteArray::number(frame.ExceptionCode);
    // The same condition as in ReportText, so the text and the JSON name a serving device in the
    // same cases.
    if (frame.ServedBy != 0 && frame.Unit >= 0 && frame.ServedBy != frame.Unit)
        text += ", \"servedBy\": " + QByteArray::number(frame.ServedBy);
    return text + JsonFaults(frame.Injected) + "}";
}

QByteArray ReplyJson(const QByteArray& time, const SentReply& sent)
{
    // The bytes are those of this part, unlike ReplyText, which describes the whole reply; a split
    // reply is put together again from its parts by "part" and "parts".
    return JsonHead(time, sent.Sequence, "tx", JsonPeer(sent.Transport, sent.Origin), sent.Unit, sent.Function) +
           JsonBytesField(sent.Bytes) + ", \"part\": " + QByteArray::number(sent.Part) +
           ", \"parts\": " + QByteArray::number(sent.Parts) + JsonFaults(sent.Injected) + "}";
}

QByteArray DroppedJson(const QByteArray& time, uint64_t dropped)
{
    // Has no "seq" or "dir" key; a reader tells this line from requests and replies by "dropped".
    return "{\"time\": \"" + time + "\", \"dropped\": " + QByteArray::number(qulonglong(dropped)) + "}";
}

QByteArray IsoTimeNow()
{
    using namespace std::chrono;
    return IsoTime(uint64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()));
}

QByteArray IsoTime(uint64_t us)
{
    // Whole seconds go through the calendar conversion, the remainder becomes the six decimals:
    // 1500000 us gives second 1 and 500000, so 1970-01-01T00:00:01.500000Z.
    const std::time_t seconds = std::time_t(us / 1000000);
    std::tm utc{};
    // Fills the caller's struct, where gmtime would use a static one shared between threads.
    gmtime_r(&seconds, &utc);
    char text[96];  // 27 characters; room for any int the fields could hold
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The result holds only
    // characters that need no escaping in JSON, as JsonHead requires.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(us % 1000000));
    return QByteArray(text);
}

QString TrafficLine(const QString& time, bool transmitted, const uint8_t* frame, uint32_t length, const QString& summary)
{
    // Wraps the caller's memory without copying it; the frame needs to stay valid only during this
    // call, as toHex makes new bytes.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(frame), qsizetype(length));
    // Four columns separated by tabs: time, direction, bytes as spaced upper-case hex, summary. A
    // tab inside the summary would add a column.
    return time + u'\t' + (transmitted ? QStringLiteral("TX") : QStringLiteral("RX")) + u'\t' +
           QString::fromLatin1(bytes.toHex(' ').toUpper()) + u'\t' + summary;
}

QString TrafficLine(const QString& time, bool transmitted, const QByteArray& bytes, const QString& summary)
{
    return TrafficLine(time, transmitted, reinterpret_cast<const uint8_t*>(bytes.constData()), uint32_t(bytes.size()),
                       summary);
}
