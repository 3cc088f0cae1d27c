#pragma once
// Saves of the devices that never hold up a reply: the devices are copied
// at once, between two requests, on the thread that serves them (a
// DeviceSnapshot: plain arrays, about a millisecond for the largest bus),
// and the copy's text is built and written on a thread of the saves' own,
// one save after another in the order asked. What each save came to is told
// on the thread that owns this object, once its file is written.
//
// Going away, it waits for the saves under way at most FinishWaitMs; one
// still running then finishes unheard (its copy is its own).

#include "slave/DeviceLoad.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class TSlaveBus;

class TDeviceSaves : public QObject {
    Q_OBJECT
public:
    static constexpr int FinishWaitMs = 60000;

    explicit TDeviceSaves(QObject* parent = nullptr);
    ~TDeviceSaves() override;

    // Copies the bus now and writes it to path on the saves' thread; done
    // hears the failure's message (EDeviceFile's, naming the file) or an
    // empty text. A copy refused (a row whose key is no address ...) raises
    // EDeviceFile here, and nothing is written.
    void Save(const QString& path, TSlaveBus& bus, std::function<void(const QString& failure)> done);
    // The same for a copy already taken.
    void Save(const QString& path, BusSnapshot taken, std::function<void(const QString& failure)> done);
    // Copies the bus now, writes it on the saves' thread after the saves
    // already asked, and waits at most ms for it: the failure's message, or
    // an empty text. A copy refused raises EDeviceFile here.
    QString SaveAndWait(const QString& path, TSlaveBus& bus, int ms);
    // Waits at most ms for every save asked so far to be written; whether
    // they were. Their done is still told through the event loop.
    bool Finish(int ms);
    // Saves asked and not yet written.
    int Pending() const;

private:
    // A thread takes the jobs unless one does; called with the lock held.
    void Start();

    struct Shared;
    std::shared_ptr<Shared> State;
};
