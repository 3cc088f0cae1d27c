#pragma once
// CSV register lists for the benchmarks: a header line, then one
// "0xAAAA,value" line per address from 0 up, filled to an exact byte size by
// widening the header (the import skips the header line whole).
#include <QByteArray>
#include <cstdio>

// bitValues: coil-style values 0/1; otherwise register values 0..65535 in decimal.
// Returns the bytes and the number of data lines through `lines`.
inline QByteArray MakeCsv(int totalBytes, bool bitValues, int* lines = nullptr)
{
    const QByteArray header = "address,value";
    QByteArray body;
    int count = 0;
    char line[32];
    for (int address = 0; address < 65536; ++address) {
        const unsigned value = bitValues ? unsigned(address & 1) : unsigned((address * 7919u) & 0xFFFF);
        const int n = std::snprintf(line, sizeof line, "0x%04X,%u\n", unsigned(address), value);
        // Keep room for the header and its line end.
        if (header.size() + 1 + body.size() + n > totalBytes)
            break;
        body.append(line, n);
        ++count;
    }
    QByteArray out = header;
    out.append(QByteArray(totalBytes - int(header.size()) - 1 - int(body.size()), ' '));
    out.append('\n');
    out.append(body);
    if (lines)
        *lines = count;
    return out;
}
