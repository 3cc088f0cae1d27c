// Typed rows of the holding and input register lists in the real window: the
// row menu ("数据类型", "字序") opened with a right click and picked with
// clicks, values typed into the cell and refused through the list's validate
// path, a master's writes through the engine, and the HEX box.
#include "app/TextFormatDialog.h"
#include "app/Unit1.h"
#include "support/FrameHelpers.h"
#include "support/ListRefresh.h"
#include "support/QtPrinters.h"
#include "support/RowMenu.h"
#include "support/WhenModal.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

namespace {

const QString TypeMenu = QStringLiteral("数据类型");
const QString OrderMenu = QStringLiteral("字序");
const QString F32 = QStringLiteral("f32 (32位浮点)");
const QString U32 = QStringLiteral("u32 (32位无符号)");
const QString I16 = QStringLiteral("i16 (16位有符号)");
const QString U16 = QStringLiteral("u16 (16位无符号)");
const QString TextChoice = QStringLiteral("文本…");

class TypedRowsInWindow : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        StartOffline();
    }

    // Right-clicks the row and picks the captions from its menus.
    void Choose(TValueListEditor* list, int position, const QStringList& captions)
    {
        PickFromMenus(captions);
        RightClickRow(list, position);
    }

    // Makes the row a text of `registers` padded with spaces, through "文本…"
    // and its dialog.
    void ChooseSpacePaddedText(TValueListEditor* list, int position, int registers)
    {
        PickFromMenus({TypeMenu, TextChoice});
        WhenModal(TTextFormatDialog::DialogName, [registers](QWidget* dialog) {
            dialog->findChild<QSpinBox*>(QString::fromLatin1(TTextFormatDialog::SpinRegisters))->setValue(registers);
            dialog->findChild<QRadioButton*>(QString::fromLatin1(TTextFormatDialog::RadioSpace))->click();
            dialog->findChild<QDialogButtonBox*>(QString::fromLatin1(TTextFormatDialog::ButtonBox))
                ->button(QDialogButtonBox::Ok)
                ->click();
        });
        RightClickRow(list, position);
    }

    // Types `text` into the row's value cell (F2, select all, type), Enter,
    // and a click into the device address field: the row is left and stored,
    // and no cell editor stays open to hold a row.
    void TypeValue(TValueListEditor* list, int position, const QString& text)
    {
        list->setFocus();
        list->setCurrentIndex(list->model()->index(position - 1, TKeyValueRows::ValueColumn));
        QTest::keyClick(list, Qt::Key_F2);
        QLineEdit* editor = list->CellEditor();
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, text);
        // Enter stores the row; a refusal opens the cell again, and the
        // operator stays there.
        QTest::keyClick(editor, Qt::Key_Enter);
        if (!list->CellEditor())
            QTest::mouseClick(Form->EditAddr, Qt::LeftButton);
        QApplication::processEvents();  // a refusal is reported from the event loop
    }

    // A master's request through the engine, as the port hands it over.
    void FromMaster(const char* hex)
    {
        const QByteArray frame = WithCrc(hex);
        Form->Bus.ProcessRequest(Raw(frame), uint32_t(frame.size()));
        EXPECT_TRUE(ListsShown(Form->Bus));
    }

    std::vector<uint16_t> Holding(int address, int count) const
    {
        return std::vector<uint16_t>(Form->HoldingRegs + address, Form->HoldingRegs + address + count);
    }
    QString Value(TValueListEditor* list, int position) const
    {
        return list->Cells(TKeyValueRows::ValueColumn, position);
    }
    QString Tag(TValueListEditor* list, int position) const { return list->Rows().Tag(position); }
};

