// The real main window, offscreen: start-up and shut-down with the settings
// file, the port buttons and label against a pty and a missing port, and the
// list handlers wired to the tables.
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "serial/SettingsDialog.h"
#include "serial/TSeryCommDevice.h"
#include "support/FrameHelpers.h"
#include "support/PtyPair.h"
#include "support/QtPrinters.h"
#include "support/Unprivileged.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

using MainWindow = WindowFixture;

// Every start-up below maps its port to a device that does not exist, so the
// result never depends on the serial ports of the machine running the test.
const QByteArray NoDevices =
    "[Ports]\r\nCOM1=/nonexistent/tty1\r\nCOM7=/nonexistent/tty7\r\nCOM16=/nonexistent/tty16\r\n";

TEST_F(MainWindow, StartUpAppliesTheSettingsFileAndCloseWritesItBack)
{
    struct Case {
        const char* name;
        QByteArray main;  // the [Main] section, or empty for none
        const char* label;
        const char* savedMain;
    };
    const Case cases[] = {
        {"no settings", "", "当前串口:COM1 波特率: 115200", "[Main]\r\nPortNo=1\r\nBaud=12\r\n"},
        {"Baud 6", "[Main]\r\nPortNo=1\r\nBaud=6\r\n", "当前串口:COM1 波特率: 9600", "[Main]\r\nPortNo=1\r\nBaud=6\r\n"},
        {"Baud 14", "[Main]\r\nBaud=14\r\n", "当前串口:COM1 波特率: 256000", "[Main]\r\nBaud=14\r\nPortNo=1\r\n"},
        {"Baud 15", "[Main]\r\nPortNo=1\r\nBaud=15\r\n", "当前串口:COM1 波特率: 115200",
         "[Main]\r\nPortNo=1\r\nBaud=12\r\n"},
        {"Baud 99", "[Main]\r\nPortNo=1\r\nBaud=99\r\n", "当前串口:COM1 波特率: 115200",
         "[Main]\r\nPortNo=1\r\nBaud=12\r\n"},
        {"Baud -1", "[Main]\r\nPortNo=1\r\nBaud=-1\r\n", "当前串口:COM1 波特率: 115200",
         "[Main]\r\nPortNo=1\r\nBaud=12\r\n"},
        {"Baud letters", "[main]\r\nportno=1\r\nbaud=fast\r\n", "当前串口:COM1 波特率: 115200",
         "[main]\r\nportno=1\r\nbaud=12\r\n"},
        {"Baud empty", "[Main]\r\nPortNo=1\r\nBaud=\r\n", "当前串口:COM1 波特率: 115200",
         "[Main]\r\nPortNo=1\r\nBaud=12\r\n"},
        {"PortNo 0 keeps COM7", "[Main]\r\nPortNo=0\r\nBaud=12\r\n", "当前串口:COM7 波特率: 115200",
         "[Main]\r\nPortNo=0\r\nBaud=12\r\n"},
        {"PortNo 0x10", "[Main]\r\nPortNo=0x10\r\nBaud= 3 \r\n", "当前串口:COM16 波特率: 1200",
         "[Main]\r\nPortNo=16\r\nBaud=3\r\n"},
        {"PortNo letters", "[Main]\r\nPortNo=COM2\r\n", "当前串口:COM1 波特率: 115200",
         "[Main]\r\nPortNo=1\r\nBaud=12\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Messages.clear();
        WriteIni(c.main + NoDevices);
        Start();
        EXPECT_EQ(Form->LabelPort->text(), QString::fromUtf8(c.label));
        ASSERT_EQ(Messages.size(), 1) << "the missing port is reported once";
        EXPECT_TRUE(Form->Button4->isEnabled());
        EXPECT_FALSE(Form->Button6->isEnabled());
        CloseWindow();
        const QByteArray saved = c.main.isEmpty() ? NoDevices + c.savedMain : c.savedMain + NoDevices;
        EXPECT_EQ(ReadIni(), saved) << "other sections survive the close";
        Form.reset();
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

TEST_F(MainWindow, FreshStartHasEmptyListsZeroCountsAndTheDesignedControls)
{
    WriteIni(NoDevices);
    Start();
    for (TValueListEditor* list : {Form->List1, Form->List2, Form->List3, Form->List4})
        EXPECT_EQ(list->RowCount(), 0);
    EXPECT_EQ(Form->Device().ImportedRows[TSlaveDevice::Coils] +
                  Form->Device().ImportedRows[TSlaveDevice::DiscreteInputs] +
                  Form->Device().ImportedRows[TSlaveDevice::HoldingRegisters] +
                  Form->Device().ImportedRows[TSlaveDevice::InputRegisters] + Form->ImportTarget,
              0);
    for (int a : {0, 1, 1000, 65535})
        EXPECT_EQ(Form->HoldingRegs[a] | Form->Coils[a] | Form->DiscreteInputs[a] | Form->InputRegs[a], 0);
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Varnel"));
    EXPECT_EQ(Form->EditAddr->text(), QStringLiteral("1"));
    EXPECT_FALSE(Form->CheckBoxRegAddr->isChecked());
    for (QCheckBox* box : {Form->CheckBoxAddr_01, Form->CheckBoxAddr_02, Form->CheckBoxAddr_03, Form->CheckBoxAddr_04})
        EXPECT_TRUE(box->isChecked());
    EXPECT_FALSE(Form->CheckBoxValue_03->isChecked());
    EXPECT_FALSE(Form->CheckBoxValue_04->isChecked());
    EXPECT_TRUE(Form->Runner->Polling());
    EXPECT_FALSE(Form->Timer2->Enabled());
    EXPECT_EQ(Form->ShapeLed->BrushColor(), QColor(128, 128, 128));
    // The four table groups side by side, in the order coils, discrete inputs,
    // holding registers, input registers.
    const QGroupBox* groups[] = {Form->GroupBox6, Form->GroupBox3, Form->GroupBox2, Form->GroupBox4};
    const char* captions[] = {"线圈状态寄存器（01H, 05H）", "开关状态寄存器（02H）", "保持寄存器（03H, 06H, 10H）",
                              "输入寄存器（04H）"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(groups[i]->title(), QString::fromUtf8(captions[i]));
        EXPECT_EQ(groups[i]->width(), 177);
        if (i > 0) {
            EXPECT_GT(groups[i]->x(), groups[i - 1]->x() + groups[i - 1]->width() - 1);
        }
    }
    EXPECT_EQ(Form->List1->parent(), Form->GroupBox6);
    EXPECT_EQ(Form->List2->parent(), Form->GroupBox3);
    EXPECT_EQ(Form->List3->parent(), Form->GroupBox2);
    EXPECT_EQ(Form->List4->parent(), Form->GroupBox4);
}

// Bus mode's box sits in the options under the address check, off unless the
// settings file says otherwise, and is written back only once it has been
// used: a file of an operator who never touched it stays as it was.
TEST_F(MainWindow, BusModeIsRememberedInTheOptionsSection)
{
    struct Case {
        const char* name;
        QByteArray options;  // what the file holds besides [Main] and the ports
        bool startsOn;       // as the file has it
        bool click;          // the operator clicks the box once
        QByteArray savedOptions;
    };
    const Case cases[] = {
        {"never used", "", false, false, ""},
        {"switched on", "", false, true, "[Options]\r\nFastReply=1\r\n"},
        {"on from the file", "[Options]\r\nFastReply=1\r\n", true, false, "[Options]\r\nFastReply=1\r\n"},
        {"switched off", "[Options]\r\nFastReply=1\r\n", true, true, "[Options]\r\nFastReply=0\r\n"},
        {"off in the file stays written", "[options]\r\nfastreply=0\r\n", false, false, "[options]\r\nfastreply=0\r\n"},
        {"not a number is off", "[Options]\r\nFastReply=yes\r\n", false, false, "[Options]\r\nFastReply=0\r\n"},
    };
    const QByteArray main = "[Main]\r\nPortNo=1\r\nBaud=12\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(main + NoDevices + c.options);
        Start();
        QCheckBox* box = Form->CheckBoxFastReply;
        EXPECT_EQ(box->text(), QStringLiteral("快速响应（3.5字符帧间隔）"));
        EXPECT_EQ(box->parent(), Form->GroupBox5);
        EXPECT_EQ(box->x(), Form->CheckBoxRegAddr->x());
        EXPECT_GE(box->y(), Form->CheckBoxRegAddr->y() + Form->CheckBoxRegAddr->height());
        EXPECT_LE(box->y() + box->height(), Form->GroupBox5->height());
        EXPECT_EQ(box->isChecked(), c.startsOn);
        EXPECT_EQ(Form->Runner->Polling(), !c.startsOn);
        if (c.click)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        EXPECT_EQ(box->isChecked(), c.startsOn != c.click);
        // Bus mode receives on arrival; the 100 ms poll is for the other mode.
        EXPECT_EQ(Form->Runner->Polling(), !box->isChecked());
        // A click writes the file at once; until then it is as it was.
        EXPECT_EQ(ReadIni(), main + NoDevices + (c.click ? c.savedOptions : c.options)) << "before the close";
        CloseWindow();
        EXPECT_EQ(ReadIni(), main + NoDevices + c.savedOptions);
        Form.reset();
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A larger window gives its extra height to the lists and its extra width to
// the table groups in equal shares; the bottom line stays under the groups.
// Asked to be narrower than designed, the window keeps its designed width,
// which shows every control.
TEST_F(MainWindow, TableGroupsAndTheirListsTakeTheWindowsExtraSpace)
{
    WriteIni(NoDevices);
    Start();
    const QSize designed = Form->size();
    const QGroupBox* groups[] = {Form->GroupBox6, Form->GroupBox3, Form->GroupBox2, Form->GroupBox4};
    const TValueListEditor* lists[] = {Form->List1, Form->List2, Form->List3, Form->List4};
    const QSize listSize = Form->List3->size();
    const int gap = Form->GroupBox3->x() - (Form->GroupBox6->x() + Form->GroupBox6->width());
    const int rightMargin = designed.width() - (Form->GroupBox4->x() + Form->GroupBox4->width());
    const int boxFromBottom = Form->GroupBox2->height() - Form->CheckBoxValue_03->y();
    const int importFromRight = Form->GroupBox2->width() - Form->ButtonImport03->x();
    const int importY = Form->ButtonImport03->y();
    const int optionsFromRight = designed.width() - (Form->GroupBox5->x() + Form->GroupBox5->width());
    const int lineFromBottom = designed.height() - Form->Label32->y();

    struct Case {
        const char* name;
        int wider;
        int taller;
    };
    const Case cases[] = {
        {"designed", 0, 0},
        {"taller", 0, 120},
        {"shorter", 0, -150},
        {"wider by 400", 400, 0},
        {"wider by 531 and taller", 531, 300},
        {"asked narrower: stays as designed", -200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form->resize(designed.width() + c.wider, designed.height() + c.taller);
        QApplication::processEvents();
        EXPECT_EQ(Form->width(), designed.width() + std::max(0, c.wider));
        ASSERT_EQ(Form->List3->height(), listSize.height() + c.taller);
        const int extra = std::max(0, c.wider);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(groups[i]->width(), groups[0]->width());
            EXPECT_EQ(lists[i]->height(), listSize.height() + c.taller);
            EXPECT_EQ(groups[i]->width() - lists[i]->width(), 177 - listSize.width()) << "the list fills its group";
            if (i > 0) {
                EXPECT_EQ(groups[i]->x(), groups[i - 1]->x() + groups[i - 1]->width() + gap);
            }
        }
        // The extra width is shared out but for what four equal shares leave.
        EXPECT_EQ(groups[0]->width(), 177 + extra / 4);
        if (c.wider >= 0) {
            const int spare = Form->width() - (Form->GroupBox4->x() + Form->GroupBox4->width()) - rightMargin;
            EXPECT_GE(spare, 0);
            EXPECT_LE(spare, 3);
        }
        EXPECT_EQ(Form->width() - (Form->GroupBox5->x() + Form->GroupBox5->width()), optionsFromRight);
        EXPECT_EQ(Form->GroupBox2->height() - Form->CheckBoxValue_03->y(), boxFromBottom);
        EXPECT_EQ(Form->GroupBox2->width() - Form->ButtonImport03->x(), importFromRight);
        EXPECT_EQ(Form->ButtonImport03->y(), importY);
        // The bottom line: as far from the bottom as designed, under every group.
        for (const QLabel* label : {Form->Label32, Form->LabelFaults, Form->Label27}) {
            SCOPED_TRACE(label->objectName().toStdString());
            EXPECT_EQ(Form->height() - label->y(), lineFromBottom);
            for (const QGroupBox* group : groups)
                EXPECT_FALSE(group->geometry().intersects(label->geometry())) << group->objectName().toStdString();
            EXPECT_LE(label->geometry().bottom(), Form->rect().bottom());
            if (c.wider >= 0) {
                EXPECT_LE(label->geometry().right(), Form->rect().right());
            }
        }
    }
}

// The window's own controls, one device or several, at the designed size and
// taller or shorter: none covers another, and all stay inside the window.
TEST_F(MainWindow, NoControlCoversAnotherWithOneDeviceOrSeveral)
{
    WriteIni(NoDevices);
    Start();
    Form->LabelFaults->setVisible(true);
    const QSize designed = Form->size();
    for (const int devices : {1, 2}) {
        if (devices == 2)
            QTest::mouseClick(Form->ButtonAddDevice, Qt::LeftButton);
        for (const int taller : {0, 150, -150}) {
            SCOPED_TRACE(testing::Message() << devices << " devices, taller by " << taller);
            Form->resize(designed.width(), designed.height() + taller);
            QApplication::processEvents();
            QList<QWidget*> shown;
            for (QObject* child : Form->children()) {
                auto* widget = qobject_cast<QWidget*>(child);
                if (widget && widget->isVisibleTo(Form.get()) && !widget->isWindow())
                    shown << widget;
            }
            EXPECT_EQ(Form->ComboDevice->isVisibleTo(Form.get()), devices > 1);
            for (int i = 0; i < shown.size(); ++i) {
                EXPECT_TRUE(Form->rect().contains(shown[i]->geometry())) << shown[i]->objectName().toStdString();
                for (int j = i + 1; j < shown.size(); ++j) {
                    EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
                        << shown[i]->objectName().toStdString() << " and " << shown[j]->objectName().toStdString();
                }
            }
        }
    }
}

TEST_F(MainWindow, SettingsFileThatCannotBeWrittenIsReportedAndTheWindowStillCloses)
{
    // A folder path that is a regular file cannot hold the settings file, not even for root.
    const QString notAFolder = Dir.filePath(QStringLiteral("plain_file"));
    QFile(notAFolder).open(QIODevice::WriteOnly);
    OverrideSettingsFolder(notAFolder);
    Start();
    EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM1 波特率: 115200"));
    CloseWindow();
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_TRUE(Errors[0].startsWith(QStringLiteral("Unable to write to %1/modbus_cfg.ini: ").arg(notAFolder)))
        << Errors[0].toStdString();
}

// A file that cannot be written when the bus-mode box is clicked is reported
// as at close, and the box does what it was clicked for all the same.
TEST_F(MainWindow, BusModeClickReportsASettingsFileThatCannotBeWritten)
{
    const QString notAFolder = Dir.filePath(QStringLiteral("plain_file"));
    QFile(notAFolder).open(QIODevice::WriteOnly);
    OverrideSettingsFolder(notAFolder);
    Start();
    Errors.clear();
    QCheckBox* box = Form->CheckBoxFastReply;
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    EXPECT_TRUE(box->isChecked());
    EXPECT_FALSE(Form->Runner->Polling()) << "bus mode is on";
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_TRUE(Errors[0].startsWith(QStringLiteral("Unable to write to %1/modbus_cfg.ini: ").arg(notAFolder)))
        << Errors[0].toStdString();
}

// The window is centred when it first comes up; shown again (restored from
// minimised, from the task bar) it stays where the operator left it.
TEST_F(MainWindow, TheWindowIsCentredOnTheFirstShowOnly)
{
    WriteIni(NoDevices);
    Start();
    const QRect screen = Form->screen()->availableGeometry();
    EXPECT_LE((Form->frameGeometry().center() - screen.center()).manhattanLength(), 2);

    const QPoint left = screen.topLeft() + QPoint(20, 30);
    struct Case {
        const char* name;
        std::function<void(TForm1&)> hideAndShow;
    };
    const Case cases[] = {
        {"minimised and restored",
         [](TForm1& f) {
             f.showMinimized();
             QApplication::processEvents();
             f.showNormal();
         }},
        {"hidden and shown",
         [](TForm1& f) {
             f.hide();
             QApplication::processEvents();
             f.show();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form->move(left);
        QApplication::processEvents();
        c.hideAndShow(*Form);
        QApplication::processEvents();
        EXPECT_EQ(Form->pos(), left);
    }
}

// The port label takes the width of its text from where it stands, whatever
// the port name, the rate and the font.
TEST_F(MainWindow, ThePortLabelShowsItsWholeText)
{
    struct Case {
        const char* main;
        const char* label;
    };
    const Case cases[] = {
        {"[Main]\r\nPortNo=1\r\nBaud=12\r\n", "当前串口:COM1 波特率: 115200"},
        {"[Main]\r\nPortNo=40\r\nBaud=12\r\n", "当前串口:COM40 波特率: 115200"},
        {"[Main]\r\nPortNo=255\r\nBaud=14\r\n", "当前串口:COM255 波特率: 256000"},
        {"[Main]\r\nPortNo=2147483647\r\nBaud=14\r\n", "当前串口:COM2147483647 波特率: 256000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteIni(QByteArray(c.main) + "[Ports]\r\nCOM1=/nonexistent/tty1\r\n");
        for (const int pixels : {11, 16}) {
            Start();
            QFont font = Form->LabelPort->font();
            font.setPixelSize(pixels);
            Form->LabelPort->setFont(font);
            Form->UpdatePortLabel();
            EXPECT_EQ(Form->LabelPort->text(), QString::fromUtf8(c.label));
            EXPECT_EQ(Form->LabelPort->pos(), QPoint(10, 52));
            EXPECT_GE(Form->LabelPort->width(),
                      Form->LabelPort->fontMetrics().horizontalAdvance(Form->LabelPort->text()));
            Form.reset();
            Messages.clear();
        }
    }
}

// Installed into a folder the user may not write, the program keeps its
// settings in the user's configuration folder, starting from the file beside
// the executable; a writable folder keeps them beside it, as always.
TEST_F(MainWindow, SettingsGoToTheUserFolderWhenTheProgramFolderTakesNoFiles)
{
    const QString programFolder = Dir.filePath(QStringLiteral("bin"));
    const QString configHome = Dir.filePath(QStringLiteral("config"));
    ASSERT_TRUE(QDir().mkpath(programFolder));
    ASSERT_TRUE(QDir().mkpath(configHome));
    const QByteArray handedOut = "[Main]\r\nPortNo=3\r\nBaud=6\r\n[Ports]\r\nCOM3=/nonexistent/tty3\r\n";
    {
        QFile file(programFolder + QStringLiteral("/modbus_cfg.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(handedOut);
    }
    RunUnprivileged(Dir.path(), [&] {
        ASSERT_TRUE(QFile::setPermissions(programFolder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        OverrideSettingsFolder(programFolder);

        Start();
        EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM3 波特率: 9600"))
            << "read from beside the program";
        Form->SeryCommDevice1->SetBaud(12);
        CloseWindow();
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
        Form.reset();

        const QString user =
            QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/modbus_cfg.ini");
        EXPECT_TRUE(user.startsWith(configHome)) << user.toStdString();
        QFile saved(user);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), "[Main]\r\nPortNo=3\r\nBaud=12\r\n[Ports]\r\nCOM3=/nonexistent/tty3\r\n");
        QFile beside(programFolder + QStringLiteral("/modbus_cfg.ini"));
        ASSERT_TRUE(beside.open(QIODevice::ReadOnly));
        EXPECT_EQ(beside.readAll(), handedOut) << "the file beside the program is left alone";

        // The next start reads what was saved.
        Start();
        EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM3 波特率: 115200"));
        Form.reset();
    });
}

// Run from the bin folder it is installed into, the program keeps its
// settings in the user's configuration folder whoever runs it, root (as here
// in CI) included: a file beside it would be every user's, and outlive the
// package. What an older version left there is neither read nor changed.
TEST_F(MainWindow, AnInstalledProgramKeepsItsSettingsInTheUserFolderAsRootToo)
{
    const QString bin = Dir.filePath(QStringLiteral("usr/bin"));
    const QString configHome = Dir.filePath(QStringLiteral("config"));
    ASSERT_TRUE(QDir().mkpath(bin));
    const QByteArray leftBehind = "[Main]\r\nPortNo=3\r\nBaud=6\r\n[Ports]\r\nCOM3=/nonexistent/tty3\r\n";
    {
        QFile file(bin + QStringLiteral("/modbus_cfg.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(leftBehind);
    }
    const QByteArray savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    const auto restore = qScopeGuard([&] {
        if (savedConfigHome.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", savedConfigHome);
    });
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    OverrideSettingsFolder(bin);
    OverrideInstalledFolder(bin);
    const QString user =
        QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/modbus_cfg.ini");
    ASSERT_TRUE(user.startsWith(configHome)) << user.toStdString();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(user).path()));
    {
        QFile file(user);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(NoDevices);
    }

    Start();
    EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM1 波特率: 115200")) << "not read from beside";
    QCheckBox* box = Form->CheckBoxFastReply;
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    EXPECT_EQ(Errors, QStringList());
    QFile written(user);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), NoDevices + "[Main]\r\nPortNo=1\r\nBaud=12\r\n[Options]\r\nFastReply=1\r\n");
    CloseWindow();
    Form.reset();

    EXPECT_EQ(QDir(bin).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("modbus_cfg.ini")})
        << "nothing new beside the program";
    QFile beside(bin + QStringLiteral("/modbus_cfg.ini"));
    ASSERT_TRUE(beside.open(QIODevice::ReadOnly));
    EXPECT_EQ(beside.readAll(), leftBehind);
}

class MainWindowOnPty : public MainWindow {
protected:
    void MapCom3(const QString& device)
    {
        WriteIni("[Main]\r\nPortNo=3\r\nBaud=12\r\n[Ports]\r\nCOM3=" + device.toUtf8() + "\r\n");
    }
    PtyPair Pty;
};

TEST_F(MainWindowOnPty, PortOpensAtStartAndTheButtonsFollowOpenAndClose)
{
    MapCom3(Pty.SlavePath());
    Start();
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
    EXPECT_TRUE(Form->SeryCommDevice1->Active());
    EXPECT_FALSE(Form->Button4->isEnabled());
    EXPECT_TRUE(Form->Button6->isEnabled());
    EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM3 波特率: 115200"));

    struct Step {
        const char* name;
        QPushButton* TForm1::*button;
        bool active;
    };
    const Step steps[] = {
        {"open again while open", &TForm1::Button4, true},
        {"close", &TForm1::Button6, false},
        {"close again while closed", &TForm1::Button6, false},
        {"open", &TForm1::Button4, true},
        {"close", &TForm1::Button6, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        QPushButton* button = Form.get()->*step.button;
        button->setEnabled(true);  // the handlers must cope even when called in the "wrong" state
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(Form->SeryCommDevice1->Active(), step.active);
        EXPECT_EQ(Form->Button4->isEnabled(), !step.active);
        EXPECT_EQ(Form->Button6->isEnabled(), step.active);
    }
    EXPECT_TRUE(Messages.isEmpty());
    EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(MainWindowOnPty, MissingPortIsReportedAndLeavesThePortClosed)
{
    MapCom3(QStringLiteral("/nonexistent/ttyUSB9"));
    Start();
    ASSERT_EQ(Messages.size(), 1);
    EXPECT_TRUE(Messages[0].contains(QStringLiteral("COM3"))) << Messages[0].toStdString();
    EXPECT_TRUE(Messages[0].contains(QStringLiteral("/nonexistent/ttyUSB9"))) << Messages[0].toStdString();
    EXPECT_FALSE(Form->SeryCommDevice1->Active());
    EXPECT_TRUE(Form->Button4->isEnabled());
    EXPECT_FALSE(Form->Button6->isEnabled());
    EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM3 波特率: 115200"));
    QTest::mouseClick(Form->Button4, Qt::LeftButton);
    EXPECT_EQ(Messages.size(), 2);
    EXPECT_EQ(Messages[1], Messages[0]) << "the component's message, unchanged";
    EXPECT_TRUE(Form->Button4->isEnabled());
}

TEST_F(MainWindowOnPty, DeviceThatDisappearsLeavesThePortClosedAndReadyToOpenAgain)
{
    MapCom3(Pty.SlavePath());
    Start();
    ASSERT_TRUE(Form->SeryCommDevice1->Active());
    // Hang up the far end, as a USB adapter pulled out does.
    const int null = ::open("/dev/null", O_RDWR);
    ASSERT_GE(::dup2(null, Pty.MasterFd()), 0);
    ::close(null);
    ASSERT_TRUE(WaitUntil([&] { return Messages.size() == 1; }, 10000));
    EXPECT_TRUE(Messages[0].contains(QStringLiteral("COM3"))) << Messages[0].toStdString();
    EXPECT_FALSE(Form->SeryCommDevice1->Active());
    EXPECT_TRUE(Form->Button4->isEnabled());
    EXPECT_FALSE(Form->Button6->isEnabled());

    // The device comes back (here: another pty under the same name).
    PtyPair back;
    MapCom3(back.SlavePath());
    QTest::mouseClick(Form->Button4, Qt::LeftButton);
    EXPECT_TRUE(Form->SeryCommDevice1->Active());
    back.WriteFarEnd(WithCrc("01 06 00 02 00 2A"));
    EXPECT_EQ(Spaced(back.ReadFarEnd(8)), Spaced(WithCrc("01 06 00 02 00 2A")));
    EXPECT_EQ(Form->HoldingRegs[2], 42);
}

// Drives the port settings dialog once it is the active modal widget.
void WhenSettingsDialog(std::function<void(QDialog*)> action)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog && dialog->objectName() == QLatin1String(SerialSettingsDialog::DialogName)) {
            timer->stop();
            timer->deleteLater();
            action(dialog);
        }
    });
    timer->start();
}

// Types a rate into the settings dialog and presses OK.
void OkWithRate(QDialog* dialog, const QString& rate)
{
    auto* field = dialog->findChild<QComboBox*>(QLatin1String(SerialSettingsDialog::RateField));
    ASSERT_NE(field, nullptr);
    field->setCurrentText(rate);
    dialog->findChild<QDialogButtonBox*>(QLatin1String(SerialSettingsDialog::Buttons))->button(QDialogButtonBox::Ok)->click();
}

TEST_F(MainWindowOnPty, SettingsDialogCancelChangesNothingAndOkOpensWithTheNewRate)
{
    MapCom3(Pty.SlavePath());
    Start();
    QTest::mouseClick(Form->Button6, Qt::LeftButton);
    ASSERT_FALSE(Form->SeryCommDevice1->Active());

    const QByteArray before = ReadIni();
    WhenSettingsDialog([](QDialog* dialog) { dialog->reject(); });
    QTest::mouseClick(Form->Button1, Qt::LeftButton);
    EXPECT_FALSE(Form->SeryCommDevice1->Active());
    EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM3 波特率: 115200"));
    EXPECT_EQ(ReadIni(), before) << "Cancel writes nothing";

    WhenSettingsDialog([](QDialog* dialog) { OkWithRate(dialog, QStringLiteral("9600")); });
    QTest::mouseClick(Form->Button1, Qt::LeftButton);
    EXPECT_TRUE(Form->SeryCommDevice1->Active()) << "OK opens the port";
    EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM3 波特率: 9600"));
    EXPECT_TRUE(Form->Button4->isEnabled()) << "the settings button leaves the open/close buttons alone";
    EXPECT_FALSE(Form->Button6->isEnabled());
    EXPECT_EQ(ReadIni(), QByteArray(before).replace("Baud=12", "Baud=6")) << "OK writes the file at once";
    CloseWindow();
    EXPECT_TRUE(ReadIni().startsWith("[Main]\r\nPortNo=3\r\nBaud=6\r\n")) << ReadIni().toStdString();
}

// A rate typed in the dialog runs the port at that rate; the label shows it,
// while the settings file, which keeps an index into the rate table, keeps 12.
TEST_F(MainWindowOnPty, ATypedRateShowsInTheLabelAsThePortRunsIt)
{
    MapCom3(Pty.SlavePath());
    Start();
    WhenSettingsDialog([](QDialog* dialog) { OkWithRate(dialog, QStringLiteral("250000")); });
    QTest::mouseClick(Form->Button1, Qt::LeftButton);
    EXPECT_EQ(Form->SeryCommDevice1->BaudRate(), 250000);
    EXPECT_EQ(Form->LabelPort->text(), QStringLiteral("当前串口:COM3 波特率: 250000"));
    CloseWindow();
    EXPECT_TRUE(ReadIni().startsWith("[Main]\r\nPortNo=3\r\nBaud=12\r\n")) << ReadIni().toStdString();
}

TEST_F(MainWindowOnPty, AFrameFromTheMasterIsAnsweredAndLightsTheIndicatorForAboutATick)
{
    MapCom3(Pty.SlavePath());
    Start();
    Form->HoldingRegs[0] = 0x1234;
    Form->HoldingRegs[1] = 0x000A;
    Pty.WriteFarEnd(WithCrc("01 03 00 00 00 02"));
    EXPECT_EQ(Spaced(Pty.ReadFarEnd(9)), Spaced(Hex("01 03 04 12 34 00 0A 3E 82")));
    EXPECT_EQ(Form->ShapeLed->BrushColor(), QColor(255, 0, 0));
    EXPECT_TRUE(Form->Timer2->Enabled());
    EXPECT_TRUE(WaitUntil([&] { return Form->ShapeLed->BrushColor() == QColor(128, 128, 128); }, 2000));
    EXPECT_FALSE(Form->Timer2->Enabled());
}

}  // namespace
