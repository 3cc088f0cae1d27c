// Choosing a port in the settings dialog: what the list holds, the name an
// entry is recorded under, the refresh button, and what a failed open leaves
// in the settings file. Pseudo-terminals stand for the adapters, a temporary
// folder of symlinks for /dev/serial/by-id, and the ports the system reports
// are the test's own list.
#include "framework/IniFile.h"
#include "serial/PortMap.h"
#include "serial/SettingsDialog.h"
#include "serial/TSeryCommDevice.h"
#include "support/PtyPair.h"
#include "support/QtPrinters.h"
#include "support/WhenModal.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

namespace Names = SerialSettingsDialog;

// Looks the field up by its object name, so the tests depend on that name and not on the dialog's
// layout. A missing field is reported here as a test failure.
QComboBox* PortField(QWidget* dialog)
{
    auto* combo = dialog->findChild<QComboBox*>(QString::fromLatin1(Names::PortField));
    EXPECT_NE(combo, nullptr);
    return combo;
}

// Reads the texts straight from the combo box in list order, without opening its popup. The order
// therefore counts when a test compares the result with an expected list.
QStringList Items(QWidget* dialog)
{
    QStringList texts;
    QComboBox* combo = PortField(dialog);
    for (int i = 0; i < combo->count(); ++i)
        texts.append(combo->itemText(i));
    return texts;
}

// Selects the item whose text starts with `start`; fails when there is none.
QString Choose(QWidget* dialog, const QString& start)
{
    QComboBox* combo = PortField(dialog);
    for (int i = 0; i < combo->count(); ++i) {
        // Callers pass the opening bracket too: "COM1 (" matches "COM1 (/dev/..." but not "COM10
        // (...", which "COM1" alone would also match.
        if (combo->itemText(i).startsWith(start)) {
            combo->setCurrentIndex(i);
            return combo->itemText(i);
        }
    }
    ADD_FAILURE() << "no item starting with " << start.toStdString() << " in " << Items(dialog).join(" | ").toStdString();
    return QString();
}

// click() runs the connected slots before it returns. For Ok that takes in the attempt to open the
// port and a message box it may raise, so handlers for such a box must be set up before this call.
void Press(QWidget* dialog, QDialogButtonBox::StandardButton button)
{
    dialog->findChild<QDialogButtonBox*>(QString::fromLatin1(Names::Buttons))->button(button)->click();
}

// Device starts on COM42, mapped to Current, so each list has one port that already has a name. A
// and B have none until the dialog gives them one, and they appear only once a test reports them
// or links to them.
class PortChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Folder.isValid());
        ASSERT_TRUE(QDir(Folder.path()).mkdir(QStringLiteral("by-id")));
        ASSERT_TRUE(QDir(Folder.path()).mkdir(QStringLiteral("lock")));
        ResetSettings();
        Device.SetPortMapFile(Ini());
        Device.SetPortNo(42);
        SerialPortSources sources;
        sources.ByIdFolder = ById();
        // Reported is read when the ports are listed, not when this is set, so what a test adds
        // after SetUp still shows up.
        sources.Enumerate = [this] { return Reported; };
        // This folder stays empty, so no holder can be named and a busy port gives the plain "in
        // use by another program" message.
        sources.LockFolders = {Folder.filePath(QStringLiteral("lock"))};
        Device.SetPortSources(sources);
    }

    QString Ini() const { return Folder.filePath(QStringLiteral("modbus_cfg.ini")); }
    QString ById() const { return Folder.filePath(QStringLiteral("by-id")); }
    // QFile::link takes the existing target first and the new link second. The link's own path is
    // returned, as that is what the list shows and the settings file records.
    QString Link(const QString& name, const QString& target)
    {
        const QString path = QDir(ById()).filePath(name);
        EXPECT_TRUE(QFile::link(target, path));
        return path;
    }
    // Removing the whole file drops names recorded by an earlier round. COM1 would otherwise still
    // belong to a device, and the numbers handed out next would shift.
    void ResetSettings()
    {
        QFile::remove(Ini());
        TIniFile(Ini()).WriteString("Ports", "COM42", Current.SlavePath());
    }
    // The raw bytes, so that a comparison also catches a changed order or layout that reading
    // single values would miss. A file that cannot be opened gives an empty array.
    QByteArray Settings() const
    {
        QFile file(Ini());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void Report(const QString& device, const QString& description = QString())
    {
        SystemPort port;
        port.Device = device;
        port.Description = description;
        Reported.append(port);
    }

    QTemporaryDir Folder;
    // Declared before Device, whose Enumerate callback reads it, and so destroyed after it.
    QList<SystemPort> Reported;
    PtyPair Current;
    PtyPair A;
    PtyPair B;
    TSeryCommDevice Device;  // after the ptys: closes the port before they go
};

}  // namespace

