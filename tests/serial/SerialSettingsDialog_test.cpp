// The port settings dialog, driven offscreen: it is found as the active modal
// widget from a timer, its fields by their object names.
#include "framework/IniFile.h"
#include "serial/PortMap.h"
#include "serial/SerialLink.h"
#include "serial/SettingsDialog.h"
#include "serial/TSeryCommDevice.h"
#include "support/PtyPair.h"
#include "support/WhenModal.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

// Readable settings in failure messages (found by argument-dependent lookup).
namespace SerialSettingsDialog {
// It has to stay in the namespace of DeviceSettings. Moved into the unnamed namespace below, it
// would not be found by that lookup, and googletest would use its generic output instead.
void PrintTo(const DeviceSettings& s, std::ostream* out)
{
    *out << s.PortName.toStdString() << " no " << s.PortNo << " rate " << s.Rate << " parity " << s.Parity << " data "
         << s.DataBits << " stop " << s.StopBits << " flow " << int(s.Flow) << " queues " << s.InBufSize << "/"
         << s.OutBufSize << (s.Active ? " open" : " closed");
}
}  // namespace SerialSettingsDialog

namespace {

namespace Names = SerialSettingsDialog;

// Searches all the widgets below the dialog for one with both this object name and this class, so
// a field that was changed to another widget type also counts as missing.
template <typename T>
T* Field(QWidget* dialog, const char* name)
{
    T* field = dialog->findChild<T*>(QString::fromLatin1(name));
    if (!field)
        ADD_FAILURE() << "no field " << name;
    return field;
}

// Picks the item by the value stored with it and not by its text or position, so entries can be
// renamed or moved without breaking the tests. findData gives -1 when no item carries the value.
void SelectData(QWidget* dialog, const char* name, int data)
{
    auto* combo = Field<QComboBox>(dialog, name);
    const int index = combo->findData(data);
    ASSERT_GE(index, 0) << name << " has no item for " << data;
    combo->setCurrentIndex(index);
}

// setEditText changes only the text in the field and leaves the selected item as it was, like a
// user typing. The dialog therefore has to work from the text and not from the current index.
void Type(QWidget* dialog, const char* name, const QString& text)
{
    Field<QComboBox>(dialog, name)->setEditText(text);
}

// click() runs the connected code before it returns. After Ok, the dialog has already checked and
// applied its values, and a message box opened on the way has already been closed again.
void Press(QWidget* dialog, QDialogButtonBox::StandardButton button)
{
    Field<QDialogButtonBox>(dialog, Names::Buttons)->button(button)->click();
}

QStringList ReportedDevices()
{
    QStringList devices;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        devices.append(info.systemLocation());
    return devices;
}

// What the dialog may change, to compare before and after.
using Snapshot = Names::DeviceSettings;

class SerialDialog : public ::testing::Test {
protected:
    static constexpr int PortNo = 42;

    void SetUp() override
    {
        ASSERT_TRUE(Folder.isValid());
        Device.SetPortMapFile(MapFile());
        TIniFile(MapFile()).WriteString("Ports", "COM42", Pty.SlavePath());
        Device.SetPortNo(PortNo);
    }
    QString MapFile() const { return Folder.filePath(QStringLiteral("modbus_cfg.ini")); }

