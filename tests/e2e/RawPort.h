#pragma once
// The master end of the link opened with plain POSIX calls, for frames that a
// Modbus library will not send: bad CRCs, odd lengths, two frames at once.
#include <QByteArray>
#include <QString>

class RawPort {
public:
    RawPort() = default;
    ~RawPort();
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    bool Open(const QString& device, QString* error);  // raw mode, non-blocking

    // Throws away whatever the port has received so far.
    void Discard();
    // The whole request in one write() call, so that it arrives as one burst.
    bool Write(const QByteArray& bytes);
    // Collects bytes until `count` came or `timeoutMs` ran out, then takes
    // whatever else is already waiting, so that a reply too long shows.
    QByteArray Read(int count, int timeoutMs);
    // Everything that arrives within the window.
    QByteArray Listen(int windowMs) { return Read(1 << 20, windowMs); }

    // Discard, write the request, read as many bytes as `expected` holds.
    QByteArray Exchange(const QByteArray& request, const QByteArray& expected, int timeoutMs = 2000);

private:
    int Fd = -1;
};