// The worked example: 230.5 as a 32-bit float is 0x43668000; with the words
// swapped (CDAB) the lower register holds 0x8000.
TEST_F(TypedRowsInWindow, TypeAndOrderChosenOnTheRowShapeWhatIsStoredAndShown)
{
    ImportHolding("address,value\n10,0\n20,0\n");
    TValueListEditor* list = Form->List3;
    Choose(list, 1, {TypeMenu, F32});
    EXPECT_EQ(Tag(list, 1), QStringLiteral("f32"));
    EXPECT_EQ(Value(list, 1), QStringLiteral("0"));
    Choose(list, 1, {OrderMenu, QStringLiteral("CDAB")});
    EXPECT_EQ(Tag(list, 1), QStringLiteral("f32 CDAB"));
    EXPECT_EQ(Form->Device().RowTable(TSlaveDevice::HoldingRegisters).FormatAt(1),
              (ValueFormat{ValueType::F32, WordOrder::CDAB}));

    TypeValue(list, 1, QStringLiteral("230.5"));
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    EXPECT_EQ(Holding(10, 2), (std::vector<uint16_t>{0x8000, 0x4366}));
    EXPECT_EQ(Value(list, 1), QStringLiteral("230.5"));
    EXPECT_EQ(Value(list, 2), QStringLiteral("0")) << "the other row keeps its plain cell";

    // The menu shows the row's form: its type and order checked, the order
    // menu enabled for a value over two registers and not for one.
    LookAtMenu([](QMenu* menu) {
        QAction* types = FindAction(menu, TypeMenu);
        QAction* orders = FindAction(menu, OrderMenu);
        ASSERT_TRUE(types && orders);
        EXPECT_TRUE(FindAction(types->menu(), F32)->isChecked());
        EXPECT_FALSE(FindAction(types->menu(), U16)->isChecked());
        EXPECT_TRUE(orders->isEnabled());
        EXPECT_TRUE(FindAction(orders->menu(), QStringLiteral("CDAB"))->isChecked());
        EXPECT_FALSE(FindAction(orders->menu(), QStringLiteral("ABCD"))->isChecked());
    });
    RightClickRow(list, 1);
    LookAtMenu([](QMenu* menu) {
        EXPECT_FALSE(FindAction(menu, OrderMenu)->isEnabled()) << "a 16-bit row has no word order";
        EXPECT_TRUE(FindAction(FindAction(menu, TypeMenu)->menu(), U16)->isChecked());
    });
    RightClickRow(list, 2);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// Writes of a master reach the typed cell at once, whole or one word of it;
// the HEX box shows integers over their width and leaves floats and text.
TEST_F(TypedRowsInWindow, MasterWritesAndTheHexBoxShowInTheTypedCell)
{
    ImportHolding("address,value\n10,0\n20,0\n30,0\n");
    TValueListEditor* list = Form->List3;
    Choose(list, 1, {TypeMenu, F32});
    Choose(list, 1, {OrderMenu, QStringLiteral("CDAB")});
    Choose(list, 2, {TypeMenu, U32});
    ChooseSpacePaddedText(list, 3, 5);
    EXPECT_EQ(Tag(list, 3), QStringLiteral("text 5 space"));
    TypeValue(list, 2, QStringLiteral("123456"));
    TypeValue(list, 3, QStringLiteral("SN-00042"));
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    // 'S' 'N' '-' '0' '0' '0' '4' '2', then two spaces of padding.
    EXPECT_EQ(Holding(30, 5), (std::vector<uint16_t>{0x534E, 0x2D30, 0x3030, 0x3432, 0x2020}));
    EXPECT_EQ(Holding(20, 2), (std::vector<uint16_t>{0x0001, 0xE240}));

    struct Case {
        const char* name;
        const char* request;  // device 1, without the CRC
        QStringList shown;
    };
    const Case cases[] = {
        {"16: both words of the float, 10.0 CDAB", "01 10 000A 0002 04 0000 4120", {"10", "123456", "SN-00042"}},
        {"06: the float's low word alone", "01 06 000A 8000", {"10.03125", "123456", "SN-00042"}},
        {"06: the u32's high word alone", "01 06 0014 0002", {"10.03125", "188992", "SN-00042"}},
        {"06: the text's second register", "01 06 001F 2D31", {"10.03125", "188992", "SN-10042"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FromMaster(c.request);
        for (int position = 1; position <= 3; ++position)
            EXPECT_EQ(Value(list, position), c.shown[position - 1]) << position;
    }

    QTest::mouseClick(Form->CheckBoxValue_03, Qt::LeftButton);
    EXPECT_EQ(Value(list, 1), QStringLiteral("10.03125"));
    EXPECT_EQ(Value(list, 2), QStringLiteral("0x0002E240"));
    EXPECT_EQ(Value(list, 3), QStringLiteral("SN-10042"));
    FromMaster("01 06 0015 FFFF");
    EXPECT_EQ(Value(list, 2), QStringLiteral("0x0002FFFF"));
    QTest::mouseClick(Form->CheckBoxValue_03, Qt::LeftButton);
    EXPECT_EQ(Value(list, 2), QStringLiteral("196607"));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A value outside the type's range is refused as a bad 16-bit value is: the
// message names the range, the operator's text stays in the cell for
// correction, and the registers keep what they held.
TEST_F(TypedRowsInWindow, ABadValueIsRefusedWithTheRangeAndKeptForCorrection)
{
    ImportHolding("address,value\n10,0\n20,0\n");
    TValueListEditor* list = Form->List3;
    Choose(list, 1, {TypeMenu, F32});
    Choose(list, 2, {TypeMenu, I16});
    TypeValue(list, 1, QStringLiteral("1e-3"));
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    const std::vector<uint16_t> before = Holding(10, 2);
    EXPECT_EQ(before, (std::vector<uint16_t>{0x3A83, 0x126F}));  // 0.001f is 0x3A83126F

    struct Case {
        int position;
        const char* typed;
        const char* range;
    };
    const Case cases[] = {
        {1, "abc", "a 32-bit float"},
        {1, "1e39", "a 32-bit float"},
        {2, "70000", "-32768 to 32767"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Errors.clear();
        TypeValue(list, c.position, QString::fromLatin1(c.typed));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Errors.isEmpty(); }, 2000));
        ASSERT_EQ(Errors.size(), 1);
        EXPECT_TRUE(Errors[0].contains(QString::fromLatin1(c.range))) << Errors[0].toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->CellEditor() != nullptr; }, 2000));
        EXPECT_EQ(list->CellEditor()->text(), QString::fromLatin1(c.typed));
        EXPECT_EQ(list->currentIndex(), list->model()->index(c.position - 1, TKeyValueRows::ValueColumn));
        EXPECT_EQ(Holding(10, 2), before);
        EXPECT_EQ(Form->HoldingRegs[20], 0);
        // Escape puts the row back as it was.
        QTest::keyClick(list->CellEditor(), Qt::Key_Escape);
    }
    EXPECT_EQ(Value(list, 1), QStringLiteral("0.001"));
    EXPECT_EQ(Value(list, 2), QStringLiteral("0"));
    TypeValue(list, 2, QStringLiteral("-2"));
    EXPECT_EQ(Form->HoldingRegs[20], 0xFFFE);
    EXPECT_EQ(Value(list, 2), QStringLiteral("-2"));
}

