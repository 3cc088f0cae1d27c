// The main window on a real X server under a window manager: the lists'
// columns as they reach the screen, and the layout once the window manager
// has maximised the window. Screenshots of both states go to SCREENSHOT_DIR
// for a person to look at.
#include "support/WaitUntil.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#ifndef SCREENSHOT_DIR
#error "SCREENSHOT_DIR must name the folder for the screenshots"
#endif

namespace {

constexpr int K = TKeyValueRows::KeyColumn;
constexpr int V = TKeyValueRows::ValueColumn;

// What the screen shows of a widget's area, as the X server has it.
QImage OnScreen(const QWidget* widget, const QRect& area)
{
    const QPoint global = widget->mapToGlobal(area.topLeft());
    return widget->screen()->grabWindow(0, global.x(), global.y(), area.width(), area.height()).toImage();
}

// The columns of a cell's picture that hold ink: pixels clearly unlike the
// cell's background (its top left pixel). The grid lines at the cell's right
// and bottom are left out.
struct InkColumns {
    int First = -1;
    int Last = -1;
    int Width() const { return First < 0 ? 0 : Last - First + 1; }
};

InkColumns InkIn(const QImage& cell)
{
    const QColor background = cell.pixelColor(0, 0);
    InkColumns ink;
    for (int x = 0; x < cell.width() - 1; ++x) {
        for (int y = 0; y < cell.height() - 1; ++y) {
            const QColor pixel = cell.pixelColor(x, y);
            const int distance = std::abs(pixel.red() - background.red()) + std::abs(pixel.green() - background.green()) +
                                 std::abs(pixel.blue() - background.blue());
            if (distance > 150) {
                if (ink.First < 0)
                    ink.First = x;
                ink.Last = x;
                break;
            }
        }
    }
    return ink;
}

class WindowOnDesktop : public WindowFixture {
protected:
    void StartShown()
    {
        WriteIni("[Ports]\r\nCOM1=/nonexistent/tty1\r\n");
        Start();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
        // The window manager has taken the window once it has a frame round it.
        ASSERT_TRUE(WaitUntil([&] { return Form->frameGeometry().size() != Form->size(); }, 10000));
        Messages.clear();
    }

    // Imports `rows` holding registers 0, 1, 2 ... with the value 65535, as
    // the operator does with "导入".
    void ImportHoldingRegisters(int rows)
    {
        const QString csv = Dir.filePath(QStringLiteral("holding.csv"));
        QFile file(csv);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("address,value\r\n");
        for (int address = 0; address < rows; ++address)
            file.write(QByteArray::number(address) + ",65535\r\n");
        file.close();
        TOpenDialog::ExecuteOverride = [csv](TOpenDialog& dialog) {
            dialog.FileName = csv;
            return true;
        };
        QTest::mouseClick(Form->ButtonImport03, Qt::LeftButton);
        TOpenDialog::ExecuteOverride = nullptr;
        ASSERT_EQ(Form->List3->RowCount(), rows);
    }

    // Waits (bounded) until the X server shows what the widget painted last.
    static void WaitUntilOnScreen(QWidget* widget)
    {
        const auto same = [widget] {
            return OnScreen(widget, widget->rect()).convertToFormat(QImage::Format_RGB32) ==
                   widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        ASSERT_TRUE(WaitUntil(same, 5000)) << "the screen does not show what the window painted";
    }

    // The cell at (position, column) of List3 shows `text` whole: the cell
    // lies inside the list, is wide enough for the text and Qt's margins, and
    // its picture on the screen holds all of the text's ink with a margin on
    // either side.
    void ExpectWholeText(int position, int column, const char* text)
    {
        TValueListEditor* list = Form->List3;
        SCOPED_TRACE(text);
        ASSERT_EQ(list->Cells(column, position), QString::fromLatin1(text));
        const QRect cell = list->visualRect(list->model()->index(position - 1, column));
        const QRect shown = cell.intersected(list->viewport()->rect());
        EXPECT_EQ(shown, cell) << "the cell lies partly outside the list";
        const QFontMetrics metrics(list->font());
        const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
        EXPECT_GE(cell.width(), metrics.horizontalAdvance(QString::fromLatin1(text)) + 2 * margin + 1);

        const QImage picture = OnScreen(list->viewport(), shown);
        const InkColumns ink = InkIn(picture);
        // Antialiased edges fade below the threshold: a pixel at either side
        // may go unseen, a lost character takes several.
        EXPECT_GE(ink.Width(), metrics.tightBoundingRect(QString::fromLatin1(text)).width() - 2);
        EXPECT_GE(ink.First, 1) << "ink at the cell's left edge: the text is cut there";
        EXPECT_LE(ink.Last, picture.width() - 3) << "ink at the cell's right edge: the text is cut there";
    }

    // With a scroll bar, the value of row 0x0013 made current with a click,
    // as the operator does: the key cell of that row and the value cell of
    // the one above show their whole text.
    void ExpectWholeTextsAroundRow13(const char* value)
    {
        TValueListEditor* list = Form->List3;
        ASSERT_TRUE(WaitUntil([list] { return list->verticalScrollBar()->isVisible(); }));
        const QModelIndex row13 = list->model()->index(0x13, V);
        list->scrollTo(row13);
        ASSERT_TRUE(list->viewport()->rect().contains(list->visualRect(row13).center()));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row13).center());
        ASSERT_EQ(list->currentIndex(), row13);
        WaitUntilOnScreen(list);
        EXPECT_EQ(list->horizontalScrollBar()->value(), 0) << "the list is scrolled sideways";
        ExpectWholeText(0x14, K, "0x0013");
        ExpectWholeText(0x13, V, value);
    }

