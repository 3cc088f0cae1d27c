#pragma once
// What a request of each served function looks like, in one place for both
// receptions and the dispatcher. Offsets in bytes, 16-bit fields big-endian,
// the CRC last:
//
//   function     0        1         2..3            4..5       6            7..
//   01 02 03 04  device   function  start address   quantity   CRC
//   05           device   0x05      coil address    value      CRC
//   06           device   0x06      register addr   value      CRC
//   16 (0x10)    device   0x10      start address   quantity   byte count   byte count bytes, CRC
//
// and with the protocol additions on:
//   07, 17       device   function  CRC
//   08           device   0x08      sub-function    data       CRC
//   15 (0x0F)    device   0x0F      start address   quantity   byte count   byte count bytes, CRC
//   22 (0x16)    device   0x16      address         AND mask   OR mask (6..7), CRC
//   23 (0x17)    device   0x17      read start      read qty   write start (6..7), write qty (8..9),
//                                                              byte count (10), byte count bytes, CRC
//   43 (0x2B)    device   0x2B      MEI type 0x0E, read device id code, object id, CRC
//
// Replies, for telling other devices' traffic apart on a shared line: the
// whole frame, CRC included, follows from the header for
//   01 02 03 04, 23, 17    3 + byte count (offset 2) + 2
//   05 06 15 16, 08        8 (08: the echo of sub-function and data)
//   22                     10
//   07                     5 (device, function, status, CRC)
//   an exception (0x80 +)  5
// and not for 43, whose objects run on.

#include <cstdint>

constexpr int TableSize = 65536;            // one cell for every Modbus data address, no offset
constexpr int MaxRequestFrame = 256;        // the largest Modbus RTU frame
constexpr uint32_t FixedRequestLength = 8;  // 6 field bytes + CRC
constexpr uint32_t CrcLength = 2;
// The same requests as PDUs (the frame without its device address and CRC):
// the offsets above less one.
constexpr uint32_t PduWriteMultipleHeader = 6;  // fields before the values of 15 and 16
constexpr uint32_t PduReadWriteHeader = 10;     // fields of 23 before the register values
constexpr uint32_t WriteMultipleHeader = PduWriteMultipleHeader + 1;
constexpr uint32_t ReadWriteHeader = PduReadWriteHeader + 1;

// 01 to 06 and 16, and with moreFunctions 07, 08, 15, 17, 22, 23 and 43:
// every other function code is answered with exception 01.
bool IsServedFunction(uint8_t function, bool moreFunctions = false);

// The whole length of the served request PDU that starts with the `available`
// bytes given; 0 when the function is not served, or its byte count has not
// come yet.
uint32_t PduRequestLength(const uint8_t* pdu, uint32_t available, bool moreFunctions = false);
// The same for an RTU frame: its whole length, CRC included.
uint32_t RequestLength(const uint8_t* request, uint32_t available, bool moreFunctions = false);

// Whether a reply of the function has a length its header gives: an
// exception, or a function that is served (see IsServedFunction) other than 43.
bool HasReplyLayout(uint8_t function, bool moreFunctions = false);
// The whole length of the reply frame that starts with the `available`
// bytes given, CRC included; 0 when the function has no reply layout, its
// byte count has not come yet, or the count is one that no such reply
// carries (none, more than 250 bytes, or an odd number of register bytes).
uint32_t ReplyLength(const uint8_t* reply, uint32_t available, bool moreFunctions = false);
