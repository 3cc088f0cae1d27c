// The real main window as an operator works in it: closing asks before
// unsaved devices are lost, the title names the device file and marks what
// differs from it, Enter stores what was typed and a row not yet stored looks
// so, an empty row goes when its list is left, the fault window names the
// device it edits, and a fraction typed before a type says what the row needs.
#include "app/FaultWindow.h"
#include "app/Unit1.h"
#include "app/UnsavedDevices.h"
#include "framework/Controls.h"
#include "framework/ValueListDelegate.h"
#include "support/FrameHelpers.h"
#include "support/ListRefresh.h"
#include "support/QtPrinters.h"
#include "support/WhenModal.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleOptionViewItem>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

namespace {

class OperatorWork : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        StartOffline();
        Messages.clear();  // the missing port
    }
    void TearDown() override
    {
        if (Form)
            Form->CloseWithoutQuestion();
        WindowFixture::TearDown();
    }

    QString PathOf(const char* name) const { return Dir.filePath(QString::fromUtf8(name)); }

    // A new row at the end of the holding list, typed as the operator does:
    // Down (or a click into the empty list), the address, Tab, the value, Enter.
    void AddHoldingRow(const QString& address, const QString& value)
    {
        TValueListEditor* list = Form->List3;
        list->setFocus();
        if (list->RowCount() == 0) {
            QTest::keyClick(list, Qt::Key_Down);
        } else {
            list->setCurrentIndex(list->model()->index(list->RowCount() - 1, TKeyValueRows::KeyColumn));
            QTest::keyClick(list, Qt::Key_Down);
        }
        Keys(address);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        Keys(value);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    }
    // Keys to whatever has the focus, as typing goes: the first opens the
    // cell editor, the rest go into it.
    static void Keys(const QString& text)
    {
        for (const QChar c : text)
            QTest::keyClicks(QApplication::focusWidget(), QString(c));
    }
    void FromMaster(const char* hex)
    {
        const QByteArray frame = WithCrc(hex);
        Form->Bus.ProcessRequest(reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frame.size()));
        EXPECT_TRUE(ListsShown(Form->Bus));
    }
    bool FileHolds(const QString& path, const char* text) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
    }
    bool Italic(TValueListEditor* list, int position) const
    {
        QStyleOptionViewItem option;
        option.font = list->font();
        auto* delegate = static_cast<TValueListDelegate*>(list->itemDelegate());
        delegate->initStyleOption(&option, list->model()->index(position - 1, TKeyValueRows::ValueColumn));
        return option.font.italic();
    }
};

