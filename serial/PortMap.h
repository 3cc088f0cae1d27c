#pragma once
// PortMap: how a port name ("COM" + n) reaches a device on this machine.
//
// The section [Ports] of the settings file maps port names to device paths,
// one key per port ("COM5=/dev/ttyUSB0"; keys match without regard to case).
// A COM name with no entry stands for /dev/ttyS + (n - 1), so COM1 is
// /dev/ttyS0. A name that is not of the COMn form (a device path, say) is
// used as it stands.
//
// A device that neither an entry nor that default names gets the lowest
// number from 1 up that has no entry and whose default device is not among
// the ports the system reports; that entry is then written to [Ports].
// Nothing else in the file is touched.
//
// Every function takes the settings file path (and, where it matters, the
// device paths the system reports) so that the rules work without a dialog
// and without real hardware.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace PortMap {

extern const char* const Section;  // "Ports"

// n for "COMn" with n >= 1 (any case, blanks around allowed), 0 otherwise.
int ComNumber(const QString& portName);
QString ComName(int n);        // "COM" + n
QString DefaultDevice(int n);  // "/dev/ttyS" + (n - 1)

// The COMn entries of [Ports] that name a device, by n.
QMap<int, QString> Entries(const QString& iniPath);

// The device path a port name stands for.
QString DeviceForName(const QString& iniPath, const QString& portName);

// The COM name that already stands for the device (its entry, or the default
// when that number has no entry); empty when none does.
QString NameForDevice(const QString& iniPath, const QString& device);

// The lowest n >= 1 that has no entry and whose default device is not among
// the reported ones. `alsoTaken` lists further numbers to skip.
int FreeNumber(const QString& iniPath, const QStringList& reportedDevices, const QList<int>& alsoTaken = {});

// Writes the entry COMn=device, replacing one COMn had. Raises
// EIniFileException when the settings file cannot be written.
void WriteEntry(const QString& iniPath, int n, const QString& device);

// NameForDevice, or else the device gets FreeNumber and its entry is written.
// Raises EIniFileException when the settings file cannot be written.
QString AssignName(const QString& iniPath, const QString& device, const QStringList& reportedDevices);

}  // namespace PortMap
