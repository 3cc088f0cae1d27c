#pragma once
// ByteRing: the serial component's receive and transmit queue. A ring of
// Size() bytes that holds Size() - 1 of them (one slot stays free so that
// "empty" and "full" differ); bytes that find it full are dropped, the oldest
// ones stay. Not locked: its owner holds the mutex.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class ByteRing {
public:
    explicit ByteRing(int size) { Resize(size); }

    // Empties the ring. A size below 1 makes a ring of 1 byte, which holds nothing.
    void Resize(int size)
    {
        Buffer.assign(size_t(std::max(size, 1)), 0);
        Head = Tail = 0;
    }
    int Size() const { return int(Buffer.size()); }
    int Count() const { return int((Tail + Buffer.size() - Head) % Buffer.size()); }
    int Free() const { return Size() - 1 - Count(); }

    // Appends as many of the bytes as fit; returns how many were taken.
    int Put(const uint8_t* bytes, int count)
    {
        const int n = std::clamp(count, 0, Free());
        for (int i = 0; i < n; ++i) {
            Buffer[Tail] = bytes[i];
            Tail = (Tail + 1) % Buffer.size();
        }
        return n;
    }

    // Moves up to count of the oldest bytes to out; returns how many.
    int Take(uint8_t* out, int count)
    {
        const int n = std::clamp(count, 0, Count());
        for (int i = 0; i < n; ++i) {
            out[i] = Buffer[Head];
            Head = (Head + 1) % Buffer.size();
        }
        return n;
    }

private:
    std::vector<uint8_t> Buffer;
    size_t Head = 0;  // oldest byte
    size_t Tail = 0;  // where the next byte goes
};
