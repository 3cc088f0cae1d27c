/*
 * Gathers devices from four sources into one list, gives each a COM name and turns the result into
 * entries for display. Gather drives the work in two stages: IndexFor merges the sources into
 * Device records keyed by resolved path, then two naming passes turn those records into entries.
 * Existing names are settled in the first pass, because the second hands out free numbers and must
 * know which are taken. Find, KnownPaths and ShownNumbers work on the finished list, and the
 * settings file is only read.
 */
#include "serial/PortList.h"

#include "serial/PortLocks.h"
#include "serial/PortMap.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSerialPortInfo>

#include <algorithm>

SerialPortSources SerialPortSources::System()
{
    return {QStringLiteral("/dev/serial/by-id"), &PortList::SystemPorts, PortLocks::DefaultLockFolders()};
}

namespace PortList {

namespace {

// One device and everything known of it, gathered from the sources.
struct Device {
    QString Key;  // the path every name leads to; the cleaned path when nothing is there
    bool Present = false;
    QStringList Paths;   // the names it was found by, in the order found
    QList<int> Numbers;  // its [Ports] entries, lowest first
    QString ByIdLink;    // its first link in the by-id folder
    QString ReportedPath;
    QString Description;
    int VendorId = -1;
    int ProductId = -1;
    bool Current = false;
};

QString Clean(const QString& path)
{
    const QString trimmed = path.trimmed();
    return trimmed.isEmpty() ? trimmed : QDir::cleanPath(trimmed);
}

// Finds the device by its resolved key and records the path as one more name for it, or appends a
// new device. Because it can append, a reference into the list must be taken after this call and
// not kept across the next one.
int IndexFor(QList<Device>& devices, const QString& path)
{
    const QString key = PortLocks::CanonicalDevice(path);
    const QString clean = Clean(path);
    for (int i = 0; i < devices.size(); ++i) {
        if (devices[i].Key == key) {
            if (!devices[i].Paths.contains(clean))
                devices[i].Paths.append(clean);
            return i;
        }
    }
    Device device;
    device.Key = key;
    device.Present = QFileInfo::exists(path);
    device.Paths = QStringList{clean};
    devices.append(device);
    return int(devices.size() - 1);
}

// The links of the by-id folder that lead to something, by name.
QStringList ByIdLinks(const QString& folder)
{
    QStringList links;
    if (folder.isEmpty())
        return links;
    const QDir dir(folder);
    // QDir::System makes Qt list device files and also links that lead nowhere; the loop drops the
    // latter, since their canonical path is empty.
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        const QFileInfo info(dir.filePath(name));
        if (!info.canonicalFilePath().isEmpty() && !info.isDir())
            links.append(info.filePath());
    }
    return links;
}

}  // namespace

QList<SystemPort> SystemPorts()
{
    QList<SystemPort> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        SystemPort port;
        port.Device = info.systemLocation();
        port.Description = info.description();
        if (info.hasVendorIdentifier())
            port.VendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            port.ProductId = info.productIdentifier();
        ports.append(port);
    }
    return ports;
}

// A name that is no COMn is itself a path, so only the path is shown. With Name "COM3", Device and
// Target both "/dev/ttyUSB0" and no details, the text is "COM3 (/dev/ttyUSB0)".
QString Entry::Text() const
{
    QString where = Device;
    if (!Target.isEmpty() && Target != Clean(Device))
        where += QStringLiteral(" → ") + Target;
    // The two-argument arg() fills both places in one pass, so a "%1" inside a name or path is
    // left alone.
    QString text = PortMap::ComNumber(Name) ? QStringLiteral("%1 (%2)").arg(Name, where) : where;
    QStringList details;
    if (Target.isEmpty()) {
        details.append(QStringLiteral("not connected"));
    } else {
        if (!Description.isEmpty())
            details.append(Description);
        if (!UsbIds.isEmpty())
            details.append(QStringLiteral("[%1]").arg(UsbIds));
    }
    if (!details.isEmpty())
        text += QStringLiteral(": ") + details.join(QLatin1Char(' '));
    return text;
}

