#pragma once
// Frame reception: drains the bytes the serial link has queued, cuts them into
// frames at a silence of 11 ms, drops frames with a wrong CRC and dispatches
// the good ones. A run never waits: it takes what is queued, ends the frames
// whose silence has passed, and leaves the frame under way (its bytes and the
// arrival tick of its last one) in PolledFrame for the next run, saying how
// long its silence still has to run. The caller runs it again then (the
// transport's silence alarm), so a frame ends 11 ms after its last byte
// whichever run sees it end, and a frame may span any number of runs.
//
// The silence is measured between the ticks at which the bytes arrived, not
// when the run reads them: a run starts up to a poll period after the bytes
// came, so stray bytes and a request that followed them 15 ms later are read
// in one go, and only their arrival ticks tell the two frames apart.
//
// Time and bytes come in through ReceptionPort so the gap, the 32-bit tick
// wrap and the buffer overflow can be tested with a scripted clock.

#include <cstdint>

constexpr uint32_t FrameGapMs = 11;  // a frame ends after at least 11 ms without a byte
constexpr int RxBufSize = 65535;     // bytes of one frame kept; later ones are discarded

// Where received frames go: the dispatcher and the activity indicator.
class FrameTarget {
public:
    // A frame that passed the CRC test.
    virtual void Dispatch(const uint8_t* frame, uint16_t length) = 0;
    // After the frame was dispatched: light the activity indicator.
    virtual void FrameAccepted() = 0;
    // A frame that failed the CRC test and is dropped (for a traffic view).
    virtual void FrameDropped(const uint8_t* frame, uint16_t length)
    {
        (void)frame;
        (void)length;
    }

protected:
    ~FrameTarget() = default;
};

class ReceptionPort : public FrameTarget {
public:
    // The oldest received byte and the tick (TickNow's counter) at which it
    // arrived; false when none waits.
    virtual bool ReadByte(uint8_t& byte, uint32_t& arrivedTick) = 0;
    virtual uint32_t TickNow() = 0;

protected:
    ~ReceptionPort() = default;
};

// (now - stamp) modulo 2^32: the milliseconds since stamp, across a counter wrap.
inline uint32_t TicksSince(uint32_t now, uint32_t stamp)
{
    return now - stamp;
}

// The frame a polled reception is cutting, kept from one run to the next:
// each reception has its own, made once, never allocated per frame.
struct PolledFrame {
    uint16_t Fill = 0;   // bytes stored; 0: no frame under way
    uint32_t Stamp = 0;  // arrival tick of the last stored byte
    uint8_t Bytes[RxBufSize];

    // Drops the frame under way.
    void Clear() { Fill = 0; }
};

// One run of the reception loop. A frame ends when a byte arrives more than
// 11 ms after its last stored byte arrived, or when none has arrived 11 ms
// after it by the time the run looks. Returns the milliseconds the frame
// under way still needs before its silence has passed (1 to 11), or 0 when
// none is under way. An exception from Dispatch leaves at once: the frame is
// lost, and so is the byte whose arrival ended it; the bytes still queued
// wait for the next run.
uint32_t ReceiveFrames(ReceptionPort& port, PolledFrame& frame);
