#include "modbus/FrameReception.h"

#include "modbus/FrameCodec.h"

namespace {

void EndFrame(ReceptionPort& port, const uint8_t* bytes, uint16_t fill)
{
    if (Crc16(bytes, fill) == 0) {
        port.Dispatch(bytes, fill);
        port.FrameAccepted();
    } else {
        port.FrameDropped(bytes, fill);
    }
}

}  // namespace

void ReceiveFrames(ReceptionPort& port, PolledFrame& frame)
{
    uint8_t* const bytes = frame.Bytes;
    uint16_t fill = 0;
    uint32_t stamp = 0;  // arrival tick of the frame's last stored byte
    for (;;) {
        uint8_t byte = 0;
        uint32_t arrived = 0;
        if (port.ReadByte(byte, arrived)) {
            // A byte that came more than 11 ms after the frame's last one
            // begins the next frame, however late the run reads them both.
            if (fill > 0 && TicksSince(arrived, stamp) > FrameGapMs) {
                const uint16_t length = fill;
                fill = 0;
                EndFrame(port, bytes, length);
            }
            // Past 65535 bytes the rest of the burst is discarded and does not
            // renew the stamp, so the frame still ends 11 ms after its last stored byte.
            if (fill < RxBufSize) {
                bytes[fill++] = byte;
                stamp = arrived;
            }
            continue;
        }
        if (fill == 0)
            return;
        const uint32_t elapsed = TicksSince(port.TickNow(), stamp);
        if (elapsed < FrameGapMs) {
            port.WaitForByte(FrameGapMs - elapsed);
            continue;
        }
        const uint16_t length = fill;
        fill = 0;
        EndFrame(port, bytes, length);
    }
}
