#include "modbus/FrameReception.h"

#include "modbus/FrameCodec.h"

uint8_t RxBuf[RxBufSize];

void ReceiveFrames(ReceptionPort& port)
{
    uint16_t fill = 0;
    uint32_t stamp = 0;
    for (;;) {
        uint8_t byte = 0;
        if (port.ReadByte(byte)) {
            // Past 65535 bytes the rest of the burst is discarded and does not
            // renew the stamp, so the frame still ends 11 ms after its last stored byte.
            if (fill < RxBufSize) {
                RxBuf[fill++] = byte;
                stamp = port.TickNow();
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
        if (Crc16(RxBuf, fill) == 0) {
            port.Dispatch(RxBuf, fill);
            port.FrameAccepted();
        } else {
            port.FrameDropped(RxBuf, fill);
        }
        fill = 0;
    }
}