// Closing with unsaved devices asks; each answer does what it says, and the
// settings file is written whenever the window closes.
TEST_F(OperatorWork, ClosingWithUnsavedDevicesAsksWhetherToSaveThem)
{
    struct Case {
        const char* name;
        const char* answer;     // the button clicked
        bool cancelSaveDialog;  // "保存" with no file yet: its dialog cancelled
        const char* file;       // what the dialog gives
        bool closes;
        bool saved;
    };
    const Case cases[] = {
        {"保存 saves through the dialog and closes", "保存", false, "closing.json", true, true},
        {"保存 with the dialog cancelled keeps the window", "保存", true, "closing.json", false, false},
        {"保存 that fails keeps the window", "保存", false, "no such folder/closing.json", false, false},
        {"不保存 closes without a file", "不保存", false, "closing.json", true, false},
        {"取消 keeps the window", "取消", false, "closing.json", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form.reset();
        QFile::remove(IniPath());
        QFile::remove(PathOf("closing.json"));
        StartOffline();
        AddHoldingRow(QStringLiteral("5"), QStringLiteral("123"));
        ASSERT_EQ(Form->HoldingRegs[5], 123);
        QFile::remove(IniPath());  // what the close writes, if it closes
        TSaveDialog::ExecuteOverride = [this, c](TSaveDialog& dialog) {
            dialog.FileName = PathOf(c.file);
            return !c.cancelSaveDialog;
        };
        QString asked;
        QStringList buttons;
        WhenModal(TForm1::SaveQuestionName, [&, c](QWidget* widget) {
            auto* box = static_cast<QMessageBox*>(widget);
            asked = box->text();
            for (QAbstractButton* button : box->buttons())
                buttons << button->text();
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QString::fromUtf8(c.answer))
                    button->click();
            }
        });
        Messages.clear();
        Form->close();
        EXPECT_TRUE(asked.contains(QStringLiteral("保存"))) << asked.toStdString();
        EXPECT_EQ(Messages.size(), QString::fromUtf8(c.file).contains(u'/') ? 1 : 0) << "a failed save says why";
        buttons.sort();
        QStringList expected{QStringLiteral("保存"), QStringLiteral("不保存"), QStringLiteral("取消")};
        expected.sort();
        EXPECT_EQ(buttons, expected);
        EXPECT_EQ(Form->isVisible(), !c.closes);
        EXPECT_EQ(QFile::exists(IniPath()), c.closes) << "the settings file is written as the window closes";
        EXPECT_EQ(QFile::exists(PathOf("closing.json")), c.saved);
        if (c.saved) {
            EXPECT_TRUE(FileHolds(PathOf("closing.json"), "123"));
        }
        TSaveDialog::ExecuteOverride = nullptr;
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// What counts as unsaved: the operator's changes of what a device file holds,
// not a master's writes; after a save "保存" goes to that file, unasked for one.
TEST_F(OperatorWork, OnlyTheOperatorsChangesAreUnsavedAndASaveGoesToItsFile)
{
    EXPECT_FALSE(Form->Unsaved->Unsaved()) << "a fresh window has nothing to lose";
    FromMaster("01 06 00 07 00 2A");  // a master's write: the device at work
    EXPECT_EQ(Form->HoldingRegs[7], 0x2A);
    EXPECT_FALSE(Form->Unsaved->Unsaved());

    struct Change {
        const char* name;
        std::function<void()> make;
    };
    const Change changes[] = {
        {"a row typed", [this] { AddHoldingRow(QStringLiteral("9"), QStringLiteral("1")); }},
        {"a row deleted",
         [this] {
             Form->List3->setFocus();
             Form->List3->setCurrentIndex(Form->List3->model()->index(0, 0));
             QTest::keyClick(Form->List3, Qt::Key_Delete, Qt::ControlModifier);
         }},
        {"the device address typed", [this] { QTest::keyClicks(Form->EditAddr, QStringLiteral("7")); }},
        {"the address check clicked", [this] { Form->CheckBoxRegAddr->click(); }},
        {"a device added", [this] { Form->ButtonAddDevice->click(); }},
    };
    const QString file = PathOf("work.json");
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        SaveDeviceTo(file);
        ASSERT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
        ASSERT_FALSE(Form->Unsaved->Unsaved());
        change.make();
        EXPECT_TRUE(Form->Unsaved->Unsaved());
    }
    // "保存" writes to the file last saved, with no dialog.
    QFile::remove(file);
    TSaveDialog::ExecuteOverride = [](TSaveDialog&) {
        ADD_FAILURE() << "no dialog once a file was saved";
        return false;
    };
    WhenModal(TForm1::SaveQuestionName, [](QWidget* widget) {
        for (QAbstractButton* button : static_cast<QMessageBox*>(widget)->buttons()) {
            if (button->text() == QStringLiteral("保存"))
                button->click();
        }
    });
    Form->close();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_TRUE(QFile::exists(file));
}

// A signal closes with nobody there to answer: no question, the settings written.
TEST_F(OperatorWork, ClosingWithoutQuestionAsksNothing)
{
    AddHoldingRow(QStringLiteral("5"), QStringLiteral("1"));
    ASSERT_TRUE(Form->Unsaved->Unsaved());
    QFile::remove(IniPath());
    Form->CloseWithoutQuestion();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(QFile::exists(IniPath()));
}

