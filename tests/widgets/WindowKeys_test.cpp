// The main window by keyboard and at its smallest: Tab visits every control
// in the order of the layout and leaves a list from its last cell, Ctrl+Tab
// from any; Shift+F10 opens a row's menu; deleting a device leaves the focus
// on the device selector; the window shrinks no further than its controls.
#include "app/LayoutOrder.h"
#include "app/Unit1.h"
#include "app/WindowLanguage.h"
#include "framework/ValueListEditor.h"
#include "support/RowMenu.h"
#include "support/WindowFixture.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The controls Tab visits with one device and the port closed ("关闭串口"
// disabled), in order; with several devices the device row comes after
// the options.
const std::vector<std::string> TopControls = {
    "Button1",
    "Button4",
    "EditAddr",
    "CheckBoxRegAddr",
    "ButtonSlaveOptions",
    "ButtonMonitor",
    "CheckBoxFastReply",
    "CheckBoxPauseBehaviours",
    "ButtonFault",
};
const std::vector<std::string> DeviceRow = {"ComboDevice", "EditDeviceName", "ButtonDeleteDevice"};
const std::vector<std::string> ListsAndBottomLine = {
    "ButtonExport01",   "ButtonImport01",   "List1",           "CheckBoxAddr_01",
    "ButtonExport02",   "ButtonImport02",   "List2",           "CheckBoxAddr_02",
    "ButtonExport03",   "ButtonImport03",   "List3",           "CheckBoxAddr_03",
    "CheckBoxValue_03", "ButtonExport04",   "ButtonImport04",  "List4",
    "CheckBoxAddr_04",  "CheckBoxValue_04", "ButtonAddDevice", "ButtonSaveDevice",
    "ButtonLoadDevice",
};

std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string FocusName()
{
    QWidget* focus = QApplication::focusWidget();
    // The open cell editor stands for its list.
    for (QWidget* w = focus; w; w = w->parentWidget())
        if (qobject_cast<TValueListEditor*>(w))
            return w->objectName().toStdString();
    return focus ? focus->objectName().toStdString() : std::string("(none)");
}

class WindowKeys : public WindowFixture {
protected:
    void StartWithRows()
    {
        StartOffline();
        Messages.clear();
        for (TValueListEditor* list : {Form->List1, Form->List2, Form->List3, Form->List4}) {
            list->Rows().AppendRow(QStringLiteral("1"), QStringLiteral("0"));
            list->Rows().AppendRow(QStringLiteral("2"), QStringLiteral("1"));
        }
    }
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
    }
    // Tab from the first control round the window, Ctrl+Tab out of each list
    // (Tab there moves from cell to cell); the names of the controls visited.
    std::vector<std::string> TabRound()
    {
        Form->Button1->setFocus(Qt::TabFocusReason);
        std::vector<std::string> seen;
        for (int i = 0; i < 60 && (seen.empty() || FocusName() != seen.front()); ++i) {
            seen.push_back(FocusName());
            const bool inList =
                qobject_cast<TValueListEditor*>(Form->findChild<QWidget*>(QString::fromStdString(seen.back())));
            Key(Qt::Key_Tab, inList ? Qt::ControlModifier : Qt::NoModifier);
        }
        return seen;
    }
};

TEST_F(WindowKeys, TabFollowsTheLayoutAndReachesEveryControl)
{
    StartWithRows();
    EXPECT_EQ(TabRound(), Joined({TopControls, ListsAndBottomLine}));
    QTest::mouseClick(Form->ButtonAddDevice, Qt::LeftButton);
    ASSERT_EQ(Form->Bus.DeviceCount(), 2);
    EXPECT_EQ(TabRound(), Joined({TopControls, DeviceRow, ListsAndBottomLine}));
    // Backwards the same way round.
    Form->Button1->setFocus(Qt::TabFocusReason);
    Key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(FocusName(), "ButtonLoadDevice");
    EXPECT_TRUE(Messages.isEmpty() && Errors.isEmpty()) << (Messages + Errors).join(u'\n').toStdString();
}

