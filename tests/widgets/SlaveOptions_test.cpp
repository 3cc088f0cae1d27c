// "从站选项" on the real main window: the modal dialog shows what the engine
// serves, OK hands a valid choice to the engine and to the settings file at
// once, Cancel and an address list that is no list change nothing, and the
// file's keys are read at start and written only once used.
#include "app/SlaveOptionsDialog.h"
#include "app/Unit1.h"
#include "support/QtPrinters.h"
#include "support/WhenModal.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

const QByteArray Main = "[Main]\r\nPortNo=1\r\nBaud=12\r\n";
const QByteArray NoDevices = "[Ports]\r\nCOM1=/nonexistent/tty1\r\n";

// The dialog's controls, found by their names as a script would.
struct DialogControls {
    explicit DialogControls(QWidget* dialog)
        : Dialog(dialog), MoreFunctions(dialog->findChild<QCheckBox*>(TSlaveOptionsDialog::CheckMoreFunctions)),
          Broadcast(dialog->findChild<QCheckBox*>(TSlaveOptionsDialog::CheckBroadcast)),
          Addresses(dialog->findChild<QLineEdit*>(TSlaveOptionsDialog::EditMoreAddresses))
    {
        auto* box = dialog->findChild<QDialogButtonBox*>(TSlaveOptionsDialog::ButtonBox);
        if (box) {
            Ok = box->button(QDialogButtonBox::Ok);
            Cancel = box->button(QDialogButtonBox::Cancel);
        }
    }
    bool Complete() const { return MoreFunctions && Broadcast && Addresses && Ok && Cancel; }

    // A click on a box's indicator, as the operator ticks it.
    static void Toggle(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }
    void Type(const QString& text)
    {
        QTest::keyClick(Addresses, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(Addresses, Qt::Key_Delete);
        QTest::keyClicks(Addresses, text);
    }

    QWidget* Dialog;
    QCheckBox* MoreFunctions;
    QCheckBox* Broadcast;
    QLineEdit* Addresses;
    QPushButton* Ok = nullptr;
    QPushButton* Cancel = nullptr;
};

// What the operator does in the dialog before OK: nullptr leaves the list alone.
struct Choice {
    bool ToggleMoreFunctions;
    bool ToggleBroadcast;
    const char* typed;
};

class SlaveOptions : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        UnguardedBefore = Application()->UnguardedExceptions();
    }
    // Starts on a file of [Main], the ports and then options (maybe empty).
    void StartWith(const QByteArray& options)
    {
        WriteIni(Main + NoDevices + options);
        Start();
        QApplication::setActiveWindow(Form.get());
        Messages.clear();  // the missing port
    }
    // Clicks the button and runs action on the dialog once it is up; the
    // action ends it. Returns when the dialog has closed.
    void WithDialog(std::function<void(DialogControls&)> action)
    {
        // Shared with the poll of WhenModal, which may outlive this call when
        // the dialog never comes.
        auto ran = std::make_shared<bool>(false);
        WhenModal(TSlaveOptionsDialog::DialogName, [ran, action](QWidget* dialog) {
            *ran = true;
            DialogControls controls(dialog);
            if (!controls.Complete()) {
                ADD_FAILURE() << "a control of the dialog is missing";
                static_cast<QDialog*>(dialog)->reject();
                return;
            }
            action(controls);
        });
        QTest::mouseClick(Form->ButtonSlaveOptions, Qt::LeftButton);
        EXPECT_TRUE(*ran) << "the dialog did not come up modal";
        EXPECT_FALSE(QApplication::activeModalWidget()) << "the dialog is still up";
    }
    void Choose(const Choice& choice)
    {
        WithDialog([&](DialogControls& dialog) {
            if (choice.ToggleMoreFunctions)
                DialogControls::Toggle(dialog.MoreFunctions);
            if (choice.ToggleBroadcast)
                DialogControls::Toggle(dialog.Broadcast);
            if (choice.typed)
                dialog.Type(QString::fromUtf8(choice.typed));
            QTest::mouseClick(dialog.Ok, Qt::LeftButton);
        });
    }
    void ExpectProtocol(bool moreFunctions, bool broadcast, const std::vector<uint8_t>& addresses)
    {
        const ProtocolOptions& now = Form->Device().Protocol();
        EXPECT_EQ(now.MoreFunctions, moreFunctions);
        EXPECT_EQ(now.Broadcast, broadcast);
        EXPECT_EQ(now.MoreAddresses, addresses);
    }
    void ExpectNoBoxes()
    {
        EXPECT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
        EXPECT_EQ(Application()->UnguardedExceptions(), UnguardedBefore);
    }

    int UnguardedBefore = 0;  // the count is the application's, kept over all tests
};

