// "保存设备" and "载入设备" on the real main window: a device saved from one
// window and loaded into a new one has the same rows, settings and served
// values; loading over rows asks first; a refused file changes nothing, and
// neither does a No. Several devices through the selector: each shows and
// serves its own lists, a shared address is refused, and all come back from
// a file.
#include "app/SlaveOptionsDialog.h"
#include "app/Unit1.h"
#include "framework/Controls.h"
#include "registers/DeviceFile.h"
#include "support/FrameHelpers.h"
#include "support/ListRefresh.h"
#include "support/QtPrinters.h"
#include "support/WhenModal.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <vector>

namespace {

// The rows of a list, as its editor shows them.
using Shown = std::vector<std::pair<QString, QString>>;

Shown RowsOf(const TValueListEditor* list)
{
    Shown rows;
    for (int position = 1; position <= list->RowCount(); ++position)
        rows.emplace_back(list->Cells(0, position), list->Cells(1, position));
    return rows;
}

class DeviceFileWindow : public WindowFixture {
protected:
    void TearDown() override
    {
        WindowFixture::TearDown();
        TOpenDialog::ExecuteOverride = nullptr;
        TSaveDialog::ExecuteOverride = nullptr;
    }

    // The window with its port missing; the message that says so is not one
    // of the test's.
    void StartWithoutPort()
    {
        StartOffline();
        Messages.clear();
    }

