#pragma once
// Words for a frame in the traffic view: who it is for, the function, and
// the fields that matter for that function.
//   request:  "device 1, function 03, start 0, quantity 10"
//             "device 1, function 06, address 5, value 1234"
//   reply:    "device 1, function 03, 20 data bytes"
//             "device 1, function 83, exception 02"
// Fields past the end of a short frame are left out.

#include "modbus/FaultInjection.h"
#include "modbus/RequestDispatcher.h"

#include <QString>
#include <cstdint>

QString DescribeRequest(const uint8_t* frame, uint32_t length);
QString DescribeReply(const uint8_t* frame, uint32_t length);

// What became of a received frame: "answered", "exception 02", "for another
// device", "broadcast", "too short", "bad CRC", "incomplete request", "not
// answered", "dropped: device still answering".
QString OutcomeText(FrameOutcome outcome, uint8_t exceptionCode);

// The outcome with the faults injected into it: "answered, delayed 250 ms
// (injected)"; an injected exception or no reply stands alone. A request
// served by a device at one of its added addresses names the device: servedBy
// is the device's own address, 0 for none ("answered by device 17").
QString ReportText(FrameOutcome outcome, uint8_t exceptionCode, const InjectedFaults& injected,
                   const uint8_t* frame = nullptr, uint8_t servedBy = 0);

// What the traffic monitor says of one entry: a received frame with what
// became of it ("device 1, function 03, start 0, quantity 10: answered"), or
// a reply sent ("device 1, function 03, 20 data bytes").
QString EntrySummary(bool transmitted, const uint8_t* frame, uint32_t length, const QString& outcome);

// One line of a traffic log, saved or printed: the time, RX or TX, the bytes
// in upper-case hex apart by blanks, the summary; apart by tabs, no line end.
QString TrafficLine(const QString& time, bool transmitted, const uint8_t* frame, uint32_t length,
                    const QString& summary);