TEST_F(SlaveOptions, ButtonSitsInTheOptionsGroupClearOfTheOthers)
{
    StartWith("");
    QPushButton* button = Form->ButtonSlaveOptions;
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("从站选项"));
    EXPECT_EQ(button->objectName(), QStringLiteral("ButtonSlaveOptions"));
    EXPECT_EQ(button->parentWidget(), Form->GroupBox5);
    EXPECT_TRUE(Form->GroupBox5->rect().contains(button->geometry()));
    EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text())) << "the caption fits";
    for (QWidget* other : Form->GroupBox5->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (other != button) {
            EXPECT_FALSE(other->geometry().intersects(button->geometry())) << other->objectName().toStdString();
        }
    }
    WithDialog([](DialogControls& dialog) {
        EXPECT_EQ(dialog.MoreFunctions->text(), QStringLiteral("扩展功能码"));
        EXPECT_EQ(dialog.Broadcast->text(), QStringLiteral("广播写入"));
        EXPECT_TRUE(dialog.Dialog->isModal());
        QTest::mouseClick(dialog.Cancel, Qt::LeftButton);
    });
    ExpectNoBoxes();
}

// What the file holds is served from the start and shown in the dialog; a
// file without the keys, or with a list that is none, is left byte for byte
// as it was by a start and a close.
TEST_F(SlaveOptions, StartReadsTheFileAndTheDialogShowsTheEngine)
{
    struct Case {
        const char* name;
        QByteArray options;  // the file's options section, after [Main] and the ports
        bool moreFunctions;
        bool broadcast;
        std::vector<uint8_t> addresses;
        const char* shownList;
        QByteArray savedOptions;  // after the close
    };
    const Case cases[] = {
        {"no options", "", false, false, {}, "", ""},
        {"options without the keys",
         "[Options]\r\nFastReply=0\r\nFrameGapMs=20\r\n",
         false,
         false,
         {},
         "",
         "[Options]\r\nFastReply=0\r\nFrameGapMs=20\r\n"},
        {"all three",
         "[Options]\r\nMoreFunctions=1\r\nBroadcast=1\r\nMoreAddresses=2, 5-8\r\n",
         true,
         true,
         {2, 5, 6, 7, 8},
         "2, 5-8",
         "[Options]\r\nMoreFunctions=1\r\nBroadcast=1\r\nMoreAddresses=2, 5-8\r\n"},
        {"off in the file stays written",
         "[options]\r\nmorefunctions=0\r\nbroadcast=0\r\nmoreaddresses=\r\n",
         false,
         false,
         {},
         "",
         "[options]\r\nmorefunctions=0\r\nbroadcast=0\r\nmoreaddresses=\r\n"},
        {"hex and blanks in the list",
         "[Options]\r\nMoreAddresses = 0x10 3 \r\n",
         false,
         false,
         {3, 16},
         "0x10 3",
         "[Options]\r\nMoreAddresses=0x10 3\r\n"},
        {"a list that is none is left as it is",
         "[Options]\r\nBroadcast=1\r\nMoreAddresses=2, x\r\n",
         false,
         true,
         {},
         "",
         "[Options]\r\nBroadcast=1\r\nMoreAddresses=2, x\r\n"},
        {"address 0 is no list", "[Options]\r\nMoreAddresses=0-3\r\n", false, false, {}, "", "[Options]\r\nMoreAddresses=0-3\r\n"},
        {"not a number is off", "[Options]\r\nMoreFunctions=yes\r\n", false, false, {}, "", "[Options]\r\nMoreFunctions=0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartWith(c.options);
        ExpectProtocol(c.moreFunctions, c.broadcast, c.addresses);
        WithDialog([&](DialogControls& dialog) {
            EXPECT_EQ(dialog.MoreFunctions->isChecked(), c.moreFunctions);
            EXPECT_EQ(dialog.Broadcast->isChecked(), c.broadcast);
            EXPECT_EQ(dialog.Addresses->text(), QString::fromUtf8(c.shownList));
            QTest::mouseClick(dialog.Cancel, Qt::LeftButton);
        });
        CloseWindow();
        EXPECT_EQ(ReadIni(), Main + NoDevices + c.savedOptions);
        ExpectNoBoxes();
        Form.reset();
    }
}

// OK applies the three at once and writes each key that has been used, in
// its own section, before the window closes; the close writes the same.
TEST_F(SlaveOptions, OkAppliesTheChoiceAndWritesItAtOnce)
{
    struct Case {
        const char* name;
        QByteArray options;  // before
        Choice choice;
        bool moreFunctions;
        bool broadcast;
        std::vector<uint8_t> addresses;
        QByteArray savedOptions;
    };
    const Case cases[] = {
        {"nothing changed writes nothing", "", {false, false, nullptr}, false, false, {}, ""},
        {"more functions only", "", {true, false, nullptr}, true, false, {}, "[Options]\r\nMoreFunctions=1\r\n"},
        {"broadcast only", "", {false, true, nullptr}, false, true, {}, "[Options]\r\nBroadcast=1\r\n"},
        {"all three",
         "",
         {true, true, "2, 5-8"},
         true,
         true,
         {2, 5, 6, 7, 8},
         "[Options]\r\nMoreFunctions=1\r\nBroadcast=1\r\nMoreAddresses=2, 5-8\r\n"},
        {"a list beside bus mode, kept as typed",
         "[Options]\r\nFastReply=1\r\n",
         {false, false, " 9 ,0x0A 7 "},
         false,
         false,
         {7, 9, 10},
         "[Options]\r\nFastReply=1\r\nMoreAddresses=9 ,0x0A 7\r\n"},
        {"all off and emptied stay written",
         "[Options]\r\nMoreFunctions=1\r\nBroadcast=1\r\nMoreAddresses=3\r\n",
         {true, true, ""},
         false,
         false,
         {},
         "[Options]\r\nMoreFunctions=0\r\nBroadcast=0\r\nMoreAddresses=\r\n"},
        {"a list replaces one that was none",
         "[Options]\r\nMoreAddresses=x\r\n",
         {false, false, "247"},
         false,
         false,
         {247},
         "[Options]\r\nMoreAddresses=247\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartWith(c.options);
        Choose(c.choice);
        ExpectProtocol(c.moreFunctions, c.broadcast, c.addresses);
        EXPECT_EQ(ReadIni(), Main + NoDevices + c.savedOptions) << "written at once";
        // Opened again, the dialog shows the choice.
        WithDialog([&](DialogControls& dialog) {
            EXPECT_EQ(dialog.MoreFunctions->isChecked(), c.moreFunctions);
            EXPECT_EQ(dialog.Broadcast->isChecked(), c.broadcast);
            if (c.choice.typed) {
                EXPECT_EQ(dialog.Addresses->text(), QString::fromUtf8(c.choice.typed).trimmed());
            }
            QTest::mouseClick(dialog.Cancel, Qt::LeftButton);
        });
        CloseWindow();
        EXPECT_EQ(ReadIni(), Main + NoDevices + c.savedOptions) << "the close writes the same";
        ExpectNoBoxes();
        Form.reset();

        // The next start serves what was chosen.
        Start();
        Messages.clear();
        ExpectProtocol(c.moreFunctions, c.broadcast, c.addresses);
        Form.reset();
    }
}

TEST_F(SlaveOptions, CancelChangesNothing)
{
    const QByteArray options = "[Options]\r\nBroadcast=1\r\nMoreAddresses=5-6\r\n";
    StartWith(options);
    WithDialog([](DialogControls& dialog) {
        DialogControls::Toggle(dialog.MoreFunctions);
        DialogControls::Toggle(dialog.Broadcast);
        dialog.Type(QStringLiteral("9"));
        QTest::mouseClick(dialog.Cancel, Qt::LeftButton);
    });
    ExpectProtocol(false, true, {5, 6});
    EXPECT_EQ(ReadIni(), Main + NoDevices + options);
    // Escape is a cancel too.
    WithDialog([](DialogControls& dialog) {
        DialogControls::Toggle(dialog.MoreFunctions);
        QTest::keyClick(dialog.Dialog, Qt::Key_Escape);
    });
    WithDialog([](DialogControls& dialog) {
        EXPECT_FALSE(dialog.MoreFunctions->isChecked());
        EXPECT_TRUE(dialog.Broadcast->isChecked());
        EXPECT_EQ(dialog.Addresses->text(), QStringLiteral("5-6"));
        QTest::mouseClick(dialog.Cancel, Qt::LeftButton);
    });
    ExpectProtocol(false, true, {5, 6});
    CloseWindow();
    EXPECT_EQ(ReadIni(), Main + NoDevices + options);
    ExpectNoBoxes();
}

// OK with a list that is none names it and what a list may hold, and leaves
// the dialog open with the engine and the file as they were.
TEST_F(SlaveOptions, AListThatIsNoneIsRefusedAndTheDialogStaysOpen)
{
    struct Case {
        const char* name;
        const char* typed;
    };
    const Case cases[] = {
        {"address 0", "0"},
        {"one past the highest", "248"},
        {"range downwards", "5-3"},
        {"a word", "x"},
        {"a word after a number", "2,,x"},
        {"range past the highest", "1-300"},
        {"a text holding %2, shown as typed", "2, %2"},
    };
    const QByteArray options = "[Options]\r\nMoreAddresses=2\r\n";
    const QByteArray file = Main + NoDevices + options;
    StartWith(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString typed = QString::fromUtf8(c.typed);
        Messages.clear();
        WithDialog([&](DialogControls& dialog) {
            DialogControls::Toggle(dialog.MoreFunctions);
            dialog.Type(typed);
            QTest::mouseClick(dialog.Ok, Qt::LeftButton);
            ASSERT_EQ(Messages.size(), 1);
            const QString message = Messages.front();
            EXPECT_TRUE(message.contains(QStringLiteral("“%1”").arg(typed))) << message.toStdString();
            EXPECT_TRUE(message.contains(QStringLiteral("1 至 247"))) << message.toStdString();
            EXPECT_TRUE(message.contains(QStringLiteral("5-8"))) << message.toStdString();
            EXPECT_TRUE(dialog.Dialog->isVisible());
            EXPECT_EQ(QApplication::activeModalWidget(), dialog.Dialog);
            EXPECT_EQ(dialog.Addresses->text(), typed) << "the text stays to be put right";
            ExpectProtocol(false, false, {2});
            EXPECT_EQ(ReadIni(), file);
            QTest::mouseClick(dialog.Cancel, Qt::LeftButton);
        });
        ExpectProtocol(false, false, {2});
        EXPECT_EQ(ReadIni(), file);
    }
    // Put right in the same dialog, the list is taken.
    Messages.clear();
    WithDialog([&](DialogControls& dialog) {
        dialog.Type(QStringLiteral("1-300"));
        QTest::mouseClick(dialog.Ok, Qt::LeftButton);
        EXPECT_EQ(Messages.size(), 1);
        dialog.Type(QStringLiteral("1-3"));
        QTest::mouseClick(dialog.Ok, Qt::LeftButton);
    });
    ExpectProtocol(false, false, {1, 2, 3});
    EXPECT_EQ(ReadIni(), Main + NoDevices + "[Options]\r\nMoreAddresses=1-3\r\n");
    Messages.clear();
    ExpectNoBoxes();
}

// A settings file that cannot be written is reported in the error box, and
// the choice still applies for this run.
TEST_F(SlaveOptions, AFileThatCannotBeWrittenIsReported)
{
    StartWith("");
    // A folder path that is a regular file cannot hold the settings file, not even for root.
    const QString notAFolder = Dir.filePath(QStringLiteral("plain_file"));
    QFile(notAFolder).open(QIODevice::WriteOnly);
    OverrideSettingsFolder(notAFolder);
    Choose({true, false, nullptr});
    ExpectProtocol(true, false, {});
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_TRUE(Errors[0].startsWith(QStringLiteral("Unable to write to %1/modbus_cfg.ini").arg(notAFolder)))
        << Errors[0].toStdString();
    EXPECT_EQ(Application()->UnguardedExceptions(), UnguardedBefore);
    OverrideSettingsFolder(Dir.path());
    EXPECT_EQ(ReadIni(), Main + NoDevices);
}

}  // namespace
