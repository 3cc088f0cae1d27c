// The devices of the main window: the selector that chooses which device the
// lists and the per-device controls show ("设备", "添加设备", "删除设备"), and
// the device file buttons: "保存设备" writes every device with its lists,
// values and settings to a file, "载入设备" puts a file's devices in their place.
#include "app/FaultWindow.h"
#include "app/PortSettings.h"
#include "app/UnsavedDevices.h"
#include "app/Unit1.h"
#include "app/WindowCaptions.h"
#include "app/WindowLanguage.h"
#include "framework/Application.h"
#include "framework/EngineLock.h"
#include "framework/NumericText.h"
#include "slave/DeviceLoad.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>

namespace {

constexpr int DeviceRowTop = 92;    // where the table groups start with one device
constexpr int AddDeviceLeft = 230;  // on the bottom line, between the title and the fault warning

// "17" or "17 meter 3": what the selector shows of a device.
QString ChoiceText(const TSlaveDevice& device)
{
    const QString address = device.DeviceAddressText();
    return device.Name().isEmpty() ? address : address + u' ' + device.Name();
}

}  // namespace

// The row above the table groups, shown while there are several devices
// (ArrangeControls places and shows it); "添加设备" on the bottom line.
void TForm1::CreateDeviceSelector()
{
    constexpr int rowTop = DeviceRowTop;
    LabelDevice = new QLabel(QStringLiteral("设备"), this);
    LabelDevice->setObjectName(QStringLiteral("LabelDevice"));
    LabelDevice->setGeometry(10, rowTop + 3, 30, 18);
    ComboDevice = new QComboBox(this);
    ComboDevice->setObjectName(QStringLiteral("ComboDevice"));
    ComboDevice->setGeometry(40, rowTop, 160, 22);
    LabelDeviceName = new QLabel(QStringLiteral("名称"), this);
    LabelDeviceName->setObjectName(QStringLiteral("LabelDeviceName"));
    LabelDeviceName->setGeometry(212, rowTop + 3, 30, 18);
    EditDeviceName = new QLineEdit(this);
    EditDeviceName->setObjectName(QStringLiteral("EditDeviceName"));
    EditDeviceName->setGeometry(242, rowTop, 160, 22);
    ButtonDeleteDevice = new QPushButton(QStringLiteral("删除设备"), this);
    ButtonDeleteDevice->setObjectName(QStringLiteral("ButtonDeleteDevice"));
    ButtonDeleteDevice->setGeometry(412, rowTop, 80, 22);
    ButtonAddDevice = new QPushButton(QStringLiteral("添加设备"), this);
    ButtonAddDevice->setObjectName(QStringLiteral("ButtonAddDevice"));
    ButtonAddDevice->setGeometry(AddDeviceLeft, 0, 80, 20);  // on the bottom line: ArrangeControls
    ButtonAddDevice->setCursor(Qt::PointingHandCursor);

    connect(ComboDevice, qOverload<int>(&QComboBox::activated), this,
            Guarded([this] { ComboDeviceChange(ComboDevice); }));
    connect(EditDeviceName, &QLineEdit::textEdited, this, [this](const QString& name) {
        Device().SetName(name.trimmed());
        ShowDeviceChoices();
    });
    connect(ButtonAddDevice, &QPushButton::clicked, this, Guarded([this] { ButtonAddDeviceClick(ButtonAddDevice); }));
    connect(ButtonDeleteDevice, &QPushButton::clicked, this,
            Guarded([this] { ButtonDeleteDeviceClick(ButtonDeleteDevice); }));
}

void TForm1::ComboDeviceChange(QObject*)
{
    if (!SelectDevice(ComboDevice->currentIndex()))
        ShowDeviceChoices();  // back on the device still shown
}

void TForm1::ButtonAddDeviceClick(QObject*)
{
    if (!CommitLists())
        return;
    TSlaveDevice* added = Bus.AddDevice();
    if (!added) {
        ShowMessage(QStringLiteral("每个设备地址 1 至 247 都已有设备应答，无法再添加设备"));
        return;
    }
    ArrangeControls();
    SelectDevice(Bus.IndexOf(added));
}