// A type that would cover another row's address, or run past 65535, is
// refused in the error box naming the row, and the row stays as it was.
TEST_F(TypedRowsInWindow, ATypeThatDoesNotFitIsRefusedAndChangesNothing)
{
    ImportHolding("address,value\n10,258\n11,7\n0xFFFF,9\n");
    TValueListEditor* list = Form->List3;
    struct Case {
        const char* name;
        int position;
        QStringList captions;
        const char* named;  // in the message
    };
    const Case cases[] = {
        {"f32 at 10 over the row for 11", 1, {TypeMenu, F32}, "11"},
        {"u32 at 65535", 3, {TypeMenu, U32}, "65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Errors.clear();
        Choose(list, c.position, c.captions);
        ASSERT_EQ(Errors.size(), 1);
        EXPECT_TRUE(Errors[0].contains(QString::fromLatin1(c.named))) << Errors[0].toStdString();
        EXPECT_EQ(Tag(list, c.position), QString());
        EXPECT_EQ(Form->Device().RowTable(TSlaveDevice::HoldingRegisters).FormatAt(c.position), ValueFormat{});
    }
    EXPECT_EQ(Holding(10, 2), (std::vector<uint16_t>{258, 7}));
    EXPECT_EQ(Form->HoldingRegs[0xFFFF], 9);
    EXPECT_EQ(Value(list, 1), QStringLiteral("258"));
    EXPECT_EQ(Value(list, 2), QStringLiteral("7"));
    EXPECT_EQ(Value(list, 3), QStringLiteral("9"));

    // The row that was in the way goes: the type fits, and shows the two
    // registers as one value (258 << 16 | 7).
    list->setFocus();
    list->setCurrentIndex(list->model()->index(1, 0));
    QTest::keyClick(list, Qt::Key_Delete, Qt::ControlModifier);
    Errors.clear();
    Choose(list, 1, {TypeMenu, U32});
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    EXPECT_EQ(Value(list, 1), QStringLiteral("16908295"));
}

// What the operator set up survives the window's files: "保存设备" and
// "载入设备" into a fresh window, and "导出" and "导入" of the list, give the
// same rows with the same forms, values and registers.
TEST_F(TypedRowsInWindow, TheWindowsFilesKeepTheRowsTypes)
{
    ImportHolding("address,value\n10,0\n20,0\n30,7\n");
    TValueListEditor* list = Form->List3;
    Choose(list, 1, {TypeMenu, F32});
    Choose(list, 1, {OrderMenu, QStringLiteral("CDAB")});
    ChooseSpacePaddedText(list, 2, 5);
    TypeValue(list, 1, QStringLiteral("230.5"));
    TypeValue(list, 2, QStringLiteral("SN-00042"));
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    const QStringList tags{QStringLiteral("f32 CDAB"), QStringLiteral("text 5 space"), QString()};
    const QStringList values{QStringLiteral("230.5"), QStringLiteral("SN-00042"), QStringLiteral("7")};
    const std::vector<uint16_t> registers{0x8000, 0x4366, 0,      0,      0, 0, 0, 0, 0, 0, 0x534E,
                                          0x2D30, 0x3030, 0x3432, 0x2020, 0, 0, 0, 0, 0, 7};

    struct Case {
        const char* name;
        QPushButton* TForm1::*save;
        QPushButton* TForm1::*load;
        const char* file;
    };
    const Case cases[] = {
        {"保存设备, 载入设备", &TForm1::ButtonSaveDevice, &TForm1::ButtonLoadDevice, "device.json"},
        {"导出, 导入", &TForm1::ButtonExport03, &TForm1::ButtonImport03, "holding.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = Dir.filePath(QString::fromLatin1(c.file));
        TSaveDialog::ExecuteOverride = [path](TSaveDialog& dialog) {
            dialog.FileName = path;
            return true;
        };
        QTest::mouseClick(Form.get()->*c.save, Qt::LeftButton);
        ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();

        Form.reset();
        StartOffline();
        Messages.clear();  // the port of the settings file does not exist
        TOpenDialog::ExecuteOverride = [path](TOpenDialog& dialog) {
            dialog.FileName = path;
            return true;
        };
        QTest::mouseClick(Form.get()->*c.load, Qt::LeftButton);
        ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
        ASSERT_TRUE(Messages.isEmpty()) << Messages.join(u'\n').toStdString();
        list = Form->List3;
        ASSERT_EQ(list->RowCount(), 3);
        for (int position = 1; position <= 3; ++position) {
            EXPECT_EQ(Tag(list, position), tags[position - 1]) << position;
            EXPECT_EQ(Value(list, position), values[position - 1]) << position;
        }
        EXPECT_EQ(Holding(10, 21), registers);
        // A master's write still shows through the loaded form.
        FromMaster("01 06 000B 4120");
        EXPECT_EQ(Value(list, 1), QStringLiteral("10.03125"));
        FromMaster("01 06 000B 4366");
    }
}

// The coil and discrete input lists have no row menu; the input register
// list has the holding list's.
TEST_F(TypedRowsInWindow, OnlyTheRegisterListsHaveTheRowMenu)
{
    Form->List1->Rows().AppendRow(QStringLiteral("1"), QStringLiteral("1"));
    Form->List2->Rows().AppendRow(QStringLiteral("1"), QStringLiteral("1"));
    // A bit list's row menu offers its behaviour alone: no type, no order.
    QStringList offered;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (const QAction* action : popup->actions())
                offered << action->text();
            popup->close();
        }
    });
    closer.start(5);
    RightClickRow(Form->List1, 1);
    RightClickRow(Form->List2, 1);
    closer.stop();
    EXPECT_EQ(offered, QStringList({QString::fromUtf8(TForm1::BehaviourItem), QString::fromUtf8(TForm1::BehaviourItem)}));

    Form->List4->Rows().AppendRow(QStringLiteral("3"), QStringLiteral("0"));
    Choose(Form->List4, 1, {TypeMenu, QStringLiteral("i32 (32位有符号)")});
    TypeValue(Form->List4, 1, QStringLiteral("-123456"));
    EXPECT_EQ(std::vector<uint16_t>(Form->InputRegs + 3, Form->InputRegs + 5), (std::vector<uint16_t>{0xFFFE, 0x1DC0}));
    EXPECT_EQ(Value(Form->List4, 1), QStringLiteral("-123456"));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The form shows at a glance: painted at the right of the value cell, which
