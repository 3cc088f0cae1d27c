#pragma once
// SerialChannel: what the GUI thread and the port's thread (SerialWorker)
// share. Everything else of either side stays on its own thread.
//
// Who writes what, and under which lock:
//   Active          the worker sets it once an open is complete and clears it
//                   on a close or a loss; the GUI thread only reads it.
//   Rx, RxChunks    under RxLock. One producer, the worker (PutReceived, as it
//                   reads the port); one consumer, the GUI thread
//                   (TakeReceived, TakeChunk). ResizeRx comes from the GUI
//                   thread, StartSession from the worker while the GUI thread
//                   waits for the open.
//   RxArrived       notified by the worker after bytes went in and on a close;
//                   WaitForReceived sleeps on it with RxLock.
//   Tx, Fd,         under TxLock. The GUI thread puts bytes in Tx or writes
//   PortBuffered    them directly (WriteDirect); the worker takes them out
//                   and keeps PortBuffered. Only the worker sets Fd: to the
//                   descriptor once the port is open (StartSession), to -1
//                   before it closes it (EndSession), so no direct write ever
//                   reaches a descriptor that is closed or reused.
//   NotifyArrival,  atomics. The GUI thread switches NotifyArrival; the worker
//   ArrivalPending  sets ArrivalPending as it sends a report and the GUI
//                   thread clears it on receipt, before it drains Rx.
//   Server          under ServerLock, which the worker holds while it calls
//                   it; set by the GUI thread (TSeryCommDevice::SetArrivalServer).
// Nothing holds both RxLock and TxLock at once; the server takes either as
// it reads and writes, with ServerLock held.

#include "serial/ByteRing.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

struct SerialChannel {
    explicit SerialChannel(int queueSize) : Rx(queueSize), Tx(queueSize) {}

    std::atomic<bool> Active{false};

    // Receive side. The bytes keep the chunks they arrived in: each chunk's
    // arrival time (monotonic microseconds, taken by the worker as it read
    // them) and how many of its bytes are still queued. A chunk that finds
    // the queue full keeps only what fit; one that fit not at all leaves no
    // record.
    struct Chunk {
        uint64_t ArrivedUs;
        int Bytes;
    };
    std::mutex RxLock;
    std::condition_variable RxArrived;
    ByteRing Rx;
    std::deque<Chunk> RxChunks;

    // Caller holds RxLock for these four.
    // Queues what fits of a chunk read at arrivedUs; returns how much.
    int PutReceived(const uint8_t* bytes, int count, uint64_t arrivedUs);
    // Takes up to count of the oldest bytes, across chunks.
    int TakeReceived(uint8_t* out, int count);
    // Takes up to count bytes of the oldest chunk, and its arrival time; the
    // rest of the chunk keeps that time.
    int TakeChunk(uint8_t* out, int count, uint64_t& arrivedUs);
    // A new size empties the queue and its chunk record.
    void ResizeRx(int size);

    // With NotifyArrival on, the worker reports received bytes to the GUI
    // thread; ArrivalPending keeps it to one report on its way at a time.
    std::atomic<bool> NotifyArrival{false};
    std::atomic<bool> ArrivalPending{false};

    // With NotifyArrival on, what serves the received bytes on the worker's
    // thread before any report: true when it did (no report then).
    std::mutex ServerLock;
    std::function<bool()> Server;
    bool Serve()
    {
        const std::lock_guard<std::mutex> held(ServerLock);
        return Server && Server();
    }

    // Transmit side. While the port's own buffer is empty and nothing waits
    // in Tx, a write goes straight to the device from the thread that makes
    // it, without waking the worker; the rest waits in Tx for the worker.
    std::mutex TxLock;
    ByteRing Tx;
    int Fd = -1;                // the open port's descriptor; -1 when closed
    bool PortBuffered = false;  // bytes wait in QSerialPort's own buffer

    // Caller holds TxLock for these two.
    // Writes what the device takes at once, when the order allows it: never
    // while bytes wait in Tx or in the port's buffer, nor without a
    // descriptor. Returns how many bytes went out.
    int WriteDirect(const uint8_t* bytes, int count);
    // Writes what the device takes at once, whatever waits: the worker's way
    // of sending Tx's oldest bytes. 0 without a descriptor, on a full line
    // (EAGAIN) or a failure; the caller keeps the rest.
    int WriteToDevice(const uint8_t* bytes, int count);

    // The port was opened on fd. It starts clean: what was received before,
    // and what was queued for sending while the port was closed, would
    // answer or ask something stale, so both queues and the chunk record are
    // emptied. Takes each lock in turn.
    void StartSession(int fd);
    // The descriptor is about to be closed: no more direct writes. Takes TxLock.
    void EndSession();
};
