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

uint32_t ReceiveFrames(ReceptionPort& port, PolledFrame& frame)
{
    uint8_t* const bytes = frame.Bytes;
    for (;;) {
        uint8_t byte = 0;
        uint32_t arrived = 0;
        if (port.ReadByte(byte, arrived)) {
            // A byte that came more than 11 ms after the frame's last one
            // begins the next frame, however late the run reads them both.
            // The frame is emptied before its dispatch: one that raises is lost.
            if (frame.Fill > 0 && TicksSince(arrived, frame.Stamp) > FrameGapMs) {
                const uint16_t length = frame.Fill;
                frame.Fill = 0;
                EndFrame(port, bytes, length);
            }
            // Past 65535 bytes the rest of the burst is discarded and does not
            // renew the stamp, so the frame still ends 11 ms after its last stored byte.
            if (frame.Fill < RxBufSize) {
                bytes[frame.Fill++] = byte;
                frame.Stamp = arrived;
            }
            continue;
        }
        if (frame.Fill == 0)
            return 0;
        const uint32_t elapsed = TicksSince(port.TickNow(), frame.Stamp);
        if (elapsed < FrameGapMs)
            return FrameGapMs - elapsed;
        const uint16_t length = frame.Fill;
        frame.Fill = 0;
        EndFrame(port, bytes, length);
    }
}