// stays blank there on a plain row; the editor shows the value alone.
TEST_F(TypedRowsInWindow, TheRowShowsItsFormBesideTheValue)
{
    ImportHolding("address,value\n10,0\n");
    TValueListEditor* list = Form->List3;
    const QRect cell = list->visualRect(list->model()->index(0, TKeyValueRows::ValueColumn));
    const QRect right(cell.left() + cell.width() / 2, cell.top() + 2, cell.width() / 2 - 2, cell.height() - 4);
    const auto inkIn = [&](const QRect& area) {
        const QImage image = list->viewport()->grab(area).toImage();
        const QRgb background = image.pixel(0, 0);
        int ink = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                ink += image.pixel(x, y) != background;
        return ink;
    };
    list->setCurrentIndex(list->model()->index(0, TKeyValueRows::KeyColumn));  // the value cell unselected
    EXPECT_EQ(inkIn(right), 0);
    Choose(list, 1, {TypeMenu, F32});
    Choose(list, 1, {OrderMenu, QStringLiteral("DCBA")});
    list->setCurrentIndex(list->model()->index(0, TKeyValueRows::KeyColumn));
    EXPECT_GT(inkIn(right), 20) << "\"f32 DCBA\" drawn there";

    list->setCurrentIndex(list->model()->index(0, TKeyValueRows::ValueColumn));
    QTest::keyClick(list, Qt::Key_F2);
    ASSERT_NE(list->CellEditor(), nullptr);
    EXPECT_EQ(list->CellEditor()->text(), QStringLiteral("0"));
    QTest::keyClick(list->CellEditor(), Qt::Key_Escape);
}

}  // namespace