// The title names the file last saved or loaded and marks unsaved changes.
TEST_F(OperatorWork, TheTitleNamesTheDeviceFileAndMarksChanges)
{
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Varnel"));
    AddHoldingRow(QStringLiteral("5"), QStringLiteral("1"));
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Varnel *"));
    const QString saved = PathOf("saved.json");
    SaveDeviceTo(saved);
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Varnel - ") + saved);
    FromMaster("01 06 00 05 00 02");
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Varnel - ") + saved) << "a master's write is no change";
    AddHoldingRow(QStringLiteral("6"), QStringLiteral("1"));
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Varnel - ") + saved + QStringLiteral(" *"));

    const QString other = PathOf("other.json");
    ASSERT_TRUE(QFile::copy(saved, other));
    WhenModal(QuestionBoxName, [](QWidget* box) { static_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click(); });
    LoadDeviceFrom(other);
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Varnel - ") + other);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A save is written after the window has gone on; a write that fails then
// says why and leaves the devices unsaved.
TEST_F(OperatorWork, AWriteThatFailsLeavesTheDevicesUnsaved)
{
    AddHoldingRow(QStringLiteral("5"), QStringLiteral("1"));
    Messages.clear();
    SaveDeviceTo(PathOf("no such folder/saved.json"));
    ASSERT_EQ(Messages.size(), 1);
    EXPECT_TRUE(Messages[0].contains(QStringLiteral("no such folder"))) << Messages[0].toStdString();
    EXPECT_TRUE(Form->Unsaved->Unsaved());
    EXPECT_TRUE(Form->windowTitle().endsWith(QStringLiteral(" *"))) << Form->windowTitle().toStdString();
}

// Enter stores the edited row: the master reads it at once. Until it is
// stored a row shows in italics.
TEST_F(OperatorWork, EnterStoresTheRowAndARowNotYetStoredLooksSo)
{
    TValueListEditor* list = Form->List3;
    AddHoldingRow(QStringLiteral("1"), QStringLiteral("100"));
    ASSERT_EQ(Form->HoldingRegs[1], 100);
    EXPECT_FALSE(Italic(list, 1));

    TypeInto(list, 1, TKeyValueRows::ValueColumn, QStringLiteral("123"));
    QTest::keyClick(list->CellEditor(), Qt::Key_Enter);
    EXPECT_EQ(Form->HoldingRegs[1], 123) << "stored by Enter, the row not left";
    EXPECT_EQ(list->currentIndex().row(), 0);
    EXPECT_FALSE(list->ValidatePending());
    EXPECT_FALSE(Italic(list, 1));

    // Committed without a store (the focus handed back to the list): italics.
    TypeInto(list, 1, TKeyValueRows::ValueColumn, QStringLiteral("77"));
    list->setFocus();
    ASSERT_TRUE(list->ValidatePending());
    EXPECT_EQ(Form->HoldingRegs[1], 123);
    EXPECT_TRUE(Italic(list, 1));
    QTest::keyClick(list, Qt::Key_Enter);
    EXPECT_EQ(Form->HoldingRegs[1], 77);
    EXPECT_FALSE(Italic(list, 1));

    // A new row's address and Enter: the row waits for its value, unrefused.
    list->setCurrentIndex(list->model()->index(0, TKeyValueRows::KeyColumn));
    QTest::keyClick(list, Qt::Key_Down);
    Keys(QStringLiteral("2"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    EXPECT_TRUE(list->RowWaitsForStore(2));
    EXPECT_TRUE(Italic(list, 2));
}

// An empty row goes when the operator leaves its list for another, and a
// save passes over one that is there all the same.
TEST_F(OperatorWork, AnEmptyRowGoesWhenItsListIsLeftAndASavePassesOverIt)
{
    AddHoldingRow(QStringLiteral("5"), QStringLiteral("1"));
    TValueListEditor* list = Form->List3;
    list->setCurrentIndex(list->model()->index(0, TKeyValueRows::KeyColumn));
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->RowCount(), 2);
    QTest::mouseClick(Form->List1->viewport(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->RowCount() == 1; }, 2000));
    EXPECT_EQ(list->Cells(TKeyValueRows::KeyColumn, 1), QStringLiteral("5"));

    Form->Device().Rows(TSlaveDevice::HoldingRegisters).InsertEmptyRow(2);
    SaveDeviceTo(PathOf("empty.json"));
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
    EXPECT_TRUE(FileHolds(PathOf("empty.json"), "holdingRegisters"));
    EXPECT_FALSE(Form->Unsaved->Unsaved());
}

// The fault window names the device it edits and follows the selection; the
// warning names every device with a fault on.
TEST_F(OperatorWork, TheFaultWindowNamesItsDeviceAndTheWarningNamesTheDevicesWithFaults)
{
    Form->ButtonAddDevice->click();  // device 2, selected
    ASSERT_EQ(Form->Bus.DeviceCount(), 2);
    QTest::mouseClick(Form->ButtonFault, Qt::LeftButton);
    ASSERT_TRUE(Form->FaultWindow);
    EXPECT_EQ(Form->FaultWindow->windowTitle(), QStringLiteral("故障注入 - 设备 2"));
    Form->FaultWindow->findChild<QCheckBox*>(TFaultWindow::Names[TFaultWindow::NoReply].Check)->click();
    EXPECT_EQ(Form->LabelFaults->text(), QStringLiteral("故障注入中: 设备 2"));
    EXPECT_TRUE(Form->LabelFaults->isVisibleTo(Form.get()));

    QTest::keyClicks(Form->EditDeviceName, QStringLiteral("meter"));
    EXPECT_EQ(Form->FaultWindow->windowTitle(), QStringLiteral("故障注入 - 设备 2 (meter)"));
    EXPECT_EQ(Form->LabelFaults->toolTip(), QStringLiteral("故障注入中: 设备 2 (meter)"));

    Form->SelectDevice(0);
    EXPECT_EQ(Form->FaultWindow->windowTitle(), QStringLiteral("故障注入 - 设备 1"));
    Form->FaultWindow->findChild<QCheckBox*>(TFaultWindow::Names[TFaultWindow::Delay].Check)->click();
    EXPECT_EQ(Form->LabelFaults->toolTip(), QStringLiteral("故障注入中: 设备 1, 设备 2 (meter)"));
    Form->Bus.Device(1).SetFaults(FaultSettings());
    EXPECT_EQ(Form->LabelFaults->text(), QStringLiteral("故障注入中: 设备 1"));
    Form->Bus.Device(0).SetFaults(FaultSettings());
    EXPECT_FALSE(Form->LabelFaults->isVisibleTo(Form.get()));

    // The device shown deleted, the window names the one that takes its place.
    Form->SelectDevice(1);
    Form->FaultWindow->findChild<QCheckBox*>(TFaultWindow::Names[TFaultWindow::NoReply].Check)->click();
    Form->ButtonDeleteDevice->click();  // no rows: no question
    ASSERT_EQ(Form->Bus.DeviceCount(), 1);
    EXPECT_EQ(Form->FaultWindow->windowTitle(), QStringLiteral("故障注入 - 设备 1"));
    EXPECT_FALSE(Form->LabelFaults->isVisibleTo(Form.get()));
}

// A fraction typed into a plain register row says the row needs a type; in
// a bit list, and for a bad address, the refusal stays as it is.
TEST_F(OperatorWork, AFractionBeforeItsTypeSaysTheRowNeedsOne)
{
    struct Case {
        const char* name;
        TValueListEditor* TForm1::*list;
        const char* address;
        const char* value;
        bool saysType;
    };
    const Case cases[] = {
        {"holding register", &TForm1::List3, "5", "230.5", true},
        {"input register", &TForm1::List4, "5", "-1.5e3", true},
        {"not a number at all", &TForm1::List3, "6", "abc", false},
        {"a coil", &TForm1::List1, "5", "0.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Errors.clear();
        TValueListEditor* list = Form.get()->*c.list;
        list->setFocus();
        list->setCurrentIndex(list->model()->index(list->RowCount() - 1, 0));
        QTest::keyClick(list, Qt::Key_Down);
        Keys(QString::fromLatin1(c.address));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        Keys(QString::fromLatin1(c.value));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        ASSERT_EQ(Errors.size(), 1);
        EXPECT_EQ(Errors[0].contains(QStringLiteral("f32 或 f64")), c.saysType) << Errors[0].toStdString();
        EXPECT_EQ(Errors[0].contains(QStringLiteral("数据类型")), c.saysType) << Errors[0].toStdString();
        EXPECT_TRUE(Errors[0].contains(QString::fromLatin1(c.value))) << Errors[0].toStdString();
        QTest::keyClick(list->CellEditor(), Qt::Key_Escape);
        QTest::keyClick(list, Qt::Key_Escape);
    }
}

}  // namespace
