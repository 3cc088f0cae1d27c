#pragma once
// Bus mode reception: frames are cut by the line's real silences, as a device
// on a shared RS-485 bus cuts them. The serial link stamps every chunk of
// received bytes with a monotonic microsecond clock when it arrives; a frame
// ends where the next chunk comes 3.5 character times or more after the one
// before, or as soon as the bytes so far form a complete request of a served
// function with a good CRC (so a reply never waits for the silence).
// Frames with a good CRC are dispatched, others dropped, as in the polled
// reception, except that a dropped frame that ends with a whole served
// request gives that request up for dispatch; other devices' requests and
// their replies are cut by their own gaps and ignored by the dispatcher's
// address check.

#include "modbus/FrameReception.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// 3.5 character times at the line settings, in microseconds; above 19200
// bit/s at least 1750 µs, as the serial-line rules of Modbus fix it there.
// bitsPerCharacter counts start, data, parity and stop bits (1.5 stop bits
// included as 1.5).
uint32_t BusSilenceUs(int bitsPerSecond, double bitsPerCharacter);

class BusReception {
public:
    explicit BusReception(FrameTarget& target) : Target(target) {}

    void SetSilenceUs(uint32_t silenceUs) { SilenceUs = silenceUs; }
    uint32_t Silence() const { return SilenceUs; }

    // Bytes that arrived together, stamped when they arrived. A frame under
    // way whose silence has passed by then ends first. An exception from the
    // dispatch leaves at once: the frame is gone, and so are the chunk's bytes
    // after it.
    void Arrived(const uint8_t* bytes, size_t count, uint64_t stampUs);
    // Ends the frame under way when its silence has passed by nowUs.
    void Poll(uint64_t nowUs);
    // When the frame under way ends if nothing more arrives; none without one.
    std::optional<uint64_t> Deadline() const;
    // Drops the frame under way (the mode was switched, the port closed).
    void Reset() { Fill = 0; }

private:
    bool CompleteRequest() const;
    uint32_t RequestAtEnd(uint32_t length) const;
    void EndFrame();

    FrameTarget& Target;
    uint32_t SilenceUs = 1750;
    uint8_t Buf[RxBufSize] = {};
    uint32_t Fill = 0;
    uint64_t LastUs = 0;  // arrival of the frame's last chunk
};