void TForm1::ButtonDeleteDeviceClick(QObject*)
{
    if (Bus.DeviceCount() <= 1)
        return;
    bool holdsRows = false;
    for (const TableWiring& table : Tables)
        holdsRows = holdsRows || table.List->RowCount() > 0;
    if (holdsRows && !AskYesNo(QStringLiteral("删除%1 及其四个列表中的全部行？").arg(DeviceCaption(Device()))))
        return;
    const int index = Bus.IndexOf(&Device());
    // The lists leave the device's rows before they go.
    ShowListsOf(Bus.Device(index == 0 ? 1 : index - 1));
    Bus.RemoveDevice(index);
    ArrangeControls();
    SelectDevice(std::max(0, index - 1));
    // One more Enter must not offer to delete the next device: the focus
    // goes to the drop-down, or to "添加设备" once the device row is gone.
    QWidget* next = ComboDevice->isVisibleTo(this) ? static_cast<QWidget*>(ComboDevice) : ButtonAddDevice;
    next->setFocus(Qt::OtherFocusReason);
}

// Cells still being typed belong to the device shown: they are stored, or
// the selection stays.
bool TForm1::CommitLists()
{
    for (const TableWiring& table : Tables) {
        if (!table.List->CommitAndValidate())
            return false;
    }
    return true;
}

bool TForm1::SelectDevice(int index)
{
    if (index < 0 || index >= Bus.DeviceCount())
        return false;
    if (&Bus.Device(index) != Selected && !CommitLists())
        return false;
    ShowListsOf(Bus.Device(index));
    ShowSelectedDevice();
    return true;
}

void TForm1::ShowListsOf(TSlaveDevice& device)
{
    Selected = &device;
    for (int i = 0; i < 4; ++i) {
        const auto table = TSlaveDevice::Table(i);
        Tables[i].List->SetRows(device.Rows(table));
        Tables[i].Rows = &device.RowTable(table);
    }
    HoldingRegs = device.Bank().HoldingRegs;
    Coils = device.Bank().Coils;
    DiscreteInputs = device.Bank().DiscreteInputs;
    InputRegs = device.Bank().InputRegs;
}

// The per-device controls show the selected device; setting them runs no
// click handler, and what their change signals pass on is what the device
// holds already.
void TForm1::ShowSelectedDevice()
{
    TSlaveDevice& device = Device();
    AddressClash.clear();
    {
        const QSignalBlocker quiet(EditAddr);
        EditAddr->setText(device.DeviceAddressText());
    }
    MarkDeviceAddress();
    CheckBoxRegAddr->setChecked(device.AddressCheckOn());
    for (int i = 0; i < 4; ++i) {
        const auto table = TSlaveDevice::Table(i);
        Tables[i].AddressHex->setChecked(device.KeysInHex(table));
        if (Tables[i].ValueHex)
            Tables[i].ValueHex->setChecked(device.ValuesInHex(table));
    }
    EditDeviceName->setText(device.Name());
    if (FaultWindow)
        FaultWindow->ShowDevice(device);
    ShowDeviceChoices();
}

void TForm1::ShowDeviceChoices()
{
    const QSignalBlocker quiet(ComboDevice);
    while (ComboDevice->count() > Bus.DeviceCount())
        ComboDevice->removeItem(ComboDevice->count() - 1);
    for (int i = 0; i < Bus.DeviceCount(); ++i) {
        const QString text = ChoiceText(Bus.Device(i));
        if (i < ComboDevice->count())
            ComboDevice->setItemText(i, text);
        else
            ComboDevice->addItem(text);
    }
    ComboDevice->setCurrentIndex(Bus.IndexOf(&Device()));
    ButtonDeleteDevice->setEnabled(Bus.DeviceCount() > 1);
    ShowFaultsOn();  // the devices' captions may have changed
}

// An address another device answers is not taken: the device keeps its own
// while the field says whose it is. Anything else goes to the device as
// typed; a text that is no device address answers nothing.
void TForm1::DeviceAddressTyped(const QString& text)
{
    AddressClash.clear();
    int32_t number = 0;
    if (TryStrToInt(text, number) && number >= LowestDeviceAddress && number <= HighestDeviceAddress) {
        if (const TSlaveDevice* other = Bus.Claimant({uint8_t(number)}, &Device()))
            AddressClash = QStringLiteral("地址 %1 已由%2 应答").arg(QString::number(number), DeviceCaption(*other));
    }
    if (AddressClash.isEmpty())
        Device().SetDeviceAddressText(text);
    MarkDeviceAddress();
    ShowDeviceChoices();
}

