#pragma once
// PortList: the ports the settings dialog offers, each device once.
//
// A device is found through any of four sources: the port in use, the COMn
// entries of [Ports] (PortMap.h), the ports the system reports (with their
// description and USB ids), and the links of /dev/serial/by-id/, the names
// that stay with a USB adapter whichever ttyUSB number it gets. Names that
// lead to one device (a link and its ttyUSB, an entry written either way)
// are one device, told apart by the path every symlink leads to.
//
// Every entry carries the COM name it is shown with. A device without one
// is shown with the number it would be given (PortMap::FreeNumber, numbers
// already shown skipped) and, once chosen and opened, that name is written
// to [Ports] for its by-id link where it has one, else for its path.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// A port as the system reports it.
struct SystemPort {
    QString Device;       // "/dev/ttyUSB0"
    QString Description;  // "FT232R USB UART"; may be empty
    int VendorId = -1;    // USB ids; -1 where not known
    int ProductId = -1;
};

// Where the ports of this machine and their locks are found. The settings
// dialog lists from these, and an open that finds the port busy searches the
// lock folders for its holder; tests point them at folders of their own.
struct SerialPortSources {
    QString ByIdFolder;                            // "/dev/serial/by-id"
    std::function<QList<SystemPort>()> Enumerate;  // QSerialPortInfo::availablePorts()
    QStringList LockFolders;                       // PortLocks::DefaultLockFolders()

    static SerialPortSources System();
};

namespace PortList {

// The ports QSerialPortInfo reports.
QList<SystemPort> SystemPorts();

struct Entry {
    QString Name;            // "COMn"; a current port named by its path keeps the path
    QString Device;          // the path Name stands for, or will once it is recorded
    QString Target;          // where Device leads after symlinks; empty: nothing is there
    QString Description;     // as the system reports it
    QString UsbIds;          // "0403:6001"; empty where not known
    bool Tentative = false;  // Name is not recorded yet: choosing it records Name=Device
    bool Current = false;    // the port in use

    // "COM3 (/dev/serial/by-id/usb-FTDI-if00-port0 → /dev/ttyUSB0): FT232R USB UART [0403:6001]"
    QString Text() const;
};

// The entries for the current port name, the settings file's [Ports], the
// reported ports and the links of byIdFolder: in the order of their COM
// numbers, a current port named by its path first. Nothing is written.
QList<Entry> Gather(const QString& iniPath, const QString& currentName, const QString& byIdFolder,
                    const QList<SystemPort>& reported);

// The entry whose device is the one at `path` (its Device or its Target);
// -1 when none is.
int Find(const QList<Entry>& entries, const QString& path);

// Every path the entries know their devices by, for PortMap::FreeNumber.
QStringList KnownPaths(const QList<Entry>& entries);
// The COM numbers the entries show.
QList<int> ShownNumbers(const QList<Entry>& entries);

}  // namespace PortList
