#pragma once
// The port settings dialog behind TSeryCommDevice::SettingsDialog. Its fields
// carry these object names so that a test (or anything else driving the
// dialog without a person) can find them: the dialog is the active modal
// widget while it runs, and a failure is shown in a modal QMessageBox named
// ErrorBox on top of it.

#include "serial/TSeryCommDevice.h"

#include <QString>

namespace SerialSettingsDialog {

inline constexpr char DialogName[] = "serialSettingsDialog";
inline constexpr char PortField[] = "portCombo";          // editable: "COMn (device)…", a COM name or a device path;
                                                          // item data: the COM name the entry is shown with
inline constexpr char RefreshButton[] = "refreshButton";  // "刷新": lists the ports anew
inline constexpr char RateField[] = "baudCombo";          // editable: the table's rates or a typed one
inline constexpr char ParityField[] = "parityCombo";      // item data: QSerialPort::Parity
inline constexpr char DataBitsField[] = "dataBitsCombo";  // item data: QSerialPort::DataBits
inline constexpr char StopBitsField[] = "stopBitsCombo";  // item data: QSerialPort::StopBits
inline constexpr char FlowField[] = "flowCombo";          // item data: int(TSeryCommDevice::Flow)
inline constexpr char InBufField[] = "inBufSpin";
inline constexpr char OutBufField[] = "outBufSpin";
inline constexpr char ProblemLabel[] = "problemLabel";  // why OK was refused; empty otherwise
inline constexpr char Buttons[] = "buttonBox";          // a QDialogButtonBox with OK and Cancel
inline constexpr char ErrorBox[] = "serialErrorBox";

// The smallest queue size OK accepts.
constexpr int MinQueueSize = 4096;

// Everything OK may change: taken before applying, put back when applying fails.
struct DeviceSettings {
    explicit DeviceSettings(const TSeryCommDevice& device)
        : PortName(device.PortName()), PortNo(device.PortNo()), Rate(device.BaudRate()), Parity(device.Parity()),
          DataBits(device.DataBits()), StopBits(device.StopBits()), Flow(device.FlowMode()),
          InBufSize(device.InBufSize()), OutBufSize(device.OutBufSize()), Active(device.Active())
    {}
    bool operator==(const DeviceSettings& o) const
    {
        return PortName == o.PortName && PortNo == o.PortNo && Rate == o.Rate && Parity == o.Parity &&
               DataBits == o.DataBits && StopBits == o.StopBits && Flow == o.Flow && InBufSize == o.InBufSize &&
               OutBufSize == o.OutBufSize && Active == o.Active;
    }

    QString PortName;
    int PortNo;
    int Rate;
    QSerialPort::Parity Parity;
    QSerialPort::DataBits DataBits;
    QSerialPort::StopBits StopBits;
    TSeryCommDevice::Flow Flow;
    int InBufSize;
    int OutBufSize;
    bool Active;
};

}  // namespace SerialSettingsDialog
