#include "serial/SettingsDialog.h"

#include "framework/Application.h"
#include "framework/Exception.h"
#include "serial/PortMap.h"
#include "serial/TSeryCommDevice.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSerialPortInfo>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

namespace Names = SerialSettingsDialog;

constexpr int MaxQueueSize = 16 * 1024 * 1024;

using SavedSettings = Names::DeviceSettings;

class PortSettingsDialog : public QDialog {
public:
    PortSettingsDialog(TSeryCommDevice& device, bool openAfterOk, QWidget* owner)
        : QDialog(owner), Device(device), OpenAfterOk(openAfterOk)
    {
        setObjectName(QString::fromLatin1(Names::DialogName));
        setWindowTitle(tr("Port settings"));
        setModal(true);

        Port = AddCombo(Names::PortField, true);
        for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
            Reported.append(info.systemLocation());
        for (const PortMap::NamedPort& port : PortMap::NamesForDevices(Device.PortMapFile(), Reported))
            Port->addItem(QStringLiteral("%1 (%2)").arg(port.Name, port.Device), port.Device);
        const QString currentDevice = Device.DevicePath();
        int current = -1;
        for (int i = 0; i < Port->count() && current < 0; ++i)
            if (Port->itemData(i).toString() == currentDevice
                && Port->itemText(i).startsWith(Device.PortName() + QLatin1Char(' '), Qt::CaseInsensitive))
                current = i;
        if (current >= 0)
            Port->setCurrentIndex(current);
        else
            Port->setEditText(Device.PortName());

        Rate = AddCombo(Names::RateField, true);
        for (int rate : BaudRateTable)
            Rate->addItem(QString::number(rate));
        Rate->setEditText(QString::number(Device.BaudRate()));

        Parity = AddCombo(Names::ParityField, false);
        Parity->addItem(tr("None"), int(QSerialPort::NoParity));
        Parity->addItem(tr("Odd"), int(QSerialPort::OddParity));
        Parity->addItem(tr("Even"), int(QSerialPort::EvenParity));
        Parity->addItem(tr("Mark"), int(QSerialPort::MarkParity));
        Parity->addItem(tr("Space"), int(QSerialPort::SpaceParity));
        Select(Parity, int(Device.Parity()));

        DataBits = AddCombo(Names::DataBitsField, false);
        for (int bits = 5; bits <= 8; ++bits)
            DataBits->addItem(QString::number(bits), bits);
        Select(DataBits, int(Device.DataBits()));

        StopBits = AddCombo(Names::StopBitsField, false);
        StopBits->addItem(QStringLiteral("1"), int(QSerialPort::OneStop));
        StopBits->addItem(QStringLiteral("1.5"), int(QSerialPort::OneAndHalfStop));
        StopBits->addItem(QStringLiteral("2"), int(QSerialPort::TwoStop));
        Select(StopBits, int(Device.StopBits()));

        Flow = AddCombo(Names::FlowField, false);
        Flow->addItem(tr("None"), int(TSeryCommDevice::Flow::None));
        Flow->addItem(tr("RTS/CTS"), int(TSeryCommDevice::Flow::RtsCts));
        Flow->addItem(tr("XON/XOFF"), int(TSeryCommDevice::Flow::XonXoff));
        Flow->addItem(tr("RTS/CTS and XON/XOFF"), int(TSeryCommDevice::Flow::RtsCtsXonXoff));
        Select(Flow, int(Device.FlowMode()));

        InBuf = AddSpin(Names::InBufField, Device.InBufSize());
        OutBuf = AddSpin(Names::OutBufField, Device.OutBufSize());

        Problem = new QLabel(this);
        Problem->setObjectName(QString::fromLatin1(Names::ProblemLabel));
        Problem->setStyleSheet(QStringLiteral("color: #b00020"));
        Problem->setWordWrap(true);
        Problem->hide();

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons->setObjectName(QString::fromLatin1(Names::Buttons));
        connect(buttons, &QDialogButtonBox::accepted, this, Guarded([this] { accept(); }));
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

        auto* form = new QFormLayout;
        form->addRow(tr("&Port:"), Port);
        form->addRow(tr("&Bit rate:"), Rate);
        form->addRow(tr("P&arity:"), Parity);
        form->addRow(tr("&Data bits:"), DataBits);
        form->addRow(tr("&Stop bits:"), StopBits);
        form->addRow(tr("&Flow control:"), Flow);
        form->addRow(tr("&Receive queue (bytes):"), InBuf);
        form->addRow(tr("&Transmit queue (bytes):"), OutBuf);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addWidget(Problem);
        layout->addWidget(buttons);
    }

