#pragma once
// Words for a frame in the traffic view: who it is for, the function, and
// the fields that matter for that function.
//   request:  "device 1, function 03, start 0, quantity 10"
//             "device 1, function 06, address 5, value 1234"
//   reply:    "device 1, function 03, 20 data bytes"
//             "device 1, function 83, exception 02"
// Fields past the end of a short frame are left out. And the same frames as
// JSON lines for a program that reads the monitor (RequestJson, ReplyJson).
// All of them are made from the bus's events (BusEvents.h).

#include "modbus/BusEvents.h"
#include "modbus/FaultInjection.h"
#include "modbus/RequestDispatcher.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

// The words for a request or a reply of a unit, from what follows its unit
// address (the function byte first); fields past the end are left out.
QString DescribeRequest(int unit, const uint8_t* body, uint32_t length);
QString DescribeReply(int unit, const uint8_t* body, uint32_t length);
// The same of a whole RTU frame, its address first.
QString DescribeRequest(const uint8_t* frame, uint32_t length);
QString DescribeReply(const uint8_t* frame, uint32_t length);

// What became of a received frame: "answered", "exception 02", "for another
// device", "broadcast", "too short", "bad CRC", "incomplete request", "not
// answered", "dropped: device still answering".
QString OutcomeText(FrameOutcome outcome, uint8_t exceptionCode);

// The outcome with the faults injected into it: "answered, delayed 250 ms
// (injected)"; an injected exception or no reply stands alone. A request
// served by a device at one of its added addresses names the device: unit is
// the address the request named (-1 for none), servedBy the device's own
// address, 0 for none ("answered by device 17").
QString ReportText(FrameOutcome outcome, uint8_t exceptionCode, const InjectedFaults& injected, int unit = -1,
                   uint8_t servedBy = 0);
QString ReportText(const HandledFrame& frame);

// What the traffic monitor says of a received frame with what became of it:
// "device 1, function 03, start 0, quantity 10: answered"; off the serial
// line after its PeerPrefix ("tcp 127.0.0.1:40112: device 1, ...").
QString RequestSummary(const HandledFrame& frame, const QString& outcome);
// What it says of bytes sent, as what they are: a whole reply ("device 1,
// function 03, 20 data bytes"); a part of a split one, named by the whole
// ("device 1, function 03, 20 data bytes, part 2 of 2 (bytes 13 to 25)"); a
// reply cut short by what is left of it ("device 1, function 03, 24 of 25
// bytes, cut short (injected)"); a corrupted one with what was done ("...,
// bad CRC (injected)"); off the serial line after its PeerPrefix.
QString ReplySummary(const SentReply& sent);
// The same without the peer.
QString ReplyText(const SentReply& sent);

// The stable codes of the JSON monitor: "answered", "exception",
// "other-device", "broadcast", "broadcast-applied", "too-short", "bad-crc",
// "incomplete", "not-answered", "busy"; and of the faults injected:
// "no-reply", "delay", "exception", "bad-crc", "other-device-address",
// "cut-short", "changed-byte", "split".
const char* OutcomeCode(FrameOutcome outcome);
std::vector<const char*> FaultCodes(const InjectedFaults& injected);

// One JSON object on one line, no line end, of a received frame:
//   {"time": T, "seq": 7, "dir": "rx", "device": 17, "function": 3,
//    "bytes": "1103000000044699", "outcome": "answered", "faults": []}
// with "exceptionCode" beside an exception, "servedBy" for a request served
// at an added address, "delayMs" beside a delay; "function" is null where the
// frame has no function byte (too short). A frame of a transport other than
// the serial line names it and its peer after "dir": "transport": "tcp",
// "peer": "127.0.0.1:40112"; so does a reply.
QByteArray RequestJson(const QByteArray& time, const HandledFrame& frame);
// Of bytes sent: the request's "seq", "dir": "tx", the device and function of
// the whole reply as sent, "bytes" of this part, "part" and "parts", the
// request's "faults".
QByteArray ReplyJson(const QByteArray& time, const SentReply& sent);
// The monitor's line for lines a slow reader lost: {"time": T, "dropped": 356}.
QByteArray DroppedJson(const QByteArray& time, uint64_t dropped);
// The wall clock in UTC, ISO 8601 with the date and microseconds:
// "2026-12-17T06:01:08.437123Z"; and the same of a time given in
// microseconds since 1970.
QByteArray IsoTimeNow();
QByteArray IsoTime(uint64_t usSinceEpoch);

// "tcp 127.0.0.1:40112: ", what a monitor line puts before the summary of a
// frame or reply of a transport other than the serial line; empty for that.
QString PeerPrefix(const QString& transport, const QString& origin);

// One line of a traffic log, saved or printed: the time, RX or TX, the bytes
// in upper-case hex apart by blanks, the summary; apart by tabs, no line end.
QString TrafficLine(const QString& time, bool transmitted, const uint8_t* frame, uint32_t length, const QString& summary);
QString TrafficLine(const QString& time, bool transmitted, const QByteArray& bytes, const QString& summary);