// Four sources meet in one list: reported ports, links, recorded names and the current port. The
// unnamed devices take COM1 and COM2, the recorded COM7 stays although its path does not exist,
// and the items come in number order.
TEST_F(PortChoice, TheListHoldsEveryPortOnceAndSelectsTheOneInUse)
{
    const QString gone = Folder.filePath(QStringLiteral("gone"));
    TIniFile(Ini()).WriteString("Ports", "COM7", gone);
    Report(Current.SlavePath());  // also the current port: listed once
    Report(A.SlavePath(), QStringLiteral("FT232R USB UART"));
    // A is now known twice, by report and by link. It must give one item that shows the link, the
    // device behind it and the description from the report.
    const QString linkA = Link("usb-FTDI_FT232R_A1-if00-port0", A.SlavePath());
    const QString linkB = Link("usb-Prolific_PL2303-if00-port0", B.SlavePath());

    QStringList items;
    QString selected;
    // SettingsDialog blocks until the dialog closes, so the handler is set up first and copies out
    // what the checks after the call need.
    WhenModal(Names::DialogName, [&](QWidget* dialog) {
        items = Items(dialog);
        selected = PortField(dialog)->currentText();
        Press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(Device.SettingsDialog(nullptr, true));
    const QStringList expected = {
        QStringLiteral("COM1 (%1 → %2): FT232R USB UART").arg(linkA, A.SlavePath()),
        QStringLiteral("COM2 (%1 → %2)").arg(linkB, B.SlavePath()),
        QStringLiteral("COM7 (%1): not connected").arg(gone),
        QStringLiteral("COM42 (%1)").arg(Current.SlavePath()),
    };
    EXPECT_EQ(items, expected);
    EXPECT_EQ(selected, expected.last());
}

// Two devices without a name are shown as COM1 and COM2; whichever is
// chosen is recorded under the name it was shown with, for the path shown,
// and that is the device that opens.
TEST_F(PortChoice, TheNameRecordedIsTheNameShown)
{
    Report(A.SlavePath());
    Report(B.SlavePath());
    const struct {
        const char* name;
        PtyPair* pty;
        PtyPair* other;
    } cases[] = {{"COM1", &A, &B}, {"COM2", &B, &A}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before left the device on the name it chose. Going back to COM42 and a fresh
        // file makes COM1 and COM2 free again, so both rounds see the same list.
        Device.SetPortNo(42);
        ResetSettings();
        QString shown;
        WhenModal(Names::DialogName, [&](QWidget* dialog) {
            shown = Choose(dialog, QString::fromLatin1(c.name) + " (");
            Press(dialog, QDialogButtonBox::Ok);
        });
        ASSERT_TRUE(Device.SettingsDialog(nullptr, true));
        EXPECT_EQ(shown, QStringLiteral("%1 (%2)").arg(c.name, c.pty->SlavePath()));
        EXPECT_EQ(Device.PortName(), QString::fromLatin1(c.name));
        const TIniFile ini(Ini());
        // Only the chosen name is added: the second round records COM2 and leaves no entry for
        // COM1, although COM1 was shown too.
        EXPECT_EQ(ini.ReadSection("Ports"), (QStringList{"COM42", c.name}));
        EXPECT_EQ(ini.ReadString("Ports", c.name, QString()), c.pty->SlavePath());
        ASSERT_TRUE(Device.Active());
        // The byte is written to the chosen pair alone, so receiving it proves which device is
        // open, beyond what the recorded name says.
        c.pty->WriteFarEnd("m");
        ASSERT_TRUE(Device.WaitForReceived(10000)) << "the chosen device is the one open";
        uint8_t byte = 0;
        EXPECT_EQ(Device.Read(&byte, 1), 1);
        EXPECT_EQ(byte, 'm');
        Device.SetActive(false);
    }
}

// The refresh button lists the ports anew: a link that came is there with
// its name, one that went is gone, and the port selected stays selected.
TEST_F(PortChoice, RefreshShowsWhatWasPluggedInAndDropsWhatWasPulled)
{
    const QString linkA = Link("usb-FTDI_FT232R_A1-if00-port0", A.SlavePath());
    QStringList before;
    QStringList after;
    QString selectedAfter;
    QString chosen;
    WhenModal(Names::DialogName, [&](QWidget* dialog) {
        before = Items(dialog);
        // A was never reported, so its link is the only thing that lists it. With the link gone
        // and B's added while the dialog is open, one refresh has to show both changes.
        QFile::remove(linkA);
        Link("usb-Prolific_PL2303-if00-port0", B.SlavePath());
        auto* refresh = dialog->findChild<QPushButton*>(QString::fromLatin1(Names::RefreshButton));
        ASSERT_NE(refresh, nullptr);
        EXPECT_EQ(refresh->text(), QStringLiteral("刷新"));
        refresh->click();
        after = Items(dialog);
        selectedAfter = PortField(dialog)->currentText();
        // COM1 stood for A before the refresh and stands for B now, as a name shown but not
        // accepted is not taken. Choosing it must record B's link, not the path COM1 was first
        // shown with.
        chosen = Choose(dialog, QStringLiteral("COM1 ("));
        Press(dialog, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(Device.SettingsDialog(nullptr, true));
    const QString linkB = QDir(ById()).filePath(QStringLiteral("usb-Prolific_PL2303-if00-port0"));
    EXPECT_EQ(before, (QStringList{QStringLiteral("COM1 (%1 → %2)").arg(linkA, A.SlavePath()),
                                   QStringLiteral("COM42 (%1)").arg(Current.SlavePath())}));
    EXPECT_EQ(after, (QStringList{QStringLiteral("COM1 (%1 → %2)").arg(linkB, B.SlavePath()),
                                  QStringLiteral("COM42 (%1)").arg(Current.SlavePath())}));
    EXPECT_EQ(selectedAfter, QStringLiteral("COM42 (%1)").arg(Current.SlavePath()));
    EXPECT_EQ(chosen, after.first());
    EXPECT_EQ(Device.PortName(), QStringLiteral("COM1"));
    EXPECT_EQ(TIniFile(Ini()).ReadString("Ports", "COM1", QString()), linkB) << "recorded by its lasting name";
    ASSERT_TRUE(Device.Active());
    B.WriteFarEnd("b");
    EXPECT_TRUE(Device.WaitForReceived(10000));
}

// The typed path matches no item, so filling the list again must not replace it with an entry. The
// dialog is cancelled, so the path is never opened.
TEST_F(PortChoice, RefreshKeepsWhatWasTyped)
{
    const QString typed = Folder.filePath(QStringLiteral("typed-by-hand"));
    QString afterRefresh;
    WhenModal(Names::DialogName, [&](QWidget* dialog) {
        PortField(dialog)->setEditText(typed);
        dialog->findChild<QPushButton*>(QString::fromLatin1(Names::RefreshButton))->click();
        afterRefresh = PortField(dialog)->currentText();
        Press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(Device.SettingsDialog(nullptr, true));
    EXPECT_EQ(afterRefresh, typed);
}

// A device that cannot be opened gets no entry, whether it was listed or
// typed; the entries already there stay as they were. Not opening at all is
// no failure: then the entry is written.
TEST_F(PortChoice, OnlyAPortThatOpenedIsRecorded)
{
    Report(A.SlavePath());
    const QString linkB = Link("usb-Prolific_PL2303-if00-port0", B.SlavePath());
    TIniFile(Ini()).WriteString("Ports", "COM9", Folder.filePath(QStringLiteral("gone")));
    const QByteArray settings = Settings();

    // Another program (here another port object) holds both devices.
    TSeryCommDevice holderA;
    // The holders are given plain paths and not the test's settings file, so they occupy the
    // devices without adding a name there.
    holderA.SetPortName(A.SlavePath());
    ASSERT_NO_THROW(holderA.SetActive(true));
    TSeryCommDevice holderB;
    holderB.SetPortName(B.SlavePath());
    ASSERT_NO_THROW(holderB.SetActive(true));

    const struct {
        const char* what;
        QString pick;  // the start of an item, or text to type
        bool typed;
        QString label;  // as the message names the port
    } cases[] = {
        {"listed device", "COM1 (", false, QStringLiteral("COM1 (%1)").arg(A.SlavePath())},
        {"listed by its link", "COM2 (", false, QStringLiteral("COM2 (%1)").arg(linkB)},
        {"typed path", B.SlavePath(), true, QStringLiteral("COM2 (%1)").arg(linkB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString shown;
        WhenModal(Names::DialogName, [&](QWidget* dialog) {
            if (c.typed)
                PortField(dialog)->setEditText(c.pick);
            else
                Choose(dialog, c.pick);
            // Each handler is set up before the step that needs it: the one for the error box
            // before Ok is pressed, and the one for the dialog that comes back before the box is
            // accepted. Cancelling that dialog ends the round, and SettingsDialog returns false.
            WhenModal(Names::ErrorBox, [&](QWidget* box) {
                shown = static_cast<QMessageBox*>(box)->text();
                WhenModal(Names::DialogName, [](QWidget* same) { Press(same, QDialogButtonBox::Cancel); });
                static_cast<QMessageBox*>(box)->accept();
            });
            Press(dialog, QDialogButtonBox::Ok);
        });
        EXPECT_FALSE(Device.SettingsDialog(nullptr, true));
        EXPECT_EQ(shown, QStringLiteral("Cannot open %1: the port is in use by another program; close that "
                                        "program or pick another port.")
                             .arg(c.label));
        EXPECT_EQ(Settings(), settings);
        // A failed open must also put the device back on the port it had, closed as before.
        EXPECT_EQ(Device.PortName(), QStringLiteral("COM42"));
        EXPECT_FALSE(Device.Active());
    }

    // Both holders still have their devices here. The entry is written only because the second
    // argument, false, asks for no open.
    WhenModal(Names::DialogName, [&](QWidget* dialog) {
        Choose(dialog, QStringLiteral("COM2 ("));
        Press(dialog, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(Device.SettingsDialog(nullptr, false));
    EXPECT_EQ(TIniFile(Ini()).ReadString("Ports", "COM2", QString()), linkB);
    // The new name goes after the existing keys and is not sorted in: COM42 from the fixture, COM9
    // from the start of this test, then COM2.
    EXPECT_EQ(TIniFile(Ini()).ReadSection("Ports"), (QStringList{"COM42", "COM9", "COM2"}));
    EXPECT_EQ(Device.PortName(), QStringLiteral("COM2"));
    EXPECT_EQ(Device.DevicePath(), linkB);
}