    void accept() override
    {
        ShowProblem(QString());
        bool isNumber = false;
        const int rate = Rate->currentText().trimmed().toInt(&isNumber);
        if (!isNumber || rate <= 0)
            return Refuse(Rate, tr("The bit rate must be a positive whole number."));
        if (InBuf->value() < Names::MinQueueSize)
            return Refuse(InBuf, tr("The receive queue must hold at least %1 bytes.").arg(Names::MinQueueSize));
        if (OutBuf->value() < Names::MinQueueSize)
            return Refuse(OutBuf, tr("The transmit queue must hold at least %1 bytes.").arg(Names::MinQueueSize));
        const QString portText = Port->currentText().trimmed();
        if (portText.isEmpty())
            return Refuse(Port, tr("Choose or type a port."));

        const SavedSettings saved(Device);
        try {
            Device.SetPortName(PortNameFor(portText));
            Device.SetBaudRate(rate);
            Device.SetParity(QSerialPort::Parity(Parity->currentData().toInt()));
            Device.SetDataBits(QSerialPort::DataBits(DataBits->currentData().toInt()));
            Device.SetStopBits(QSerialPort::StopBits(StopBits->currentData().toInt()));
            Device.SetFlowMode(TSeryCommDevice::Flow(Flow->currentData().toInt()));
            Device.SetInBufSize(InBuf->value());
            Device.SetOutBufSize(OutBuf->value());
            if (OpenAfterOk)
                Device.SetActive(true);
        } catch (const Exception& error) {
            Restore(saved);
            QMessageBox box(QMessageBox::Critical, windowTitle(), error.Message, QMessageBox::Ok, this);
            box.setObjectName(QString::fromLatin1(Names::ErrorBox));
            box.exec();
            return;
        }
        QDialog::accept();
    }

private:
    QComboBox* AddCombo(const char* name, bool editable)
    {
        auto* combo = new QComboBox(this);
        combo->setObjectName(QString::fromLatin1(name));
        combo->setEditable(editable);
        if (editable)
            combo->setInsertPolicy(QComboBox::NoInsert);
        return combo;
    }

    QSpinBox* AddSpin(const char* name, int value)
    {
        // The range lets a small size be typed so that OK can say why it is refused.
        auto* spin = new QSpinBox(this);
        spin->setObjectName(QString::fromLatin1(name));
        spin->setRange(0, MaxQueueSize);
        spin->setSingleStep(1024);
        spin->setValue(value);
        return spin;
    }

    static void Select(QComboBox* combo, int data)
    {
        const int index = combo->findData(data);
        combo->setCurrentIndex(index >= 0 ? index : 0);
    }

    void ShowProblem(const QString& text)
    {
        Problem->setText(text);
        Problem->setVisible(!text.isEmpty());
    }

    void Refuse(QWidget* field, const QString& text)
    {
        ShowProblem(text);
        field->setFocus();
    }

    // The port name for what the port field holds: a listed port, a COM name,
    // or a device path. A device that exists and has no name yet is given one
    // (and recorded in the settings file); a path to nothing is kept as it is,
    // so that opening it says the device does not exist.
    QString PortNameFor(const QString& text) const
    {
        QString device;
        const int index = Port->findText(text, Qt::MatchFixedString);
        if (index >= 0)
            device = Port->itemData(index).toString();
        else if (const int n = PortMap::ComNumber(text))
            return PortMap::ComName(n);
        else
            device = text.startsWith(QLatin1Char('/')) ? text : QStringLiteral("/dev/") + text;
        if (!QFileInfo::exists(device))
            return device;
        return PortMap::AssignName(Device.PortMapFile(), device, Reported);
    }

    void Restore(const SavedSettings& saved)
    {
        // Closing a port that was just opened by this OK, then the old values,
        // then the old open state. Failures here would only hide the message
        // the operator needs to see, so they are not reported on top of it.
        try {
            Device.SetActive(false);
        } catch (const Exception&) {
        }
        try {
            Device.SetPortNo(saved.PortNo);
            Device.SetPortName(saved.PortName);
            if (Device.PortNo() != saved.PortNo)
                Device.SetPortNo(saved.PortNo);  // a number under 1 leaves the name alone
            Device.SetBaudRate(saved.Rate);
            Device.SetParity(saved.Parity);
            Device.SetDataBits(saved.DataBits);
            Device.SetStopBits(saved.StopBits);
            Device.SetFlowMode(saved.Flow);
            Device.SetInBufSize(saved.InBufSize);
            Device.SetOutBufSize(saved.OutBufSize);
            if (saved.Active)
                Device.SetActive(true);
        } catch (const Exception&) {
        }
    }

    TSeryCommDevice& Device;
    const bool OpenAfterOk;
    QStringList Reported;
    QComboBox* Port = nullptr;
    QComboBox* Rate = nullptr;
    QComboBox* Parity = nullptr;
    QComboBox* DataBits = nullptr;
    QComboBox* StopBits = nullptr;
    QComboBox* Flow = nullptr;
    QSpinBox* InBuf = nullptr;
    QSpinBox* OutBuf = nullptr;
    QLabel* Problem = nullptr;
};

}  // namespace

bool TSeryCommDevice::SettingsDialog(QWidget* owner, bool openAfterOk)
{
    PortSettingsDialog dialog(*this, openAfterOk, owner);
    return dialog.exec() == QDialog::Accepted;
}