// Leaving the field on another device's address refuses it, and the field
// shows the device's own again.
void TForm1::DeviceAddressDone()
{
    if (AddressClash.isEmpty())
        return;
    const QString refusal = AddressClash;
    AddressClash.clear();
    {
        const QSignalBlocker quiet(EditAddr);
        EditAddr->setText(Device().DeviceAddressText());
    }
    MarkDeviceAddress();
    ShowMessage(refusal);
}

void TForm1::ButtonSaveDeviceClick(QObject*)
{
    // A cell still being typed is part of what the operator sees.
    if (!CommitLists())
        return;
    if (!DeviceSaveDialog->Execute())
        return;
    SaveDevice(DeviceSaveDialog->FileName);
}

bool TForm1::SaveDevice(const QString& fileName, SaveWait wait)
{
    // The devices are copied now; the file is written on the saves' thread
    // while the slave serves on, and a failure is told once it is known,
    // the devices then again unsaved. A save before closing waits for its
    // write, so that a failed one keeps the window open.
    try {
        if (wait == SaveWait::ForTheWrite) {
            const QString failure = Engine->Saves().SaveAndWait(fileName, Bus, TDeviceSaves::FinishWaitMs);
            if (!failure.isEmpty()) {
                ShowMessage(failure);
                return false;
            }
        } else {
            Engine->Saves().Save(fileName, Bus, [window = QPointer<TForm1>(this)](const QString& failure) {
                if (failure.isEmpty())
                    return;
                if (window)
                    window->Unsaved->Mark();
                ShowMessage(failure);
            });
        }
    } catch (const EDeviceFile& failed) {
        ShowMessage(WindowMessage(failed));
        return false;
    }
    Unsaved->Saved(fileName);
    return true;
}

void TForm1::ButtonLoadDeviceClick(QObject*)
{
    if (!DeviceOpenDialog->Execute())
        return;
    LoadDevice(DeviceOpenDialog->FileName);
}

bool TForm1::LoadDevice(const QString& fileName)
{
    BusDescription devices;
    try {
        // The file is read and parsed into plain values while requests are
        // served.
        const EngineLock::LetGo reading;
        devices = ReadDeviceFile(fileName);
    } catch (const EDeviceFile& refused) {
        ShowMessage(WindowMessage(refused));
        return false;
    }
    // Only a file that was read whole puts the question: a refused one has
    // changed nothing, so there is nothing to confirm.
    bool holdsRows = Bus.DeviceCount() > 1;
    for (const TableWiring& table : Tables)
        holdsRows = holdsRows || table.List->RowCount() > 0;
    if (holdsRows && !AskYesNo(QStringLiteral("载入设备文件 %1 将替换四个列表中的全部行和从站设置。是否继续？")
                                   .arg(QDir::toNativeSeparators(fileName))))
        return false;

    // The lists leave the devices' rows before those go.
    for (const TableWiring& table : Tables)
        table.List->SetRows(NoRows);
    LoadDevices(Bus, devices);
    Unsaved->Saved(fileName);
    ShowListsOf(Bus.Device(0));
    ShowSelectedDevice();
    ArrangeControls();
    const bool busModeChanges = CheckBoxFastReply->isChecked() != devices.BusMode;
    if (busModeChanges) {
        CheckBoxFastReply->setChecked(devices.BusMode);
        ApplyReceptionMode();
    }
    // As "从站选项" applies them to the first device: into the settings file
    // too, in one write with bus mode when it changed, as a click on its box saves.
    if (busModeChanges)
        SavePortSettings(*this);
    else
        SaveProtocolOptions(Bus.Device(0).Protocol(), Bus.Device(0).MoreAddressesText());
    return true;
}

QString TForm1::OpenControl(const QString& path)
{
    return Engine->OpenControl(path);
}
