#pragma once
// The byte-level operations the Modbus engine uses on the serial component.
#include <cstdint>

class TSeryCommDevice;

// Queues the bytes for sending when the port is open; drops them silently otherwise.
void CommSend(TSeryCommDevice& device, const uint8_t* bytes, uint8_t count);
// Takes one received byte; false at once when the port is closed or nothing waits.
bool CommReadByte(TSeryCommDevice& device, uint8_t& byte);
