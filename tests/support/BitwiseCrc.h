#pragma once
// The Modbus CRC computed bit by bit from its rule (polynomial 0xA001
// reflected, start 0xFFFF), sharing no code with the table-driven one the
// program uses, so that the tests and the benchmarks check frames against
// an independent oracle. A frame followed by its CRC gives 0.

#include <cstddef>
#include <cstdint>

inline uint16_t BitwiseCrc16(const uint8_t* bytes, size_t count)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}
