/*
 * Builds the window's texts afresh from the arguments and keeps no state; the fault title and the
 * fault warning share the device caption, so a device reads alike in both.
 */
#include "app/WindowCaptions.h"

#include "slave/SlaveBus.h"

#include <QDir>
#include <QStringList>

QString DeviceCaption(const TSlaveDevice& device)
{
    // The number is read only when the address is valid; an empty field shows as ''.
    const QString address = device.DeviceAddressValid() ? QString::number(device.DeviceAddress())
                                                        : u'\'' + device.DeviceAddressText() + u'\'';
    const QString caption = QStringLiteral("设备 ") + address;
    return device.Name().isEmpty() ? caption : caption + QStringLiteral(" (") + device.Name() + u')';
}

QString MainWindowTitle(const QString& deviceFile, bool unsaved, const QString& listeners)
{
    QString title = QStringLiteral("Varnel");
    if (!deviceFile.isEmpty())
        title += QStringLiteral(" - ") + QDir::toNativeSeparators(deviceFile);
    // The mark precedes the listeners: "Varnel * - tcp" without a file.
    if (unsaved)
        title += QStringLiteral(" *");
    if (!listeners.isEmpty())
        title += QStringLiteral(" - ") + listeners;
    return title;
}

QString FaultWindowTitle(const TSlaveDevice& device)
{
    return QStringLiteral("故障注入 - ") + DeviceCaption(device);
}

QString FaultsOnText(const TSlaveBus& bus)
{
    QStringList devices;
    for (int i = 0; i < bus.DeviceCount(); ++i) {
        if (bus.Device(i).FaultsOn())
            devices << DeviceCaption(bus.Device(i));
    }
    // With no device listed the prefix is dropped too, so emptiness alone means no faults.
    return devices.isEmpty() ? QString() : QStringLiteral("故障注入中: ") + devices.join(QStringLiteral(", "));
}