QList<Entry> Gather(const QString& iniPath, const QString& currentName, const QString& byIdFolder,
                    const QList<SystemPort>& reported)
{
    const QMap<int, QString> recorded = PortMap::Entries(iniPath);
    QList<Device> devices;

    QString currentDevice;
    if (!currentName.trimmed().isEmpty()) {
        currentDevice = PortMap::DeviceForName(iniPath, currentName);
        // Entered before the other sources, the current port is the first device, so its number is
        // taken before another device can claim it.
        devices[IndexFor(devices, currentDevice)].Current = true;
    }
    // QMap iterates by ascending key, which is what keeps Numbers lowest first.
    for (auto it = recorded.cbegin(); it != recorded.cend(); ++it)
        devices[IndexFor(devices, it.value())].Numbers.append(it.key());
    for (const SystemPort& port : reported) {
        if (port.Device.trimmed().isEmpty())
            continue;
        Device& device = devices[IndexFor(devices, port.Device)];
        // An empty ReportedPath means no report has been stored yet; a second report of the same
        // device changes nothing.
        if (device.ReportedPath.isEmpty()) {
            device.ReportedPath = Clean(port.Device);
            device.Description = port.Description;
            device.VendorId = port.VendorId;
            device.ProductId = port.ProductId;
        }
    }
    for (const QString& link : ByIdLinks(byIdFolder)) {
        Device& device = devices[IndexFor(devices, link)];
        if (device.ByIdLink.isEmpty())
            device.ByIdLink = Clean(link);
    }

    // Names first: the current one, an entry, the /dev/ttyS default. Then the
    // numbers the others would be given, past every name shown.
    QList<Entry> entries;
    QList<int> taken;
    QStringList known;
    for (const Device& device : devices) {
        Entry entry;
        entry.Target = device.Present ? device.Key : QString();
        entry.Description = device.Description;
        if (device.VendorId >= 0 && device.ProductId >= 0)
            entry.UsbIds = QString::asprintf("%04x:%04x", unsigned(device.VendorId), unsigned(device.ProductId));
        entry.Current = device.Current;
        if (device.Current) {
            // The name in use wins even when [Ports] records the device under another number.
            entry.Name = currentName.trimmed();
            entry.Device = currentDevice;
        } else if (!device.Numbers.isEmpty()) {
            entry.Name = PortMap::ComName(device.Numbers.first());
            entry.Device = recorded.value(device.Numbers.first());
        } else {
            // No entry leads to this device, so what can still match is a default name: /dev/ttyS0
            // is COM1 as long as COM1 has no entry of its own. A name already shown is passed
            // over.
            for (const QString& path : device.Paths + QStringList{device.Key}) {
                const QString name = PortMap::NameForDevice(iniPath, path);
                if (!name.isEmpty() && !taken.contains(PortMap::ComNumber(name))) {
                    entry.Name = name;
                    entry.Device = path;
                    break;
                }
            }
        }
        if (const int n = PortMap::ComNumber(entry.Name))
            taken.append(n);
        // Collected over all devices before the first FreeNumber call, so a number whose default
        // device is in the list is not given to another one. With /dev/ttyS0 listed, an unnamed
        // adapter cannot get COM1.
        known += device.Paths;
        known.append(device.Key);
        entries.append(entry);
    }
    for (int i = 0; i < entries.size(); ++i) {
        if (!entries[i].Name.isEmpty())
            continue;
        // Entries were appended in device order, so one index serves both lists; sorting has to
        // wait until this loop is done.
        const Device& device = devices[i];
        const int n = PortMap::FreeNumber(iniPath, known, taken);
        // FreeNumber records nothing, so without this the next unnamed device would get the same
        // number.
        taken.append(n);
        entries[i].Name = PortMap::ComName(n);
        entries[i].Device = !device.ByIdLink.isEmpty()       ? device.ByIdLink
                            : !device.ReportedPath.isEmpty() ? device.ReportedPath
                                                             : device.Paths.first();
        entries[i].Tentative = true;
    }

    // Compared as numbers, COM9 comes before COM10; a path counts as 0 and so comes first.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return PortMap::ComNumber(a.Name) < PortMap::ComNumber(b.Name);
    });
    return entries;
}

// Both sides are resolved at the time of the call, so a by-id link finds the entry listed under
// its ttyUSB path.
int Find(const QList<Entry>& entries, const QString& path)
{
    const QString key = PortLocks::CanonicalDevice(path);
    for (int i = 0; i < entries.size(); ++i)
        if (PortLocks::CanonicalDevice(entries[i].Device) == key)
            return i;
    return -1;
}

// The target is added because a link hides the default name behind it: if it leads to /dev/ttyS2,
// COM3 must not count as free.
QStringList KnownPaths(const QList<Entry>& entries)
{
    QStringList paths;
    for (const Entry& entry : entries) {
        paths.append(entry.Device);
        if (!entry.Target.isEmpty())
            paths.append(entry.Target);
    }
    return paths;
}

// Tentative numbers are included; an entry named by its path gives 0 and is left out.
QList<int> ShownNumbers(const QList<Entry>& entries)
{
    QList<int> numbers;
    for (const Entry& entry : entries)
        if (const int n = PortMap::ComNumber(entry.Name))
            numbers.append(n);
    return numbers;
}

}  // namespace PortList