    QString PathOf(const char* name) const { return Dir.filePath(QString::fromUtf8(name)); }
    void Write(const char* name, const QByteArray& bytes)
    {
        QFile file(PathOf(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Imports CSV text into a list: 1 coils ... 4 input registers.
    void Import(int target, const QByteArray& csv)
    {
        Write("rows.csv", "address,value\r\n" + csv);
        Form->ImportTarget = target;
        ASSERT_NO_THROW(Form->ImportCsv(PathOf("rows.csv")));
    }

    // What the engine sends for a request, CRC included; empty when nothing.
    QByteArray Served(const char* request)
    {
        QByteArray reply;
        const auto connection =
            QObject::connect(&Form->Bus, &TSlaveBus::ReplySent, [&reply](const SentReply& sent) { reply = sent.Bytes; });
        const QByteArray frame = WithCrc(request);
        Form->Bus.ProcessRequest(reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()));
        QObject::disconnect(connection);
        EXPECT_TRUE(ListsShown(Form->Bus));
        return reply;
    }

    // The protocol additions chosen in "从站选项", as the operator does.
    void ChooseSlaveOptions(const QString& addresses)
    {
        WhenModal(TSlaveOptionsDialog::DialogName, [addresses](QWidget* dialog) {
            dialog->findChild<QCheckBox*>(TSlaveOptionsDialog::CheckMoreFunctions)->setChecked(true);
            dialog->findChild<QLineEdit*>(TSlaveOptionsDialog::EditMoreAddresses)->setText(addresses);
            dialog->findChild<QDialogButtonBox*>(TSlaveOptionsDialog::ButtonBox)->button(QDialogButtonBox::Ok)->click();
        });
        QTest::mouseClick(Form->ButtonSlaveOptions, Qt::LeftButton);
    }

    // Everything a device file holds, as the window shows it and the engine does it.
    struct Snapshot {
        Shown Lists[4];
        QString Address;
        bool AddressCheck;
        bool BusBox;
        bool BusMode;
        bool MoreFunctions;
        std::vector<uint8_t> MoreAddresses;
        QString MoreAddressesText;
        bool ExceptionFault;
        std::vector<uint8_t> ExceptionFunctions;
        bool FaultLabel;
    };
    Snapshot Take() const
    {
        return {{RowsOf(Form->List1), RowsOf(Form->List2), RowsOf(Form->List3), RowsOf(Form->List4)},
                Form->EditAddr->text(),
                Form->CheckBoxRegAddr->isChecked(),
                Form->CheckBoxFastReply->isChecked(),
                Form->Bus.BusMode(),
                Form->Device().Protocol().MoreFunctions,
                Form->Device().Protocol().MoreAddresses,
                Form->Device().MoreAddressesText(),
                Form->Device().Faults().Exception.On,
                Form->Device().Faults().Exception.Functions,
                Form->LabelFaults->isVisibleTo(Form.get())};
    }
    static void ExpectSame(const Snapshot& a, const Snapshot& b)
    {
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(a.Lists[i], b.Lists[i]) << "list " << i + 1;
        EXPECT_EQ(a.Address, b.Address);
        EXPECT_EQ(a.AddressCheck, b.AddressCheck);
        EXPECT_EQ(a.BusBox, b.BusBox);
        EXPECT_EQ(a.BusMode, b.BusMode);
        EXPECT_EQ(a.MoreFunctions, b.MoreFunctions);
        EXPECT_EQ(a.MoreAddresses, b.MoreAddresses);
        EXPECT_EQ(a.MoreAddressesText, b.MoreAddressesText);
        EXPECT_EQ(a.ExceptionFault, b.ExceptionFault);
        EXPECT_EQ(a.ExceptionFunctions, b.ExceptionFunctions);
        EXPECT_EQ(a.FaultLabel, b.FaultLabel);
    }

    // A window with rows in all four lists, a master's write, and every
    // setting away from its start value.
    void FillWindow()
    {
        Import(1, "0,1\r\n7,0\r\n65535,1\r\n");
        Import(2, "3,1\r\n");
        Import(3, "0,100\r\n10,1234\r\n65535,65535\r\n");
        Import(4, "2,8000\r\n");
        QTest::mouseClick(Form->CheckBoxValue_03, Qt::LeftButton, {}, QPoint(6, Form->CheckBoxValue_03->height() / 2));
        ASSERT_EQ(Served("01 06 00 0A 11 11"), WithCrc("01 06 00 0A 11 11"));  // shown in the list at once
        Form->EditAddr->setText(QStringLiteral("17"));
        Form->CheckBoxRegAddr->click();
        Form->CheckBoxFastReply->click();
        ChooseSlaveOptions(QStringLiteral("5-6"));
        FaultSettings faults;
        faults.Exception.On = true;
        faults.Exception.Functions = {16};
        Form->Device().SetFaults(faults);
    }
};

TEST_F(DeviceFileWindow, ADeviceSavedAndLoadedIntoANewWindowIsTheSameDevice)
{
    StartWithoutPort();
    FillWindow();
    const Snapshot before = Take();
    ASSERT_EQ(before.Lists[2][1], std::make_pair(QStringLiteral("0x000A"), QStringLiteral("0x1111")));
    const QString path = PathOf("device.json");
    SaveDeviceTo(path);
    ASSERT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
    ASSERT_TRUE(QFile::exists(path));

    // A new window on a settings file without the first one's options.
    Form.reset();
    StartWithoutPort();
    EXPECT_EQ(Form->List3->RowCount(), 0);
    EXPECT_FALSE(Form->Device().Protocol().MoreFunctions);
    LoadDeviceFrom(path);
    // The value box is the window's own, not the device's: set as in the
    // first window, after the rows came, so that the values show alike.
    QTest::mouseClick(Form->CheckBoxValue_03, Qt::LeftButton, {}, QPoint(6, Form->CheckBoxValue_03->height() / 2));
    ASSERT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    ExpectSame(Take(), before);
    EXPECT_FALSE(Form->Runner->Polling());  // bus mode as the box does it

    // Served to device 17, with the address check on: register 10 as the
    // master wrote it, 9 listed nowhere, input register 2, coil 65535.
    EXPECT_EQ(Served("11 03 00 0A 00 01"), WithCrc("11 03 02 11 11"));
    EXPECT_EQ(Served("11 03 00 09 00 01"), WithCrc("11 83 02"));
    EXPECT_EQ(Served("11 04 00 02 00 01"), WithCrc("11 04 02 1F 40"));
    EXPECT_EQ(Served("11 01 FF FF 00 01"), WithCrc("11 01 01 01"));
    EXPECT_EQ(Served("11 02 00 03 00 01"), WithCrc("11 02 01 01"));
    EXPECT_EQ(Served("11 10 00 00 00 01 02 00 01"), WithCrc("11 90 04"));  // the fault on 16
    EXPECT_EQ(Served("06 03 00 00 00 01"), WithCrc("06 03 02 00 64"));     // an added address
    EXPECT_TRUE(Served("01 03 00 00 00 01").isEmpty());                    // not this device now
}

// A file that is refused is named with the place and the reason, and the
// window goes on as it was: rows, values, settings and the settings file.
TEST_F(DeviceFileWindow, ARefusedFileChangesNothing)
{
    StartWithoutPort();
    FillWindow();
    const Snapshot before = Take();
    const QByteArray iniBefore = ReadIni();
    Write("bad.json", R"({"format": "varnel-device", "version": 1, "deviceAddress": 3, "moreFunctions": false,
        "holdingRegisters": [{"address": 1, "value": 5}, {"address": 2, "value": 70000}]})");
    // A question would be a fault here: it is answered No and counted, so
    // that the test does not hang on it.
    int questions = 0;
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [&questions] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->objectName() == QLatin1String(QuestionBoxName)) {
            ++questions;
            static_cast<QMessageBox*>(modal)->button(QMessageBox::No)->click();
        }
    });
    guard.start(5);
    LoadDeviceFrom(PathOf("bad.json"));
    guard.stop();
    ASSERT_EQ(Messages.size(), 1);
    EXPECT_EQ(
        Messages[0],
        QStringLiteral("Cannot load %1: 保持寄存器 第 2 行, value: 70000 is outside 0 to 65535").arg(PathOf("bad.json")));
    EXPECT_EQ(questions, 0);
    ExpectSame(Take(), before);
    EXPECT_EQ(Served("11 03 00 0A 00 01"), WithCrc("11 03 02 11 11"));
    EXPECT_EQ(ReadIni(), iniBefore);
}

