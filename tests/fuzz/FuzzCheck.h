#pragma once
// Shared pieces of the fuzz programs: the failure report and the CRC of the
// serial line computed bit by bit, so that expected frames never come from
// the table-driven code under test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken oracle: says which and where, then aborts so that libFuzzer keeps
// the input as a crash.
#define FUZZ_CHECK(condition, ...)                                                                                     \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #condition);                       \
            std::fprintf(stderr, __VA_ARGS__);                                                                         \
            std::fprintf(stderr, "\n");                                                                                \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// For the fuzz programs' own per-byte loops: no coverage callbacks there, so
// the time goes to the code under test and its coverage alone guides the
// fuzzer.
#if defined(__clang__)
#define FUZZ_NOT_GUIDED __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_NOT_GUIDED
#endif

// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001, no final
// XOR. Sent low byte first; over a message followed by its CRC it gives 0.
FUZZ_NOT_GUIDED inline uint16_t BitwiseCrc16(const uint8_t* bytes, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t n = 0; n < length; ++n) {
        crc ^= bytes[n];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}
