#pragma once
// Frames for tests: hex text in, bytes out, and a CRC computed bit by bit
// (the textbook CRC-16/MODBUS loop) so expected frames never come from the
// table-driven code under test.
#include "modbus/FrameCodec.h"
#include "modbus/RequestDispatcher.h"

#include <QByteArray>
#include <cstdint>
#include <string>
#include <vector>

inline QByteArray Hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

inline uint16_t ReferenceCrc(const QByteArray& bytes)
{
    uint16_t crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= uint8_t(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// Appends the CRC low byte first, as it travels on the wire.
inline QByteArray WithCrc(QByteArray frame)
{
    const uint16_t crc = ReferenceCrc(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

inline QByteArray WithCrc(const char* hex)
{
    return WithCrc(Hex(hex));
}

inline std::string Spaced(const QByteArray& bytes)
{
    return bytes.toHex(' ').toUpper().toStdString();
}

// Records every frame handed to the link.
struct RecordingSink : FrameSink {
    std::vector<QByteArray> Frames;
    void CommSend(const uint8_t* bytes, uint8_t count) override
    {
        Frames.emplace_back(reinterpret_cast<const char*>(bytes), count);
    }
};

// Dispatches one frame and hands its reply to the sink, as the engine sends
// it: also when the dispatch raises after the reply was made.
inline void DispatchAndSend(SlaveContext& slave, const uint8_t* frame, uint32_t length, FrameSink& sink)
{
    DispatchResult result;
    try {
        ProcessRequest(slave, frame, length, result);
    } catch (...) {
        if (result.ReplyLength)
            sink.CommSend(result.Reply, result.ReplyLength);
        throw;
    }
    if (result.ReplyLength)
        sink.CommSend(result.Reply, result.ReplyLength);
}
