#pragma once
// A list file of the largest size an import takes (one byte under the size
// it refuses): rows from address 0 up, each holding its address + 1.
#include "registers/CsvImport.h"

#include <QByteArray>

inline QByteArray LargestList()
{
    QByteArray text = "address,value\r\n";
    for (int address = 0;; ++address) {
        const QByteArray line = QByteArray::number(address) + "," + QByteArray::number(address + 1) + "\r\n";
        if (text.size() + line.size() > CsvReadBufferSize - 1)
            break;
        text += line;
    }
    return text;
}
