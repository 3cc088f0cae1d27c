#include "serial/SettingsDialog.h"

#include "framework/Application.h"
#include "framework/Exception.h"
#include "framework/NumericText.h"
#include "serial/PortList.h"
#include "serial/PortMap.h"
#include "serial/TSeryCommDevice.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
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
        setWindowTitle(QStringLiteral("串口设置"));
        setModal(true);

        Port = AddCombo(Names::PortField, true);
        Port->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        Port->setMinimumContentsLength(40);
        Refresh = new QPushButton(QStringLiteral("刷新"), this);
        Refresh->setObjectName(QString::fromLatin1(Names::RefreshButton));
        Refresh->setAutoDefault(false);  // Enter in the fields stays OK
        connect(Refresh, &QPushButton::clicked, this, Guarded([this] { ListPorts(); }));
        ListPorts();

        Rate = AddCombo(Names::RateField, true);
        for (int rate : BaudRateTable)
            Rate->addItem(QString::number(rate));
        // The list opens at the rate in use; a rate outside the table is
        // shown as typed.
        const int inUse = Rate->findText(QString::number(Device.BaudRate()));
        Rate->setCurrentIndex(inUse);
        if (inUse < 0)
            Rate->setEditText(QString::number(Device.BaudRate()));

        Parity = AddCombo(Names::ParityField, false);
        Parity->addItem(QStringLiteral("无"), int(QSerialPort::NoParity));
        Parity->addItem(QStringLiteral("奇校验"), int(QSerialPort::OddParity));
        Parity->addItem(QStringLiteral("偶校验"), int(QSerialPort::EvenParity));
        Parity->addItem(QStringLiteral("标记（1）"), int(QSerialPort::MarkParity));
        Parity->addItem(QStringLiteral("空格（0）"), int(QSerialPort::SpaceParity));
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
        Flow->addItem(QStringLiteral("无"), int(TSeryCommDevice::Flow::None));
        Flow->addItem(QStringLiteral("RTS/CTS"), int(TSeryCommDevice::Flow::RtsCts));
        Flow->addItem(QStringLiteral("XON/XOFF"), int(TSeryCommDevice::Flow::XonXoff));
        Flow->addItem(QStringLiteral("RTS/CTS 和 XON/XOFF"), int(TSeryCommDevice::Flow::RtsCtsXonXoff));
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
        auto* portRow = new QHBoxLayout;
        portRow->addWidget(Port, 1);
        portRow->addWidget(Refresh);
        auto* portLabel = new QLabel(QStringLiteral("端口(&P)："), this);
        portLabel->setBuddy(Port);  // the shortcut reaches the field beside the refresh button
        form->addRow(portLabel, portRow);
        form->addRow(QStringLiteral("波特率(&B)："), Rate);
        form->addRow(QStringLiteral("校验(&A)："), Parity);
        form->addRow(QStringLiteral("数据位(&D)："), DataBits);
        form->addRow(QStringLiteral("停止位(&S)："), StopBits);
        form->addRow(QStringLiteral("流控制(&F)："), Flow);
        form->addRow(QStringLiteral("接收队列（字节）(&R)："), InBuf);
        form->addRow(QStringLiteral("发送队列（字节）(&T)："), OutBuf);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addWidget(Problem);
        layout->addWidget(buttons);
    }

    void accept() override
    {
        ShowProblem(QString());
        int32_t rate = 0;
        const bool isNumber = TryStrToInt(Rate->currentText().trimmed(), rate);
        if (!isNumber || rate <= 0)
            return Refuse(Rate, QStringLiteral("波特率应为正整数。"));
        if (InBuf->value() < Names::MinQueueSize)
            return Refuse(InBuf, QStringLiteral("接收队列至少应为 %1 字节。").arg(Names::MinQueueSize));
        if (OutBuf->value() < Names::MinQueueSize)
            return Refuse(OutBuf, QStringLiteral("发送队列至少应为 %1 字节。").arg(Names::MinQueueSize));
        const QString portText = Port->currentText().trimmed();
        if (portText.isEmpty())
            return Refuse(Port, QStringLiteral("请选择或输入端口。"));

        const PortChoice choice = ChoiceFor(portText);
        const SavedSettings saved(Device);
        try {
            Device.SetPortName(choice.Name, choice.Record ? choice.Device : QString());
            Device.SetBaudRate(rate);
            Device.SetParity(QSerialPort::Parity(Parity->currentData().toInt()));
            Device.SetDataBits(QSerialPort::DataBits(DataBits->currentData().toInt()));
            Device.SetStopBits(QSerialPort::StopBits(StopBits->currentData().toInt()));
            Device.SetFlowMode(TSeryCommDevice::Flow(Flow->currentData().toInt()));
            Device.SetInBufSize(InBuf->value());
            Device.SetOutBufSize(OutBuf->value());
            if (OpenAfterOk)
                Device.SetActive(true);
            // Only a port that opened (or was not to be opened) gets its entry.
            if (choice.Record)
                PortMap::WriteEntry(Device.PortMapFile(), PortMap::ComNumber(choice.Name), choice.Device);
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

    // Fills the port list from the device's sources. The entry of the port
    // in use is selected at first; on a refresh the selected device stays
    // selected, and typed text stays as it was.
    void ListPorts()
    {
        const bool first = !PortsListed;
        PortsListed = true;
        const QString text = Port->currentText();
        const int selected = Port->currentIndex();
        const QString selectedDevice = selected >= 0 && selected < Listed.size() && Port->itemText(selected) == text
                                           ? Listed[selected].Device
                                           : QString();
        const SerialPortSources& sources = Device.PortSources();
        Listed = PortList::Gather(Device.PortMapFile(), Device.PortName(), sources.ByIdFolder,
                                  sources.Enumerate ? sources.Enumerate() : QList<SystemPort>());
        Port->clear();
        for (const PortList::Entry& entry : Listed) {
            Port->addItem(entry.Text(), entry.Name);
            Port->setItemData(Port->count() - 1, entry.Text(), Qt::ToolTipRole);
        }
        // A by-id name is long: the field keeps a modest width and the open
        // list is as wide as its longest entry, so nothing is cut short.
        Port->view()->setMinimumWidth(Port->view()->sizeHintForColumn(0) + 2 * Port->view()->frameWidth() +
                                      Port->view()->verticalScrollBar()->sizeHint().width());

        int index = -1;
        if (first) {
            for (int i = 0; i < Listed.size() && index < 0; ++i)
                if (Listed[i].Current)
                    index = i;
        } else if (!selectedDevice.isEmpty()) {
            index = PortList::Find(Listed, selectedDevice);
        }
        if (index >= 0) {
            Port->setCurrentIndex(index);
        } else {
            Port->setCurrentIndex(-1);
            Port->setEditText(first ? Device.PortName() : text);
        }
    }

    // What the port field holds, as the name to set: a listed port, a COM
    // name, or a device path. A device that has no name yet gets the one it
    // is listed with (the lowest free number when it is not listed), to be
    // recorded once it opened; a path to nothing is kept as it is, so that
    // opening it says the device does not exist.
    struct PortChoice {
        QString Name;
        QString Device;       // what Name stands for until its entry is written
        bool Record = false;  // write Name=Device to [Ports] after the open
    };

    PortChoice ChoiceFor(const QString& text) const
    {
        const QString ini = Device.PortMapFile();
        int index = Port->currentIndex();
        if (index < 0 || Port->itemText(index).trimmed() != text)
            index = Port->findText(text, Qt::MatchFixedString);
        PortChoice choice;
        if (index >= 0 && index < Listed.size()) {
            const PortList::Entry& entry = Listed[index];
            choice = {entry.Name, entry.Device, entry.Tentative};
        } else if (const int n = PortMap::ComNumber(text)) {
            return {PortMap::ComName(n), QString(), false};
        } else {
            const QString device = text.startsWith(QLatin1Char('/')) ? text : QStringLiteral("/dev/") + text;
            if (!QFileInfo::exists(device))
                return {device, QString(), false};
            const QString known = PortMap::NameForDevice(ini, device);
            if (!known.isEmpty())
                return {known, QString(), false};
            const int listed = PortList::Find(Listed, device);
            if (listed >= 0)
                choice = {Listed[listed].Name, Listed[listed].Device, Listed[listed].Tentative};
            else
                choice = {QString(), QDir::cleanPath(device), true};
        }
        if (!choice.Record)
            return choice;
        // The number shown may have been taken since the list was made (by
        // another copy of the program): then the next free one.
        const int n = PortMap::ComNumber(choice.Name);
        if (n == 0 || PortMap::Entries(ini).contains(n))
            choice.Name =
                PortMap::ComName(PortMap::FreeNumber(ini, PortList::KnownPaths(Listed), PortList::ShownNumbers(Listed)));
        return choice;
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
    QList<PortList::Entry> Listed;  // the port field's items, in order
    bool PortsListed = false;
    QComboBox* Port = nullptr;
    QPushButton* Refresh = nullptr;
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
