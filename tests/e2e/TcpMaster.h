#pragma once
// libmodbus as a Modbus TCP master of a headless run's listener, and the
// port a listener of the ready line took.
#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <modbus.h>

// "tcp 127.0.0.1:40112" in the ready line: 40112; -1 without such a listener.
inline int ListenerPort(const QByteArray& ready, const char* kind)
{
    const QRegularExpression pattern(QStringLiteral("(?:, |on )%1 127\\.0\\.0\\.1:(\\d+)").arg(QLatin1String(kind)));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(ready));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

class TcpMaster {
public:
    TcpMaster(int port, int unit, int timeoutMs = 2000) : Ctx(modbus_new_tcp("127.0.0.1", port))
    {
        if (Ctx) {
            modbus_set_slave(Ctx, unit);
            modbus_set_response_timeout(Ctx, uint32_t(timeoutMs / 1000), uint32_t(timeoutMs % 1000) * 1000);
            if (modbus_connect(Ctx) != 0) {
                modbus_free(Ctx);
                Ctx = nullptr;
            }
        }
    }
    ~TcpMaster()
    {
        if (Ctx) {
            modbus_close(Ctx);
            modbus_free(Ctx);
        }
    }
    TcpMaster(const TcpMaster&) = delete;
    TcpMaster& operator=(const TcpMaster&) = delete;

    bool Connected() const { return Ctx != nullptr; }
    void SetUnit(int unit) { modbus_set_slave(Ctx, unit); }
    // The values read; none on a failure, its errno in Errno.
    std::vector<uint16_t> Read(int address, int count)
    {
        std::vector<uint16_t> values(static_cast<size_t>(count));
        if (modbus_read_registers(Ctx, address, count, values.data()) != count) {
            Errno = errno;
            return {};
        }
        return values;
    }
    bool Write(int address, uint16_t value) { return modbus_write_register(Ctx, address, value) == 1; }
    // As a master does after its connection was closed under it.
    bool Reconnect()
    {
        modbus_close(Ctx);
        return modbus_connect(Ctx) == 0;
    }

    int Errno = 0;

private:
    modbus_t* Ctx;
};
