#pragma once
// Protocol additions beyond the six functions a device serves, each off
// unless chosen; with all off a device answers 01 to 06 and 16, exception 01
// for every other function, and ignores every frame for address 0.
//   MoreFunctions  also serves 07 read exception status, 08/00 diagnostics
//                  echo, 15 write multiple coils, 17 report server ID, 22
//                  mask write register, 23 read/write multiple registers and
//                  43/14 read device identification;
//   Broadcast      a write (05, 06, 15, 16, 22) for address 0 is carried out
//                  and never answered; any other frame for address 0 is ignored;
//   MoreAddresses  device addresses 1 to 247 answered too, from the same
//                  device, each reply carrying its request's address.

#include <QString>

#include <cstdint>
#include <vector>

struct ProtocolOptions {
    bool MoreFunctions = false;
    bool Broadcast = false;
    std::vector<uint8_t> MoreAddresses;  // sorted, each once

    bool Answers(uint8_t address) const;  // one of MoreAddresses
    // The addresses a device at `own` answers with these options: its own
    // (unless 0, no address) and the added ones, sorted, each once.
    std::vector<uint8_t> AnsweredAddresses(uint8_t own) const;
};

constexpr uint8_t LowestDeviceAddress = 1;
constexpr uint8_t HighestDeviceAddress = 247;

// Reads a list such as "2, 5-8": addresses and ranges of 1 to 247, decimal or
// 0x hex, apart by commas or blanks; empty text is the empty list. Sorted,
// each address once. False (and the list untouched) when the text is not such
// a list.
bool ParseAddressList(const QString& text, std::vector<uint8_t>& addresses);