    static void SaveScreen(const char* name)
    {
        const QString path = QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name);
        EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(path)) << path.toStdString();
        std::printf("screenshot: %s\n", qPrintable(path));
    }
};

TEST_F(WindowOnDesktop, FortyRowsWithAScrollBarShowWholeAddressesAndValues)
{
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(ImportHoldingRegisters(40));
    ExpectWholeTextsAroundRow13("65535");
    // The value box writes the imported values in hex.
    QTest::mouseClick(Form->CheckBoxValue_03, Qt::LeftButton, {}, QPoint(8, Form->CheckBoxValue_03->height() / 2));
    ASSERT_TRUE(Form->CheckBoxValue_03->isChecked());
    ExpectWholeTextsAroundRow13("0xFFFF");
    SaveScreen("window_normal.png");
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// Maximised by the window manager, the window fills the screen: the groups
// widen, the lists take the height, the bottom line stays at the bottom
// under the groups, and the lists still show whole texts.
TEST_F(WindowOnDesktop, TheMaximisedWindowHasNoOverlapAndTheListsTakeTheSpace)
{
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(ImportHoldingRegisters(40));
    const QSize normal = Form->size();
    const QSize list = Form->List3->size();
    Form->showMaximized();
    const QRect available = Form->screen()->availableGeometry();
    ASSERT_TRUE(WaitUntil([&] { return Form->height() > available.height() * 8 / 10; }, 10000))
        << "not maximised: " << Form->width() << " x " << Form->height();
    WaitUntil([&] { return Form->width() > available.width() * 9 / 10; }, 2000);
    WaitUntilOnScreen(Form.get());
    SaveScreen("window_maximised.png");

    EXPECT_GT(Form->width(), available.width() * 9 / 10) << "maximised in height only";
    const QRect client = Form->rect();
    const QWidget* groups[] = {Form->GroupBox1, Form->GroupBox5, Form->GroupBox6,
                               Form->GroupBox3, Form->GroupBox2, Form->GroupBox4};
    const QWidget* bottomLine[] = {Form->Label32, Form->LabelFaults, Form->Label27};
    for (const QWidget* group : groups) {
        SCOPED_TRACE(group->objectName().toStdString());
        EXPECT_TRUE(client.contains(group->geometry()));
        for (const QWidget* label : bottomLine) {
            EXPECT_FALSE(group->geometry().intersects(label->geometry())) << label->objectName().toStdString();
            EXPECT_GT(label->y(), group->geometry().bottom()) << label->objectName().toStdString();
        }
        for (const QWidget* other : groups) {
            if (other != group) {
                EXPECT_FALSE(group->geometry().intersects(other->geometry())) << other->objectName().toStdString();
            }
        }
    }
    for (const QWidget* label : bottomLine) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_TRUE(client.contains(label->geometry()));
        EXPECT_GT(label->y(), client.height() - 40) << "at the bottom";
    }
    for (const TValueListEditor* each : {Form->List1, Form->List2, Form->List3, Form->List4}) {
        SCOPED_TRACE(each->objectName().toStdString());
        EXPECT_EQ(each->height(), list.height() + Form->height() - normal.height()) << "the lists take the height";
        EXPECT_GT(each->width(), list.width());
    }
    ExpectWholeTextsAroundRow13("65535");
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

}  // namespace