// The rule puts a control where it stands, whatever the order it was made in.
TEST_F(WindowKeys, AControlAddedLaterTakesItsPlaceInTheLayout)
{
    StartWithRows();
    auto* box = new QPushButton(QStringLiteral("新"), Form->GroupBox5);
    box->setObjectName(QStringLiteral("Added"));
    box->setGeometry(150, 52, 60, 20);  // on the bus-mode box's line, right of it
    box->show();
    Form->resize(Form->width() + 1, Form->height());
    QStringList names;
    for (QWidget* control : ControlsByLayout(*Form))
        names << control->objectName();
    EXPECT_EQ(names.indexOf(QStringLiteral("Added")), names.indexOf(QStringLiteral("CheckBoxFastReply")) + 1)
        << names.join(u' ').toStdString();
}

// Leaving a list: Tab from its last cell, Shift+Tab from its first, Ctrl+Tab
// and Ctrl+Shift+Tab from any, with a cell editor open or not; Tab elsewhere
// stays in the list.
TEST_F(WindowKeys, TabLeavesAListFromItsEnds)
{
    const struct {
        const char* name;
        int row;
        int column;
        bool editing;
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* focus;
        int rowAfter;
        int columnAfter;
    } cases[] = {
        {"Tab on the last cell", 1, 1, false, Qt::Key_Tab, Qt::NoModifier, "CheckBoxAddr_03", 1, 1},
        {"Tab on the last cell, editing", 1, 1, true, Qt::Key_Tab, Qt::NoModifier, "CheckBoxAddr_03", 1, 1},
        {"Tab on the first cell", 0, 0, false, Qt::Key_Tab, Qt::NoModifier, "List3", 0, 1},
        {"Tab on the first cell, editing", 0, 0, true, Qt::Key_Tab, Qt::NoModifier, "List3", 0, 1},
        {"Shift+Tab on the first cell", 0, 0, false, Qt::Key_Backtab, Qt::ShiftModifier, "ButtonImport03", 0, 0},
        {"Shift+Tab on the first cell, editing", 0, 0, true, Qt::Key_Backtab, Qt::ShiftModifier, "ButtonImport03", 0, 0},
        {"Shift+Tab on the last cell", 1, 1, false, Qt::Key_Backtab, Qt::ShiftModifier, "List3", 1, 0},
        {"Ctrl+Tab on the first cell", 0, 0, false, Qt::Key_Tab, Qt::ControlModifier, "CheckBoxAddr_03", 0, 0},
        {"Ctrl+Tab on the first cell, editing", 0, 0, true, Qt::Key_Tab, Qt::ControlModifier, "CheckBoxAddr_03", 0, 0},
        {"Ctrl+Shift+Tab on the last cell", 1, 1, false, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier,
         "ButtonImport03", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Form.reset();
        StartWithRows();
        TValueListEditor* list = Form->List3;
        list->setFocus(Qt::OtherFocusReason);
        list->setCurrentIndex(list->model()->index(c.row, c.column));
        if (c.editing) {
            Key(Qt::Key_F2);
            ASSERT_NE(list->CellEditor(), nullptr);
        }
        Key(c.key, c.modifiers);
        EXPECT_EQ(FocusName(), c.focus);
        EXPECT_EQ(list->currentIndex().row(), c.rowAfter);
        EXPECT_EQ(list->currentIndex().column(), c.columnAfter);
        EXPECT_TRUE(Messages.isEmpty() && Errors.isEmpty()) << (Messages + Errors).join(u'\n').toStdString();
    }
}

// A cell that does not validate keeps the operator in the list, whichever
// key would leave it.
TEST_F(WindowKeys, ARefusedCellKeepsTheFocusInTheList)
{
    for (const Qt::KeyboardModifiers modifiers :
         {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ControlModifier)}) {
        Form.reset();
        Errors.clear();
        StartWithRows();
        TValueListEditor* list = Form->List3;
        list->setFocus(Qt::OtherFocusReason);
        list->setCurrentIndex(list->model()->index(1, 1));
        Key(Qt::Key_F2);
        ASSERT_NE(list->CellEditor(), nullptr);
        list->CellEditor()->setText(QStringLiteral("abc"));
        Key(Qt::Key_Tab, modifiers);
        EXPECT_EQ(FocusName(), "List3");
        EXPECT_EQ(Errors, QStringList{QStringLiteral("'abc' is not a valid integer value")});
    }
}

