#pragma once
// The port settings dialog behind TSeryCommDevice::SettingsDialog. Its fields
// carry these object names so that a test (or anything else driving the
// dialog without a person) can find them: the dialog is the active modal
// widget while it runs, and a failure is shown in a modal QMessageBox named
// ErrorBox on top of it.

namespace SerialSettingsDialog {

inline constexpr char DialogName[] = "serialSettingsDialog";
inline constexpr char PortField[] = "portCombo";          // editable: "COMn (device)", a COM name or a device path
inline constexpr char RateField[] = "baudCombo";          // editable: the table's rates or a typed one
inline constexpr char ParityField[] = "parityCombo";      // item data: QSerialPort::Parity
inline constexpr char DataBitsField[] = "dataBitsCombo";  // item data: QSerialPort::DataBits
inline constexpr char StopBitsField[] = "stopBitsCombo";  // item data: QSerialPort::StopBits
inline constexpr char FlowField[] = "flowCombo";          // item data: int(TSeryCommDevice::Flow)
inline constexpr char InBufField[] = "inBufSpin";
inline constexpr char OutBufField[] = "outBufSpin";
inline constexpr char ProblemLabel[] = "problemLabel";    // why OK was refused; empty otherwise
inline constexpr char Buttons[] = "buttonBox";            // a QDialogButtonBox with OK and Cancel
inline constexpr char ErrorBox[] = "serialErrorBox";

// The smallest queue size OK accepts.
constexpr int MinQueueSize = 4096;

}  // namespace SerialSettingsDialog