// Rows in a list: the load asks first, and No leaves everything as it was.
TEST_F(DeviceFileWindow, LoadingOverRowsAsksFirst)
{
    StartWithoutPort();
    Import(3, "10,1234\r\n");
    BusDescription otherFile;
    DeviceDescription& other = otherFile.Devices.front();
    other.DeviceAddress = 5;
    other.Rows[TSlaveDevice::Coils] = {{1, 1}};
    ASSERT_NO_THROW(WriteDeviceFile(PathOf("other.json"), otherFile));
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        QString asked;
        WhenModal(QuestionBoxName, [&asked, yes](QWidget* box) {
            auto* question = static_cast<QMessageBox*>(box);
            asked = question->text();
            question->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        LoadDeviceFrom(PathOf("other.json"));
        EXPECT_TRUE(asked.contains(PathOf("other.json"))) << asked.toStdString();
        EXPECT_EQ(Form->List3->RowCount(), yes ? 0 : 1);
        EXPECT_EQ(Form->List1->RowCount(), yes ? 1 : 0);
        EXPECT_EQ(Form->EditAddr->text(), yes ? QStringLiteral("5") : QStringLiteral("1"));
        EXPECT_EQ(Form->HoldingRegs[10], yes ? 0 : 1234);
    }
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
}

// A load changes [Options] only as the operator's own changes would: the
// protocol additions at once, as "从站选项" writes them; nothing at all for a
// device with everything off on a file that never had them.
TEST_F(DeviceFileWindow, TheSettingsFileChangesAsTheOperatorsOwnChangesWould)
{
    StartWithoutPort();
    const QByteArray iniAtStart = ReadIni();
    BusDescription plainFile;
    DeviceDescription& plain = plainFile.Devices.front();
    plain.Rows[TSlaveDevice::HoldingRegisters] = {{1, 2}};
    ASSERT_NO_THROW(WriteDeviceFile(PathOf("plain.json"), plainFile));
    LoadDeviceFrom(PathOf("plain.json"));
    EXPECT_EQ(ReadIni(), iniAtStart);

    BusDescription extendedFile;
    DeviceDescription& extended = extendedFile.Devices.front();
    extended.Protocol.MoreFunctions = true;
    extended.MoreAddressesText = QStringLiteral("9");
    extended.Protocol.MoreAddresses = {9};
    ASSERT_NO_THROW(WriteDeviceFile(PathOf("extended.json"), extendedFile));
    WhenModal(QuestionBoxName, [](QWidget* box) { static_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click(); });
    LoadDeviceFrom(PathOf("extended.json"));
    EXPECT_EQ(ReadIni(), iniAtStart + "[Options]\r\nMoreFunctions=1\r\nMoreAddresses=9\r\n");
}

// A row that cannot be written is named, and no file is left behind.
TEST_F(DeviceFileWindow, ASaveThatCannotBeDoneSaysWhyAndWritesNothing)
{
    StartWithoutPort();
    Import(2, "1,1\r\n");
    Form->List2->Rows().AppendRow(QStringLiteral("abc"), QStringLiteral("1"));
    SaveDeviceTo(PathOf("device.json"));
    ASSERT_EQ(Messages.size(), 1);
    EXPECT_EQ(Messages[0], QStringLiteral("Cannot save %1: 开关状态寄存器 第 2 行: its address 'abc' is not a number")
                               .arg(PathOf("device.json")));
    EXPECT_FALSE(QFile::exists(PathOf("device.json")));

    Messages.clear();
    SaveDeviceTo(PathOf("no/such/folder/device.json"));
    ASSERT_EQ(Messages.size(), 1);
    EXPECT_TRUE(Messages[0].startsWith(QStringLiteral("Cannot save %1: ").arg(PathOf("no/such/folder/device.json"))))
        << Messages[0].toStdString();
}

// The two buttons sit on the bottom line, clear of every other control, at
// any height the window takes.
TEST_F(DeviceFileWindow, TheButtonsOverlapNothing)
{
    StartWithoutPort();
    EXPECT_EQ(Form->ButtonSaveDevice->text(), QStringLiteral("保存设备"));
    EXPECT_EQ(Form->ButtonLoadDevice->text(), QStringLiteral("载入设备"));
    Form->LabelFaults->setVisible(true);
    for (const int height : {447, 600, 260}) {
        SCOPED_TRACE(height);
        Form->resize(Form->width(), height);
        for (QPushButton* button : {Form->ButtonSaveDevice, Form->ButtonLoadDevice, Form->ButtonAddDevice}) {
            EXPECT_TRUE(Form->rect().contains(button->geometry())) << button->objectName().toStdString();
            for (QObject* child : Form->children()) {
                auto* other = qobject_cast<QWidget*>(child);
                if (!other || other == button || !other->isVisibleTo(Form.get()))
                    continue;
                EXPECT_FALSE(other->geometry().intersects(button->geometry()))
                    << button->objectName().toStdString() << " and " << other->objectName().toStdString();
            }
        }
    }
}

// Several devices through the selector, as an operator adds and chooses them:
// each device shows and serves its own lists, and the row above the lists
// appears with the second device only.
class SeveralDevicesWindow : public DeviceFileWindow {
protected:
    void AddDevice() { QTest::mouseClick(Form->ButtonAddDevice, Qt::LeftButton); }
    // Chooses the device above or below in the selector, by keyboard.
    void Choose(int step) { QTest::keyClick(Form->ComboDevice, step < 0 ? Qt::Key_Up : Qt::Key_Down); }
    int ListTop() const { return Form->GroupBox2->y(); }
};

TEST_F(SeveralDevicesWindow, EachDeviceShowsAndServesItsOwnLists)
{
    StartWithoutPort();
    const int topWithOne = ListTop();
    EXPECT_FALSE(Form->ComboDevice->isVisibleTo(Form.get())) << "one device takes no room above the lists";
    Import(3, "10,1111\r\n");

    AddDevice();
    ASSERT_EQ(Form->Bus.DeviceCount(), 2);
    EXPECT_TRUE(Form->ComboDevice->isVisibleTo(Form.get()));
    EXPECT_GT(ListTop(), topWithOne);
    EXPECT_EQ(Form->EditAddr->text(), QStringLiteral("2")) << "the lowest free address";
    EXPECT_EQ(Form->List3->RowCount(), 0);
    Import(3, "10,2222\r\n");
    QTest::keyClicks(Form->EditDeviceName, QStringLiteral("meter B"));
    EXPECT_EQ(Form->ComboDevice->currentText(), QStringLiteral("2 meter B"));

    // A master's writes reach the device addressed, and show in its list only.
    EXPECT_EQ(Served("02 06 00 0A 00 07"), WithCrc("02 06 00 0A 00 07"));
    EXPECT_EQ(Form->List3->Cells(1, 1), QStringLiteral("7"));
    EXPECT_EQ(Served("01 03 00 0A 00 01"), WithCrc("01 03 02 04 57"));

    Choose(-1);
    EXPECT_EQ(Form->EditAddr->text(), QStringLiteral("1"));
    EXPECT_EQ(Form->EditDeviceName->text(), QString());
    ASSERT_EQ(Form->List3->RowCount(), 1);
    EXPECT_EQ(Form->List3->Cells(1, 1), QStringLiteral("1111"));
    Choose(+1);
    EXPECT_EQ(Form->List3->Cells(1, 1), QStringLiteral("7"));
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
}

// The devices, their names, rows and the values a master wrote where no row
// looks come back in a new window from the file.
TEST_F(SeveralDevicesWindow, SavedDevicesComeBackInANewWindow)
{
    StartWithoutPort();
    Import(1, "3,1\r\n");
    AddDevice();
    Form->EditAddr->setText(QStringLiteral("30"));
    QTest::keyClicks(Form->EditDeviceName, QStringLiteral("drive"));
    Import(4, "5,500\r\n");
    ASSERT_EQ(Served("1E 06 01 2C 10 E1"), WithCrc("1E 06 01 2C 10 E1"));  // register 300, listed nowhere
    SaveDeviceTo(PathOf("bus.json"));
    ASSERT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();

    Form.reset();
    StartWithoutPort();
    LoadDeviceFrom(PathOf("bus.json"));
    ASSERT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
    ASSERT_EQ(Form->ComboDevice->count(), 2);
    EXPECT_EQ(Form->ComboDevice->itemText(0), QStringLiteral("1"));
    EXPECT_EQ(Form->ComboDevice->itemText(1), QStringLiteral("30 drive"));
    EXPECT_EQ(RowsOf(Form->List1), (Shown{{QStringLiteral("0x0003"), QStringLiteral("1")}}));
    Choose(+1);
    EXPECT_EQ(RowsOf(Form->List4), (Shown{{QStringLiteral("0x0005"), QStringLiteral("500")}}));
    EXPECT_EQ(Form->List3->RowCount(), 0) << "a kept cell is no row";
    EXPECT_EQ(Served("1E 03 01 2C 00 01"), WithCrc("1E 03 02 10 E1"));
    EXPECT_EQ(Served("01 01 00 03 00 01"), WithCrc("01 01 01 01"));
}

// An address another device answers is refused with a message naming that
// device, typed as the device address or as an added address; the device
// keeps its own.
TEST_F(SeveralDevicesWindow, AnAddressAnotherDeviceAnswersIsRefused)
{
    StartWithoutPort();
    AddDevice();
    Form->EditAddr->selectAll();
    QTest::keyClicks(Form->EditAddr, QStringLiteral("1"));
    EXPECT_EQ(Form->EditAddr->toolTip(), QStringLiteral("地址 1 已由设备 1 应答"));
    EXPECT_EQ(Form->Device().DeviceAddress(), 2) << "kept while the field holds another's";
    EXPECT_EQ(Served("01 03 00 00 00 01"), WithCrc("01 03 02 00 00"));
    QTest::keyClick(Form->EditAddr, Qt::Key_Return);
    ASSERT_EQ(Messages.size(), 1);
    EXPECT_EQ(Messages[0], QStringLiteral("地址 1 已由设备 1 应答"));
    EXPECT_EQ(Form->EditAddr->text(), QStringLiteral("2"));
    EXPECT_TRUE(Form->EditAddr->toolTip().isEmpty());

    // Refused in "从站选项", the dialog stays open with what was typed and
    // the field marked, until it is put right or cancelled.
    Messages.clear();
    WhenModal(TSlaveOptionsDialog::DialogName, [this](QWidget* dialog) {
        auto* moreFunctions = dialog->findChild<QCheckBox*>(TSlaveOptionsDialog::CheckMoreFunctions);
        auto* addresses = dialog->findChild<QLineEdit*>(TSlaveOptionsDialog::EditMoreAddresses);
        QPushButton* ok =
            dialog->findChild<QDialogButtonBox*>(TSlaveOptionsDialog::ButtonBox)->button(QDialogButtonBox::Ok);
        moreFunctions->setChecked(true);
        addresses->setText(QStringLiteral("5, 1"));
        ok->click();
        ASSERT_EQ(Messages.size(), 1);
        EXPECT_EQ(Messages[0], QStringLiteral("地址 1 已由设备 1 应答"));
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(addresses->text(), QStringLiteral("5, 1"));
        EXPECT_TRUE(moreFunctions->isChecked());
        EXPECT_EQ(addresses->toolTip(), Messages[0]) << "the field is marked with the reason";
        EXPECT_FALSE(addresses->styleSheet().isEmpty());
        EXPECT_EQ(QApplication::focusWidget(), addresses);
        EXPECT_TRUE(Form->Device().Protocol().MoreAddresses.empty());
        // Changed, the mark goes; put right, OK takes it.
        QTest::keyClick(addresses, Qt::Key_Backspace);
        EXPECT_TRUE(addresses->styleSheet().isEmpty());
        EXPECT_NE(addresses->toolTip(), Messages[0]);
        ok->click();
    });
    QTest::mouseClick(Form->ButtonSlaveOptions, Qt::LeftButton);
    EXPECT_FALSE(QApplication::activeModalWidget());
    EXPECT_EQ(Form->Device().Protocol().MoreAddresses, (std::vector<uint8_t>{5}));
    EXPECT_TRUE(Form->Device().Protocol().MoreFunctions);
    EXPECT_EQ(Messages.size(), 1);
}

// "删除设备" asks when the device has rows; the last device stays.
TEST_F(SeveralDevicesWindow, DeletingADeviceAsksAndKeepsTheLast)
{
    StartWithoutPort();
    const int topWithOne = ListTop();
    AddDevice();
    Import(2, "4,1\r\n");
    QString asked;
    WhenModal(QuestionBoxName, [&asked](QWidget* box) {
        auto* question = static_cast<QMessageBox*>(box);
        asked = question->text();
        question->button(QMessageBox::Yes)->click();
    });
    QTest::mouseClick(Form->ButtonDeleteDevice, Qt::LeftButton);
    EXPECT_EQ(asked, QStringLiteral("删除设备 2 及其四个列表中的全部行？"));
    EXPECT_EQ(Form->Bus.DeviceCount(), 1);
    EXPECT_EQ(Form->EditAddr->text(), QStringLiteral("1"));
    EXPECT_FALSE(Form->ComboDevice->isVisibleTo(Form.get()));
    EXPECT_EQ(ListTop(), topWithOne);
    EXPECT_TRUE(Served("02 02 00 04 00 01").isEmpty()) << "nobody answers the deleted device's address";
}

}  // namespace
