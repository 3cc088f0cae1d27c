#pragma once
// TUnsavedDevices: whether the devices differ from the device file last
// saved or loaded (or, before either, from how the window started), and which
// file that is. The window's title shows both, and closing the window asks
// before such changes are lost.
//
// What counts is what the operator changed of what a device file holds:
// cells stored from the lists or an import (ChangeOrigin Operator and
// Import), rows that hold text added or removed, a row's type and word
// order, devices added or removed, and the settings the window changes, which it reports with Mark. A master's
// writes, a behaviour's moves and a control command's cells are the devices
// at work and count for nothing; an empty row coming and going changes
// nothing a file holds.
//
// Qt Core only: it watches the bus and its devices, and holds no widget.

#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

class TSlaveBus;
class TSlaveDevice;
class TKeyValueRows;

class TUnsavedDevices : public QObject {
    Q_OBJECT
public:
    explicit TUnsavedDevices(TSlaveBus& bus, QObject* parent = nullptr);

    bool Unsaved() const { return Changed; }
    // The device file last saved or loaded; empty before either.
    const QString& File() const { return LastFile; }

    // The operator changed a setting that a device file holds.
    void Mark();
    // The devices are what `file` holds: just saved there or loaded from it.
    void Saved(const QString& file);

signals:
    // Unsaved() or File() changed.
    void StateChanged();

private:
    void WatchDevices();
    void WatchRows(TKeyValueRows& rows);

    TSlaveBus& Bus;
    std::vector<QPointer<TSlaveDevice>> Watched;
    bool Changed = false;
    QString LastFile;
};
