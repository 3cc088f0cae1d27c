#pragma once
// Frames for tests: hex text in, bytes out, and a CRC computed bit by bit
// (the textbook CRC-16/MODBUS loop) so expected frames never come from the
// table-driven code under test.
#include "modbus/FrameCodec.h"
#include "modbus/RequestDispatcher.h"
#include "support/BitwiseCrc.h"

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
    return BitwiseCrc16(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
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

inline const uint8_t* Raw(const QByteArray& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

// Records every PDU a reply builder hands over.
struct PduRecorder final : PduSink {
    std::vector<QByteArray> Pdus;
    void PutPdu(const uint8_t* bytes, uint16_t count) override
    {
        Pdus.emplace_back(reinterpret_cast<const char*>(bytes), count);
    }
};

// The reply PDU a dispatch made, empty for none.
inline QByteArray ReplyPdu(const DispatchResult& result)
{
    return QByteArray(reinterpret_cast<const char*>(result.Reply), result.ReplyLength);
}
