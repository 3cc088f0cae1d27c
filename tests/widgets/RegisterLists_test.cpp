// The four lists of the real window: the import buttons, the validate
// handlers reached by editing cells, and the HEX switches reached by clicks.
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "framework/Exception.h"
#include "framework/NumericText.h"
#include "support/QtPrinters.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Drives the register lists of a real window through clicks and keystrokes, then compares the text
// in the list rows, the numbers in the form's tables and the messages collected in Errors. Every
// test begins with a window started by the fixture, and one test replaces it halfway to prove that
// an export can be read back. File dialogs are answered by the ExecuteOverride hooks, which have
// to be set before the button is clicked because the handler asks for the file during the click.
// Errors grows through a test, so a check on its size counts everything since the last clear.
QString Fixture(const char* name)
{
    return QStringLiteral(FIXTURES_DIR "/csv/") + QString::fromLatin1(name);
}

class RegisterLists : public WindowFixture {
protected:
    // The base set-up comes first and StartOffline then puts a window in Form, so a test body can
    // use Form at once. A test that resets Form has to call StartOffline again before touching it.
    void SetUp() override
    {
        WindowFixture::SetUp();
        StartOffline();
    }

    // Clicks an import button with the open-file dialog answering `file`
    // (nullptr: the operator cancels).
    void Import(QPushButton* button, const QString& file)
    {
        // The file name is captured by value because the hook is static and outlives this call. It
        // also stays installed afterwards, until the next Import replaces it. An empty name, which
        // includes a null QString, makes the dialog report a cancel and leaves FileName untouched.
        TOpenDialog::ExecuteOverride = [file](TOpenDialog& dialog) {
            if (file.isEmpty())
                return false;
            dialog.FileName = file;
            return true;
        };
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Creates the file in the test's temporary folder and returns its full path. Opening for
    // writing truncates, so one name can be used again for the next case.
    QString WriteCsv(const char* name, const QByteArray& text)
    {
        const QString path = Dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot
        // stand in a function that returns a string.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        // The local QFile is closed as the function returns, which flushes the text to disk before
        // a caller can import it.
        return path;
    }

    // Keys go where the operator's keys go: to the focus widget, which changes
    // when the first key opens a cell editor.
    static void TypeKeys(const QString& text)
    {
        // Each character goes through toLatin1, which gives 0 for anything outside Latin-1, so the
        // text has to stay within that range.
        for (const QChar ch : text)
            QTest::keyClick(QApplication::focusWidget(), ch.toLatin1());
    }

    // Types `text` into a cell as the operator does (F2, select all, type) and
    // leaves it with Tab.
    void Edit(TValueListEditor* list, int position, int column, const QString& text)
    {
        TypeInto(list, position, column, text);
        if (QLineEdit* editor = list->CellEditor())
            QTest::keyClick(editor, Qt::Key_Tab);
    }
};

TEST_F(RegisterLists, EachImportButtonFillsItsOwnList)
{
    struct Case {
        QPushButton* TForm1::*button;
        TValueListEditor* TForm1::*list;
        int32_t& (*count)(TForm1&);
        uint16_t (TForm1::*cells)[TableSize];
        int target;
    };
    const Case cases[] = {
        {&TForm1::ButtonImport01, &TForm1::List1,
         [](TForm1& f) -> int32_t& { return f.Device().ImportedRows[TSlaveDevice::Coils]; }, nullptr, 1},
        {&TForm1::ButtonImport02, &TForm1::List2,
         [](TForm1& f) -> int32_t& { return f.Device().ImportedRows[TSlaveDevice::DiscreteInputs]; }, nullptr, 2},
        {&TForm1::ButtonImport03, &TForm1::List3,
         [](TForm1& f) -> int32_t& { return f.Device().ImportedRows[TSlaveDevice::HoldingRegisters]; }, nullptr, 3},
        {&TForm1::ButtonImport04, &TForm1::List4,
         [](TForm1& f) -> int32_t& { return f.Device().ImportedRows[TSlaveDevice::InputRegisters]; }, nullptr, 4},
    };
    const QString file = WriteCsv("three_values.csv", "address,value\n3,2\n4,0\n0x10,70000\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Import(Form.get()->*c.button, file);
        EXPECT_EQ(Form->ImportTarget, c.target);
        TValueListEditor* list = Form.get()->*c.list;
        ASSERT_EQ(list->RowCount(), 3);
        EXPECT_EQ(c.count(*Form), 3);
        EXPECT_EQ(list->Cells(0, 1), QStringLiteral("0x0003"));
        EXPECT_EQ(list->Cells(0, 3), QStringLiteral("0x0010"));
        const bool bits = c.target <= 2;
        EXPECT_EQ(list->Cells(1, 1), bits ? QStringLiteral("1") : QStringLiteral("2"));
        EXPECT_EQ(list->Cells(1, 3), bits ? QStringLiteral("1") : QStringLiteral("4464"));
    }
    EXPECT_EQ(Form->Coils[3], 1);
    EXPECT_EQ(Form->DiscreteInputs[16], 1);
    EXPECT_EQ(Form->HoldingRegs[3], 2);
    EXPECT_EQ(Form->HoldingRegs[16], 4464);
    EXPECT_EQ(Form->InputRegs[16], 4464);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// One window goes through a cancel, a repeated file, a missing file and a malformed line in turn.
// Errors is not cleared between them, so each step expects exactly one message more than the step
// before.
TEST_F(RegisterLists, ImportProblemsReachTheErrorBox)
{
    Import(Form->ButtonImport03, QString());
    EXPECT_EQ(Form->List3->RowCount(), 0);
    EXPECT_TRUE(Errors.isEmpty()) << "a cancelled dialog does nothing at all";

    Import(Form->ButtonImport03, Fixture("example_crlf.csv"));
    // The second import stops at its first repeated address: one message, not one for each row,
    // and the row count stays at the 2 of the first import.
    Import(Form->ButtonImport03, Fixture("example_crlf.csv"));
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_EQ(Errors[0], QStringLiteral("Address 1 (0x0001) is already listed in row 1 as '0x0001'"));
    EXPECT_EQ(Form->Device().ImportedRows[TSlaveDevice::HoldingRegisters], 2);

    Import(Form->ButtonImport03, Dir.filePath(QStringLiteral("gone.csv")));
    ASSERT_EQ(Errors.size(), 2);
    EXPECT_TRUE(Errors[1].contains(QStringLiteral("gone.csv"))) << Errors[1].toStdString();

    // An import is not undone when a line fails. The row read before the bad address remains, and
    // the address is quoted with its trailing space.
    Import(Form->ButtonImport01, Fixture("address_with_trailing_space.csv"));
    ASSERT_EQ(Errors.size(), 3);
    EXPECT_EQ(Errors[2], QStringLiteral("'2 ' is not a valid integer value"));
    EXPECT_EQ(Form->List1->RowCount(), 1) << "the rows before the bad line stay";
}

// A named pipe, a device, a socket or a folder chosen in the dialog would
// block the window (a pipe waits for a writer, a device never ends): each is
// refused at once with its name, and nothing is imported.
TEST_F(RegisterLists, AnythingButARegularFileIsRefusedAtOnce)
{
    const QString fifo = Dir.filePath(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = Dir.filePath(QStringLiteral("folder.csv"));
    ASSERT_TRUE(QDir(Dir.path()).mkdir(QStringLiteral("folder.csv")));
    const QString socket = Dir.filePath(QStringLiteral("socket.csv"));
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // qstrncpy cuts the path to the size of sun_path and always terminates it. The temporary path
    // therefore has to be short enough, or the socket would be bound under a different name from
    // the one imported below.
    qstrncpy(address.sun_path, QFile::encodeName(socket).constData(), sizeof address.sun_path);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closes the descriptor however the test ends, including an early return from a failed ASSERT.
    const auto closeSocket = qScopeGuard([socketFd] { ::close(socketFd); });

    struct Case {
        QString path;
        const char* kind;
    };
    const Case cases[] = {
        {fifo, "a named pipe"},
        {QStringLiteral("/dev/zero"), "a device"},
        {socket, "a socket"},
        {folder, "a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Errors.clear();
        // Set back to 0 before each click, so the 2 expected below must have been written by this
        // click and not left over from the case before.
        Form->ImportTarget = 0;
        Import(Form->ButtonImport02, c.path);
        ASSERT_EQ(Errors.size(), 1);
        EXPECT_EQ(Errors[0], QStringLiteral("Cannot import %1: it is not a regular file but %2")
                                 .arg(QDir::toNativeSeparators(c.path), QString::fromLatin1(c.kind)));
        EXPECT_EQ(Form->ImportTarget, 2) << "as after a cancelled dialog";
        EXPECT_EQ(Form->List2->RowCount(), 0);
        EXPECT_EQ(Form->Device().ImportedRows[TSlaveDevice::DiscreteInputs], 0);
    }
}

// "导出" writes a list as the import reads it; importing the file into a
// fresh window's empty list gives the same rows and the same table cells.
TEST_F(RegisterLists, EachListExportsAndImportsBackWhole)
{
    struct Case {
        QPushButton* TForm1::*exportButton;
        QPushButton* TForm1::*importButton;
        TValueListEditor* TForm1::*list;
        const uint16_t* (*cells)(TForm1&);
        QByteArray csv;
        QCheckBox* TForm1::*valueHex;  // switched on before the export, where the list has one
    };
    const Case cases[] = {
        {&TForm1::ButtonExport01, &TForm1::ButtonImport01, &TForm1::List1,
         [](TForm1& f) -> const uint16_t* { return f.Coils; }, "h\n1,1\n0x20,0\n", nullptr},
        {&TForm1::ButtonExport02, &TForm1::ButtonImport02, &TForm1::List2,
         [](TForm1& f) -> const uint16_t* { return f.DiscreteInputs; }, "h\n3,1\n", nullptr},
        {&TForm1::ButtonExport03, &TForm1::ButtonImport03, &TForm1::List3,
         [](TForm1& f) -> const uint16_t* { return f.HoldingRegs; }, "h\n10,300\n0x11,0xFFFF\n12,-2\n",
         &TForm1::CheckBoxValue_03},
        {&TForm1::ButtonExport04, &TForm1::ButtonImport04, &TForm1::List4,
         [](TForm1& f) -> const uint16_t* { return f.InputRegs; }, "h\n7,0x1234\n", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE((Form.get()->*c.list)->objectName().toStdString());
        Import(Form.get()->*c.importButton, WriteCsv("in.csv", c.csv));
        TValueListEditor* list = Form.get()->*c.list;
        // A row typed by hand, in decimal, goes out too.
        list->Rows().AppendRow(QStringLiteral("200"), QStringLiteral("1"));
        list->OnValidate(list, 1, list->RowCount(), QStringLiteral("200"), QStringLiteral("1"));
        if (c.valueHex)
            QTest::mouseClick(Form.get()->*c.valueHex, Qt::LeftButton);
        QStringList keys;
        QStringList values;
        for (int position = 1; position <= list->RowCount(); ++position) {
            keys << list->Cells(0, position);
            values << list->Cells(1, position);
        }
        std::vector<uint16_t> before;
        for (int address = 0; address < 256; ++address)
            before.push_back(c.cells(*Form)[address]);

        const QString out = Dir.filePath(QStringLiteral("out%1.csv").arg(++n));
        TSaveDialog::ExecuteOverride = [out](TSaveDialog& dialog) {
            dialog.FileName = out;
            return true;
        };
        QTest::mouseClick(Form.get()->*c.exportButton, Qt::LeftButton);
        TSaveDialog::ExecuteOverride = nullptr;
        ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
        QFile file(out);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray expected = "address,value\r\n";
        for (int i = 0; i < keys.size(); ++i)
            expected += keys[i].toUtf8() + ',' + values[i].toUtf8() + "\r\n";
        EXPECT_EQ(file.readAll(), expected) << "every row, as shown, in the import format";

        Form.reset();
        StartOffline();
        Import(Form.get()->*c.importButton, out);
        ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
        TValueListEditor* again = Form.get()->*c.list;
        ASSERT_EQ(again->RowCount(), keys.size());
        for (int i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(StrToInt(again->Cells(0, i + 1)), StrToInt(keys[i]));
            EXPECT_EQ(uint16_t(StrToInt(again->Cells(1, i + 1))), uint16_t(StrToInt(values[i])));
        }
        for (int address = 0; address < 256; ++address)
            EXPECT_EQ(c.cells(*Form)[address], before[size_t(address)]) << address;
    }
}

// Tries a target that is a folder and one whose parent folder does not exist, then a cancelled
// dialog. Each failed export must give exactly one message beginning with the chosen path.
TEST_F(RegisterLists, AnExportThatCannotBeWrittenIsReportedAndLeavesTheOldFile)
{
    Import(Form->ButtonImport03, WriteCsv("in.csv", "h\n1,2\n"));
    const QString old = WriteCsv("old.csv", "address,value\r\n9,9\r\n");
    struct Case {
        QString path;
        const char* reason;
    };
    const Case cases[] = {
        {Dir.path(), "it is not a regular file"},
        {Dir.filePath(QStringLiteral("no/such/folder/out.csv")), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        Errors.clear();
        // Captures the case by reference, which holds only because the click happens within the
        // same pass of the loop. The hook is replaced in the next pass and once more after the
        // loop.
        TSaveDialog::ExecuteOverride = [&](TSaveDialog& dialog) {
            dialog.FileName = c.path;
            return true;
        };
        QTest::mouseClick(Form->ButtonExport03, Qt::LeftButton);
        ASSERT_EQ(Errors.size(), 1);
        EXPECT_TRUE(Errors[0].startsWith(QStringLiteral("Cannot export to %1: ").arg(c.path))) << Errors[0].toStdString();
        EXPECT_TRUE(Errors[0].endsWith(QString::fromLatin1(c.reason))) << Errors[0].toStdString();
    }
    TSaveDialog::ExecuteOverride = [&](TSaveDialog&) { return false; };
    Errors.clear();
    QTest::mouseClick(Form->ButtonExport03, Qt::LeftButton);
    EXPECT_TRUE(Errors.isEmpty()) << "a cancelled dialog does nothing";
    TSaveDialog::ExecuteOverride = nullptr;
    QFile file(old);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "address,value\r\n9,9\r\n");
}

// Edits both columns of imported rows and checks the cell text as well as the table. The coils
// start at 0 and 1 and end at 1 and 0, so an edit that failed to store would be noticed.
TEST_F(RegisterLists, EditingCellsStoresThroughTheValidateHandlers)
{
    Import(Form->ButtonImport01, WriteCsv("coils.csv", "h\n5,0\n6,1\n"));
    Import(Form->ButtonImport03, WriteCsv("holding.csv", "h\n10,7\n12,8\n"));
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();

    struct Case {
        const char* name;
        TValueListEditor* TForm1::*list;
        int position;
        int column;
        const char* typed;
        // The text of the value column after the edit. When the address is edited it is the value
        // that should have stayed, 7 in the last case.
        const char* rowValueAfter;
    };
    const Case cases[] = {
        {"coil value 2 is stored as 1 and shown as 1", &TForm1::List1, 1, 1, "2", "1"},
        {"coil value 00 is stored as 0 and shown as 0", &TForm1::List1, 2, 1, "00", "0"},
        {"holding hex value shown in decimal", &TForm1::List3, 2, 1, "0x20", "32"},
        {"holding key moved to another address", &TForm1::List3, 1, 0, "0x000B", "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TValueListEditor* list = Form.get()->*c.list;
        Edit(list, c.position, c.column, QString::fromUtf8(c.typed));
        EXPECT_EQ(list->Cells(1, c.position), QString::fromUtf8(c.rowValueAfter));
    }
    EXPECT_EQ(Form->Coils[5], 1);
    EXPECT_EQ(Form->Coils[6], 0);
    EXPECT_EQ(Form->HoldingRegs[12], 32);
    EXPECT_EQ(Form->HoldingRegs[11], 7) << "the row's value reached the new address";
    EXPECT_EQ(Form->HoldingRegs[10], 7) << "the old address keeps its value";
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The operator adds a register by hand: Insert (or Down on the last row), the
// address, Tab, the value, and a move out of the row. The row is checked
// once, with both texts.
TEST_F(RegisterLists, ARowTypedByHandReachesTheTable)
{
    const auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
    struct Case {
        const char* name;
        Qt::Key add;
        std::function<void(TForm1&)> leave;
    };
    const Case cases[] = {
        {"Insert; Up to the row above", Qt::Key_Insert, [&](TForm1&) { press(Qt::Key_Up); }},
        {"Down; Enter, then Up", Qt::Key_Down,
         [&](TForm1&) {
             press(Qt::Key_Enter);
             press(Qt::Key_Up);
         }},
        {"Insert; a click into the device address", Qt::Key_Insert,
         [](TForm1& f) { QTest::mouseClick(f.EditAddr, Qt::LeftButton); }},
        {"Down; a click on the first row", Qt::Key_Down,
         [](TForm1& f) {
             QTest::mouseClick(f.List3->viewport(), Qt::LeftButton, {},
                               f.List3->visualRect(f.List3->model()->index(0, 0)).center());
         }},
    };
    Import(Form->ButtonImport03, WriteCsv("two.csv", "h\n1,1\n2,2\n"));
    TValueListEditor* list = Form->List3;
    uint16_t address = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->setFocus();
        const int last = list->RowCount();
        list->setCurrentIndex(list->model()->index(last - 1, 1));
        press(c.add);
        const int position = c.add == Qt::Key_Insert ? last : last + 1;
        ASSERT_EQ(list->currentIndex(), list->model()->index(position - 1, 0));
        TypeKeys(QString::number(address));
        press(Qt::Key_Tab);
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
        EXPECT_EQ(list->currentIndex(), list->model()->index(position - 1, 1));
        TypeKeys(QStringLiteral("555"));
        c.leave(*Form);
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
        EXPECT_EQ(list->Cells(0, position), QString::number(address));
        EXPECT_EQ(list->Cells(1, position), QStringLiteral("555"));
        EXPECT_EQ(Form->HoldingRegs[address], 555);
        ++address;
    }
    EXPECT_EQ(Form->Device().ImportedRows[TSlaveDevice::HoldingRegisters], 2) << "typed rows are never counted";
}

// Follows a single row through an empty value, a value that is not a number and an address out of
// range. After each refusal the table must still hold the last good number.
TEST_F(RegisterLists, BadTextInATypedRowIsReportedAndKeepsTheCellCurrent)
{
    TValueListEditor* list = Form->List4;
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Insert);
    ASSERT_EQ(list->RowCount(), 1);
    // A leading $ marks hexadecimal just as 0x does, so $1F is address 31, the cell checked below.
    TypeKeys(QStringLiteral("$1F"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(Errors.isEmpty());
    // Leaving the row with its value still empty is refused, on the value cell.
    QTest::mouseClick(Form->EditAddr, Qt::LeftButton);
    // Waits because the message may arrive through the event loop after the click has returned.
    // The editor is waited for in the same way before more keys are sent.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Errors.isEmpty(); }, 2000));
    EXPECT_EQ(Errors, QStringList{QStringLiteral("'' is not a valid integer value")});
    EXPECT_EQ(list->currentIndex(), list->model()->index(0, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->CellEditor() && list->CellEditor()->hasFocus(); }, 2000));
    QTest::keyClicks(list->CellEditor(), QStringLiteral("5"));
    QTest::keyClick(list->CellEditor(), Qt::Key_Enter);
    QTest::mouseClick(Form->EditAddr, Qt::LeftButton);
    EXPECT_EQ(Form->InputRegs[31], 5);
    EXPECT_EQ(Form->Device().ImportedRows[TSlaveDevice::InputRegisters], 0) << "typed rows are never counted";
    EXPECT_EQ(Errors.size(), 1);

    Edit(list, 1, 1, QStringLiteral("abc"));
    // Sets only a lower bound, so the test does not depend on how many times the same bad text is
    // reported; the last message is the one compared.
    ASSERT_GE(Errors.size(), 2);
    EXPECT_EQ(Errors.last(), QStringLiteral("'abc' is not a valid integer value"));
    EXPECT_EQ(Form->InputRegs[31], 5);
    EXPECT_EQ(list->currentIndex().column(), 1);

    // An address outside the tables is refused with a message naming it.
    Edit(list, 1, 1, QStringLiteral("6"));
    Edit(list, 1, 0, QStringLiteral("70000"));
    EXPECT_EQ(Errors.last(), QStringLiteral("Register address 70000 is outside 0 to 65535"));
    // 70000 & 0xFFFF is 4464. That cell must still be 0, which shows that an address too large is
    // refused and not wrapped round, unlike an imported value.
    EXPECT_EQ(Form->InputRegs[70000 & 0xFFFF], 0);
}

TEST_F(RegisterLists, HexSwitchesRewriteEveryRow)
{
    Import(Form->ButtonImport03, WriteCsv("holding.csv", "h\n10,300\n256,65535\n"));
    Import(Form->ButtonImport04, WriteCsv("inputs.csv", "h\n1,-1\n"));
    // A row typed above the imported ones.
    Form->List3->Rows().InsertEmptyRow(1);
    Form->List3->Rows().SetCell(TKeyValueRows::KeyColumn, 1, QStringLiteral("0x0200"));
    Form->SetHoldingFromText(QStringLiteral("0x0200"), QStringLiteral("5"));

    QTest::mouseClick(Form->CheckBoxAddr_03, Qt::LeftButton);
    EXPECT_FALSE(Form->CheckBoxAddr_03->isChecked());
    EXPECT_EQ(Form->List3->Cells(0, 1), QStringLiteral("512"));
    EXPECT_EQ(Form->List3->Cells(0, 2), QStringLiteral("10"));
    EXPECT_EQ(Form->List3->Cells(0, 3), QStringLiteral("256")) << "the last imported row too";
    QTest::mouseClick(Form->CheckBoxAddr_03, Qt::LeftButton);
    EXPECT_EQ(Form->List3->Cells(0, 1), QStringLiteral("0x0200"));
    EXPECT_EQ(Form->List3->Cells(0, 3), QStringLiteral("0x0100"));

    QTest::mouseClick(Form->CheckBoxValue_03, Qt::LeftButton);
    EXPECT_EQ(Form->List3->Cells(1, 1), QStringLiteral("0x0005"));
    EXPECT_EQ(Form->List3->Cells(1, 2), QStringLiteral("0x012C"));
    EXPECT_EQ(Form->List3->Cells(1, 3), QStringLiteral("0xFFFF"));
    // The show operations use the box's form from now on.
    Form->HoldingRegs[10] = 4464;
    Form->Device().RowTable(TSlaveDevice::HoldingRegisters).ShowValue(10, 4464);
    EXPECT_EQ(Form->List3->Cells(1, 2), QStringLiteral("0x1170"));
    QTest::mouseClick(Form->CheckBoxValue_03, Qt::LeftButton);
    EXPECT_EQ(Form->List3->Cells(1, 2), QStringLiteral("4464"));

    QTest::mouseClick(Form->CheckBoxValue_04, Qt::LeftButton);
    EXPECT_EQ(Form->List4->Cells(1, 1), QStringLiteral("0xFFFF"));
    QTest::mouseClick(Form->CheckBoxValue_04, Qt::LeftButton);
    EXPECT_EQ(Form->List4->Cells(1, 1), QStringLiteral("65535"));

    // A list of typed rows only is switched as well.
    Form->List1->Rows().AppendRow(QStringLiteral("10"), QStringLiteral("1"));
    QTest::mouseClick(Form->CheckBoxAddr_01, Qt::LeftButton);
    EXPECT_EQ(Form->List1->Cells(0, 1), QStringLiteral("10"));
    QTest::mouseClick(Form->CheckBoxAddr_01, Qt::LeftButton);
    EXPECT_EQ(Form->List1->Cells(0, 1), QStringLiteral("0x000A"));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// An address is listed once per list, in whatever notation it is typed or
// imported; the refusal names the address and the row that lists it.
TEST_F(RegisterLists, ASecondRowForAnAddressIsRefusedInEitherNotation)
{
    Import(Form->ButtonImport02, WriteCsv("discretes.csv", "h\n5,1\n6,0\n"));
    TValueListEditor* list = Form->List2;
    for (const char* typed : {"5", "0x0005", "$5"}) {
        SCOPED_TRACE(typed);
        Errors.clear();
        list->setFocus();
        // Down adds a row only from the last one, so the current cell is put there first.
        list->setCurrentIndex(list->model()->index(list->RowCount() - 1, 0));
        QTest::keyClick(list, Qt::Key_Down);
        ASSERT_EQ(list->RowCount(), 3);
        TypeKeys(QString::fromLatin1(typed));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Errors.isEmpty(); }, 2000));
        // The message quotes the address as row 1 shows it, so it is the same for all three
        // spellings.
        EXPECT_EQ(Errors[0], QStringLiteral("Address 5 (0x0005) is already listed in row 1 as '0x0005'"));
        EXPECT_EQ(list->currentIndex(), list->model()->index(2, 0)) << "the operator stays on the key";
        // Escape drops the typed key, and the empty row goes.
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->CellEditor() != nullptr; }, 2000));
        QTest::keyClick(list->CellEditor(), Qt::Key_Escape);
        // The first Escape goes to the cell editor, and the second to whatever has the focus after
        // that. The list must be back to 2 rows, as the next spelling again expects its new row to
        // be the third.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_EQ(list->RowCount(), 2);
    }
    // A CSV that lists an imported address again stops there with the same words.
    Errors.clear();
    // Address 7 is added, which makes 3 rows, and the import stops at 5. That cell keeps its 1
    // instead of taking the 0 from the file, and the 1 for address 8 is never stored.
    Import(Form->ButtonImport02, WriteCsv("again.csv", "h\n7,1\n5,0\n8,1\n"));
    EXPECT_EQ(Errors, QStringList{QStringLiteral("Address 5 (0x0005) is already listed in row 1 as '0x0005'")});
    EXPECT_EQ(list->RowCount(), 3);
    EXPECT_EQ(Form->DiscreteInputs[5], 1);
    EXPECT_EQ(Form->DiscreteInputs[8], 0);
}

}  // namespace