    // A file that cannot be opened reads as empty. Comparing the contents before and after an
    // action thus also notices a file that was created in between.
    QByteArray SettingsFile() const
    {
        QFile file(MapFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Destroyed in reverse order: the device closes its port first, then the pty goes, then the
    // folder with the map file.
    QTemporaryDir Folder;
    PtyPair Pty;
    TSeryCommDevice Device;
};

}  // namespace

TEST_F(SerialDialog, ShowsTheCurrentSettings)
{
    Device.SetBaudRate(250000);
    Device.SetParity(QSerialPort::OddParity);
    Device.SetDataBits(QSerialPort::Data7);
    Device.SetStopBits(QSerialPort::TwoStop);
    Device.SetFlowMode(TSeryCommDevice::Flow::RtsCtsXonXoff);
    Device.SetInBufSize(4096);
    Device.SetOutBufSize(16384);
    // Has to be set up before the SettingsDialog call below, which does not return until the
    // dialog is closed. All the checks therefore run inside this callback, and it must end by
    // pressing a button.
    WhenModal(Names::DialogName, [](QWidget* dialog) {
        EXPECT_TRUE(Field<QComboBox>(dialog, Names::PortField)->currentText().startsWith("COM42"));
        EXPECT_EQ(Field<QComboBox>(dialog, Names::RateField)->currentText(), QStringLiteral("250000"));
        EXPECT_EQ(Field<QComboBox>(dialog, Names::ParityField)->currentData().toInt(), int(QSerialPort::OddParity));
        EXPECT_EQ(Field<QComboBox>(dialog, Names::DataBitsField)->currentData().toInt(), 7);
        EXPECT_EQ(Field<QComboBox>(dialog, Names::StopBitsField)->currentData().toInt(), int(QSerialPort::TwoStop));
        EXPECT_EQ(Field<QComboBox>(dialog, Names::FlowField)->currentData().toInt(),
                  int(TSeryCommDevice::Flow::RtsCtsXonXoff));
        EXPECT_EQ(Field<QSpinBox>(dialog, Names::InBufField)->value(), 4096);
        EXPECT_EQ(Field<QSpinBox>(dialog, Names::OutBufField)->value(), 16384);
        // One entry for each rate of BaudRateTable. The 250000 in use is shown in the edit field
        // without being added to the list.
        EXPECT_EQ(Field<QComboBox>(dialog, Names::RateField)->count(), 15);
        EXPECT_EQ(Field<QComboBox>(dialog, Names::ParityField)->count(), 5);
        EXPECT_EQ(Field<QComboBox>(dialog, Names::FlowField)->count(), 4);
        Press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(Device.SettingsDialog(nullptr, true));
}

// The rate list opens at the rate in use; a rate outside the table selects
// no entry and shows as typed.
TEST_F(SerialDialog, RateListOpensAtTheRateInUse)
{
    const struct {
        int rate;
        int index;  // in BaudRateTable, -1 for none
    } cases[] = {{110, 0}, {9600, 6}, {115200, 12}, {256000, 14}, {250000, -1}};
    // The dialog is opened anew for each rate, because the selection is made from the device's
    // rate at that moment: 9600 selects entry 6, while 250000 selects none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        Device.SetBaudRate(c.rate);
        WhenModal(Names::DialogName, [&](QWidget* dialog) {
            auto* rate = Field<QComboBox>(dialog, Names::RateField);
            EXPECT_EQ(rate->currentIndex(), c.index);
            EXPECT_EQ(rate->currentText(), QString::number(c.rate));
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("串口设置"));
            Press(dialog, QDialogButtonBox::Cancel);
        });
        EXPECT_FALSE(Device.SettingsDialog(nullptr, true));
    }
}

TEST_F(SerialDialog, OkAppliesEverySettingAndOpensWhenAsked)
{
    const struct {
        const char* what;
        bool openBefore;
        bool openAfterOk;
    } cases[] = {
        {"closed, open after OK", false, true},
        {"closed, stay closed", false, false},
        {"open, reopened", true, true},
        {"open, closed by the new settings", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the previous case applied to the rate, the parity and the receive queue, so
        // that OK has something to change again. This comes before the open below, as each of
        // these setters would close the port.
        Device.SetBaud(DefaultBaudIndex);
        Device.SetParity(QSerialPort::NoParity);
        Device.SetInBufSize(8192);
        if (c.openBefore) {
            ASSERT_NO_THROW(Device.SetActive(true));
        }
        WhenModal(Names::DialogName, [](QWidget* dialog) {
            Type(dialog, Names::PortField, "COM42");
            Type(dialog, Names::RateField, "250000");
            SelectData(dialog, Names::ParityField, QSerialPort::EvenParity);
            SelectData(dialog, Names::DataBitsField, QSerialPort::Data7);
            SelectData(dialog, Names::StopBitsField, QSerialPort::TwoStop);
            SelectData(dialog, Names::FlowField, int(TSeryCommDevice::Flow::RtsCtsXonXoff));
            Field<QSpinBox>(dialog, Names::InBufField)->setValue(4096);
            Field<QSpinBox>(dialog, Names::OutBufField)->setValue(16384);
            Press(dialog, QDialogButtonBox::Ok);
        });
        // The result says that OK was accepted, not that the port is open: it is true in all four
        // cases. Applying new settings closes an open port, so whether it is open afterwards
        // depends only on the second argument.
        EXPECT_TRUE(Device.SettingsDialog(nullptr, c.openAfterOk));
        EXPECT_EQ(Device.Active(), c.openAfterOk);
        EXPECT_EQ(Device.PortName(), QStringLiteral("COM42"));
        EXPECT_EQ(Device.BaudRate(), 250000);
        EXPECT_EQ(Device.Baud(), 12) << "a typed rate outside the table reads as index 12";
        EXPECT_EQ(Device.Parity(), QSerialPort::EvenParity);
        EXPECT_EQ(Device.DataBits(), QSerialPort::Data7);
        EXPECT_EQ(Device.StopBits(), QSerialPort::TwoStop);
        EXPECT_EQ(Device.FlowMode(), TSeryCommDevice::Flow::RtsCtsXonXoff);
        EXPECT_EQ(Device.InBufSize(), 4096);
        EXPECT_EQ(Device.OutBufSize(), 16384);
        Device.SetActive(false);
    }
}

TEST_F(SerialDialog, ATypedDeviceWithoutANameGetsTheLowestFreeNumber)
{
    PtyPair other;
    // Worked out before the dialog runs, because OK writes the new name into the same map file and
    // the number would then no longer be free.
    const int expected = PortMap::FreeNumber(MapFile(), ReportedDevices());
    WhenModal(Names::DialogName, [&](QWidget* dialog) {
        Type(dialog, Names::PortField, other.SlavePath());
        Press(dialog, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(Device.SettingsDialog(nullptr, true));
    EXPECT_EQ(Device.PortName(), PortMap::ComName(expected));
    EXPECT_EQ(Device.PortNo(), expected);
    EXPECT_EQ(TIniFile(MapFile()).ReadString("Ports", PortMap::ComName(expected), QString()), other.SlavePath());
    ASSERT_TRUE(Device.Active());
    // A byte from the far end of `other` shows that the device which was opened is the typed one
    // and not the pty mapped to COM42.
    other.WriteFarEnd("k");
    ASSERT_TRUE(Device.WaitForReceived(10000));
    uint8_t b = 0;
    EXPECT_TRUE(CommReadByte(Device, b));
    EXPECT_EQ(b, 'k');
}

TEST_F(SerialDialog, AFailingOkPutsEverythingBackAndKeepsTheDialogOpen)
{
    const QString missing = Folder.filePath("gone");
    TIniFile(MapFile()).WriteString("Ports", "COM43", missing);
    Device.SetBaud(6);
    ASSERT_NO_THROW(Device.SetActive(true));
    // Taken while the port is open at 9600 baud, so that the later comparisons stand for the
    // working state that has to come back.
    const Snapshot before(Device);

    QString shown;
    bool dialogBack = false;
    WhenModal(Names::DialogName, [&](QWidget* dialog) {
        Type(dialog, Names::PortField, "COM43");
        Type(dialog, Names::RateField, "19200");
        SelectData(dialog, Names::ParityField, QSerialPort::EvenParity);
        Field<QSpinBox>(dialog, Names::InBufField)->setValue(4096);
        // Each callback is set up before the step that brings up its window. The one for the error
        // box comes before Ok is pressed, since that call does not return until the box is closed;
        // the one for the dialog comes before the box is accepted, since only then is the dialog
        // the active modal widget again.
        WhenModal(Names::ErrorBox, [&](QWidget* box) {
            shown = static_cast<QMessageBox*>(box)->text();
            WhenModal(Names::DialogName, [&](QWidget* sameDialog) {
                dialogBack = true;
                EXPECT_EQ(Snapshot(Device), before) << "restored while the dialog is still up";
                Press(sameDialog, QDialogButtonBox::Cancel);
            });
            static_cast<QMessageBox*>(box)->accept();
        });
        Press(dialog, QDialogButtonBox::Ok);
    });
    // False because the dialog was left with Cancel in the end; the failed OK before it does not
    // count as accepted.
    EXPECT_FALSE(Device.SettingsDialog(nullptr, true));
    EXPECT_EQ(shown, QStringLiteral("Cannot open COM43 (%1): the device does not exist; plug it in or pick "
                                    "another port (USB adapters are listed by name in /dev/serial/by-id/).")
                         .arg(missing));
    EXPECT_TRUE(dialogBack);
    EXPECT_EQ(Snapshot(Device), before);

    // Sent to the far end of the first pty, so it arrives only if the restored port is open and
    // leads to COM42 again, not to COM43.
    const uint8_t b = 0x42;
    CommSend(Device, &b, 1);
    EXPECT_EQ(Pty.ReadFarEnd(1), QByteArray(1, char(b))) << "the port was opened again";
}

TEST_F(SerialDialog, OkRefusesBadValuesWithAMessageInTheDialog)
{
    const struct {
        const char* rate;
        int inBuf;
        int outBuf;
        const char* problem;
    } cases[] = {
        {"abc", 8192, 8192, "波特率应为正整数。"},
        {"0", 8192, 8192, "波特率应为正整数。"},
        {"-9600", 8192, 8192, "波特率应为正整数。"},
        {"", 8192, 8192, "波特率应为正整数。"},
        {"9600", 4095, 8192, "接收队列至少应为 4096 字节。"},
        {"9600", 8192, 100, "发送队列至少应为 4096 字节。"},
    };
    const Snapshot before(Device);
    const QByteArray file = SettingsFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        SCOPED_TRACE(c.rate);
        WhenModal(Names::DialogName, [&](QWidget* dialog) {
            Type(dialog, Names::RateField, QString::fromLatin1(c.rate));
            Field<QSpinBox>(dialog, Names::InBufField)->setValue(c.inBuf);
            Field<QSpinBox>(dialog, Names::OutBufField)->setValue(c.outBuf);
            Press(dialog, QDialogButtonBox::Ok);
            // Press has already returned here, so the refusal is complete: the dialog is still the
            // active modal widget, shows the problem in its label and has passed nothing on to the
            // device.
            EXPECT_EQ(QApplication::activeModalWidget(), dialog) << "still open";
            EXPECT_EQ(Field<QLabel>(dialog, Names::ProblemLabel)->text(), QString::fromUtf8(c.problem));
            EXPECT_EQ(Snapshot(Device), before);
            // The refused dialog stays up, so it has to be cancelled or the SettingsDialog call
            // below would not return.
            Press(dialog, QDialogButtonBox::Cancel);
        });
        EXPECT_FALSE(Device.SettingsDialog(nullptr, true));
    }
    EXPECT_EQ(Snapshot(Device), before);
    EXPECT_EQ(SettingsFile(), file);
}

TEST_F(SerialDialog, CancelChangesNothing)
{
    ASSERT_NO_THROW(Device.SetActive(true));
    const Snapshot before(Device);
    const QByteArray file = SettingsFile();
    // This pty has no COM name in the map. With OK its path would be given one and written to the
    // file, so the file comparison at the end shows that typing alone does not do this.
    PtyPair other;
    WhenModal(Names::DialogName, [&](QWidget* dialog) {
        Type(dialog, Names::PortField, other.SlavePath());
        Type(dialog, Names::RateField, "300");
        SelectData(dialog, Names::ParityField, QSerialPort::MarkParity);
        SelectData(dialog, Names::DataBitsField, QSerialPort::Data5);
        SelectData(dialog, Names::StopBitsField, QSerialPort::OneAndHalfStop);
        SelectData(dialog, Names::FlowField, int(TSeryCommDevice::Flow::XonXoff));
        Field<QSpinBox>(dialog, Names::InBufField)->setValue(5000);
        Field<QSpinBox>(dialog, Names::OutBufField)->setValue(6000);
        Press(dialog, QDialogButtonBox::Cancel);
    });
    // The second argument is false, yet the port was open before and has to stay open: the wish to
    // open or not counts only after OK.
    EXPECT_FALSE(Device.SettingsDialog(nullptr, false));
    EXPECT_EQ(Snapshot(Device), before);
    EXPECT_EQ(SettingsFile(), file);
}