// Shift+F10 opens the current row's menu as the menu key does.
TEST_F(WindowKeys, ShiftF10OpensTheRowMenu)
{
    StartWithRows();
    TValueListEditor* list = Form->List3;
    list->setFocus(Qt::OtherFocusReason);
    list->setCurrentIndex(list->model()->index(1, 0));
    QStringList captions;
    LookAtMenu([&captions](QMenu* menu) {
        for (QAction* action : menu->actions())
            captions << action->text();
    });
    Key(Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_TRUE(captions.contains(QStringLiteral("数据类型"))) << captions.join(u' ').toStdString();
}

// "删除设备" by keyboard: the focus goes to the selector, so that one more
// key does not delete the next device; with the last device left, to
// "添加设备".
TEST_F(WindowKeys, DeletingADeviceLeavesTheFocusOnTheSelector)
{
    StartOffline();
    QTest::mouseClick(Form->ButtonAddDevice, Qt::LeftButton);
    QTest::mouseClick(Form->ButtonAddDevice, Qt::LeftButton);
    ASSERT_EQ(Form->Bus.DeviceCount(), 3);
    Form->ButtonDeleteDevice->setFocus(Qt::TabFocusReason);
    Key(Qt::Key_Space);
    EXPECT_EQ(Form->Bus.DeviceCount(), 2);
    EXPECT_EQ(FocusName(), "ComboDevice");
    Form->ButtonDeleteDevice->setFocus(Qt::TabFocusReason);
    Key(Qt::Key_Space);
    EXPECT_EQ(Form->Bus.DeviceCount(), 1);
    EXPECT_EQ(FocusName(), "ButtonAddDevice");
}

// Asked for 500 x 300, the window keeps its controls whole, with one
// device and with the device row.
TEST_F(WindowKeys, TheWindowShrinksNoFurtherThanItsControls)
{
    StartOffline();
    for (const bool several : {false, true}) {
        SCOPED_TRACE(several ? "several devices" : "one device");
        if (several)
            QTest::mouseClick(Form->ButtonAddDevice, Qt::LeftButton);
        Form->resize(500, 300);
        Form->resize(100, 100);
        QTest::qWait(10);
        EXPECT_GE(Form->width(), 500);
        for (QWidget* control : Form->findChildren<QWidget*>()) {
            if (!control->isVisibleTo(Form.get()) || control->isWindow())
                continue;
            const QRect inWindow(control->mapTo(Form.get(), QPoint(0, 0)), control->size());
            EXPECT_TRUE(Form->rect().contains(inWindow))
                << control->objectName().toStdString() << " at " << inWindow.x() << "," << inWindow.y() << " "
                << inWindow.width() << "x" << inWindow.height() << " in " << Form->width() << "x" << Form->height();
            // The table groups' lists show at least a few rows.
            if (auto* list = qobject_cast<TValueListEditor*>(control)) {
                EXPECT_GE(list->viewport()->height(), 2 * TValueListEditor::RowHeight)
                    << control->objectName().toStdString();
            }
        }
    }
}

// The window names lists as their groups caption them.
TEST_F(WindowKeys, ListNamesAreTheGroupsCaptions)
{
    StartOffline();
    const QGroupBox* groups[] = {Form->GroupBox6, Form->GroupBox3, Form->GroupBox2, Form->GroupBox4};
    for (int table = 0; table < 4; ++table)
        EXPECT_TRUE(groups[table]->title().startsWith(WindowListName(table) + QStringLiteral("（")))
            << groups[table]->title().toStdString();
}

}  // namespace
