// The real main window in this process, its port on one end of a socat pair,
// a master on the other end: libmodbus on a thread of its own, or mbpoll as a
// process. The test thread keeps the window's event loop running meanwhile,
// so that the reception timer ticks as it does for the operator.
#include "WindowOnLinkFixture.h"
#include "app/Unit1.h"
#include "framework/AppPaths.h"
#include "framework/Application.h"
#include "serial/TSeryCommDevice.h"
#include "support/QtPrinters.h"
#include "support/RowMenu.h"
#include "support/WaitUntil.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <modbus.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <sys/stat.h>

#ifndef MBPOLL_PROGRAM
#define MBPOLL_PROGRAM "mbpoll"
#endif

namespace {

using Values = std::vector<uint16_t>;
constexpr int AnswerTimeoutMs = 2000;
// Long enough for a tick of the reception timer and the frame gap; used where
// no reply is the expected outcome.
constexpr int SilenceTimeoutMs = 500;

class WindowOnLink : public WindowOnLinkFixture<> {
protected:
    // Runs mbpoll without blocking this thread; returns its exit code.
    int RunMbpoll(const QStringList& arguments)
    {
        QProcess mbpoll;
        mbpoll.setProcessChannelMode(QProcess::MergedChannels);
        mbpoll.start(QStringLiteral(MBPOLL_PROGRAM), arguments);
        const bool finished = WaitUntil([&] { return mbpoll.state() == QProcess::NotRunning; }, 20000);
        if (!finished)
            StopChild(mbpoll);
        EXPECT_TRUE(finished) << "mbpoll did not finish";
        MbpollOutput = QString::fromLocal8Bit(mbpoll.readAll());
        EXPECT_TRUE(ListsShown(Form->Bus));
        return mbpoll.exitStatus() == QProcess::NormalExit && mbpoll.error() != QProcess::FailedToStart
                   ? mbpoll.exitCode()
                   : -1;
    }

    QString MbpollOutput;
};

TEST_F(WindowOnLink, HoldingRegisterWritesShowInTheListedRowsInDecimalOrHex)
{
    Import(3, "address,value\n2,0\n10,0\n11,0\n12,0\n");
    ASSERT_EQ(Form->Device().ImportedRows[TSlaveDevice::HoldingRegisters], 4);

    // The README's example: mbpoll register 3 is address 2.
    EXPECT_EQ(RunMbpoll({"-m", "rtu", "-b", "115200", "-P", "none", "-a", "1", "-o", "2", "-t", "4", "-r", "3",
                         Pair.MasterPath(), "1234"}),
              0)
        << MbpollOutput.toStdString();
    EXPECT_EQ(Form->HoldingRegs[2], 1234);
    EXPECT_EQ(Form->List3->Cells(1, 1), QStringLiteral("1234"));

    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegisters(10, {1, 48879, 65535}); }).Ok());
    EXPECT_EQ(ValueColumn(Form->List3), (QStringList{"1234", "1", "48879", "65535"}));

    // An address without a row is written to the table but adds no row.
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegister(500, 7); }).Ok());
    EXPECT_EQ(Form->HoldingRegs[500], 7);
    EXPECT_EQ(Form->List3->RowCount(), 4);

    Form->CheckBoxValue_03->click();
    ASSERT_TRUE(Form->CheckBoxValue_03->isChecked());
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegister(11, 0x00AB); }).Ok());
    EXPECT_EQ(Form->List3->Cells(1, 3), QStringLiteral("0x00AB"));
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegisters(10, {0x1234, 0xABCD}); }).Ok());
    EXPECT_EQ(ValueColumn(Form->List3), (QStringList{"0x04D2", "0x1234", "0xABCD", "0xFFFF"}));

    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(10, 3); }).Values, (Values{0x1234, 0xABCD, 0xFFFF}));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// The operator types a register by hand (Insert, address, Tab, value, Up);
// the master reads it while the address check is off. Typed rows are not
// counted, so with the check on the address is not served.
TEST_F(WindowOnLink, ARowTypedByHandIsServed)
{
    Import(3, "address,value\n1,11\n");
    QApplication::setActiveWindow(Form.get());
    TValueListEditor* list = Form->List3;
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 1));
    const auto type = [](const QString& keys) {
        for (const QChar key : keys)
            QTest::keyClick(QApplication::focusWidget(), key.toLatin1());
    };
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    type(QStringLiteral("200"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    type(QStringLiteral("555"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();

    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(200, 1); }).Values, Values{555});
    Form->CheckBoxRegAddr->setChecked(true);
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(200, 1); }).Errno, EMBXILADD);
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(1, 1); }).Values, Values{11});
}

// The operator gives a row a type and an order through its menu and types a
// float; libmodbus reads it and decodes it in that order, and its writes, of
// both words or of one, show in the typed cell at once.
TEST_F(WindowOnLink, ATypedRowIsWhatTheMasterDecodesAndShowsTheMastersWrites)
{
    Import(3, "address,value\n10,0\n");
    QApplication::setActiveWindow(Form.get());
    TValueListEditor* list = Form->List3;
    PickFromMenus({QStringLiteral("数据类型"), QStringLiteral("f32 (32位浮点)")});
    RightClickRow(list, 1);
    PickFromMenus({QStringLiteral("字序"), QStringLiteral("CDAB")});
    RightClickRow(list, 1);
    list->setCurrentIndex(list->model()->index(0, TKeyValueRows::ValueColumn));
    QTest::keyClick(list, Qt::Key_F2);
    ASSERT_NE(list->CellEditor(), nullptr);
    list->CellEditor()->selectAll();
    QTest::keyClicks(list->CellEditor(), QStringLiteral("230.5"));
    QTest::keyClick(list->CellEditor(), Qt::Key_Enter);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);  // done with the row: stored
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();

    const MasterResult read = OnMaster([](ModbusMaster& m) { return m.ReadHolding(10, 2); });
    ASSERT_EQ(read.Values, (Values{0x8000, 0x4366}));  // 230.5 is 0x43668000, its words swapped
    EXPECT_EQ(modbus_get_float_cdab(read.Values.data()), 230.5f);

    // -1.25 is 0xBFA00000. The words are written out here: the setters of
    // libmodbus 3.1.6 (modbus_set_float_cdab and its kin) swap the bytes of
    // each word on a little-endian machine, its getters do not.
    const Values written{0x0000, 0xBFA0};
    ASSERT_EQ(modbus_get_float_cdab(written.data()), -1.25f);
    EXPECT_TRUE(OnMaster([written](ModbusMaster& m) { return m.WriteRegisters(10, written); }).Ok());
    EXPECT_EQ(list->Cells(1, 1), QStringLiteral("-1.25"));
    // A new high word 0x4120 alone makes 0x41200000.
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegister(11, 0x4120); }).Ok());
    EXPECT_EQ(list->Cells(1, 1), QStringLiteral("10"));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A named pipe picked in the import dialog is refused at once; the window
// goes on answering the master.
TEST_F(WindowOnLink, ImportingANamedPipeDoesNotStopTheSlave)
{
    const QString fifo = Dir.filePath(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    TOpenDialog::ExecuteOverride = [fifo](TOpenDialog& dialog) {
        dialog.FileName = fifo;
        return true;
    };
    QTest::mouseClick(Form->ButtonImport03, Qt::LeftButton);
    TOpenDialog::ExecuteOverride = nullptr;
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_TRUE(Errors[0].contains(QStringLiteral("not a regular file"))) << Errors[0].toStdString();
    Errors.clear();
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(0, 2); }).Values, (Values{0, 0}));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

TEST_F(WindowOnLink, CoilWritesShowInTheListedRows)
{
    Import(1, "coil,state\n5,0\n6,1\n");
    ASSERT_EQ(ValueColumn(Form->List1), (QStringList{"0", "1"}));
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteCoil(5, true); }).Ok());
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteCoil(6, false); }).Ok());
    EXPECT_EQ(ValueColumn(Form->List1), (QStringList{"1", "0"}));
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadCoils(4, 4); }).Values, (Values{0, 1, 0, 0}));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

TEST_F(WindowOnLink, ImportedInputsAreWhatTheMasterReadsFromTheirOwnTables)
{
    Import(2, "input,state\n0,1\n3,1\n9,1\n");
    Import(4, "register,value\n7,0x1234\n8,65535\n");
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadDiscreteInputs(0, 10); }).Values,
              (Values{1, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadInputRegisters(6, 4); }).Values,
              (Values{0, 0x1234, 0xFFFF, 0}));
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadCoils(0, 10); }).Values, Values(10, 0));
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(6, 4); }).Values, Values(4, 0));
}

TEST_F(WindowOnLink, AddressCheckServesOnlyListedAddresses)
{
    Import(3, "address,value\n2,20\n3,30\n4,40\n");
    Import(1, "coil,state\n5,0\n");
    Form->CheckBoxRegAddr->setChecked(true);

    ExpectMasterSteps({
        {"read the listed registers", [](ModbusMaster& m) { return m.ReadHolding(2, 3); }, 0, {20, 30, 40}},
        {"read one past them", [](ModbusMaster& m) { return m.ReadHolding(2, 4); }, EMBXILADD, {}},
        {"read one before them", [](ModbusMaster& m) { return m.ReadHolding(1, 1); }, EMBXILADD, {}},
        {"read the last address", [](ModbusMaster& m) { return m.ReadHolding(65535, 1); }, EMBXILADD, {}},
        {"write an unlisted register", [](ModbusMaster& m) { return m.WriteRegister(9, 1); }, EMBXILADD, {}},
        {"write a listed register", [](ModbusMaster& m) { return m.WriteRegister(3, 77); }, 0, {}},
        {"write three, one unlisted",
         [](ModbusMaster& m) {
             return m.WriteRegisters(3, {1, 2, 3});
         },
         EMBXILADD,
         {}},
        {"write two listed",
         [](ModbusMaster& m) {
             return m.WriteRegisters(2, {21, 31});
         },
         0,
         {}},
        {"switch a listed coil on", [](ModbusMaster& m) { return m.WriteCoil(5, true); }, 0, {}},
        {"switch an unlisted coil on", [](ModbusMaster& m) { return m.WriteCoil(6, true); }, EMBXILADD, {}},
        {"read the listed coil", [](ModbusMaster& m) { return m.ReadCoils(5, 1); }, 0, {1}},
        {"read it and an unlisted one", [](ModbusMaster& m) { return m.ReadCoils(5, 2); }, EMBXILADD, {}},
        {"input registers, none listed", [](ModbusMaster& m) { return m.ReadInputRegisters(2, 1); }, EMBXILADD, {}},
        {"discrete inputs, none listed", [](ModbusMaster& m) { return m.ReadDiscreteInputs(5, 1); }, EMBXILADD, {}},
    });
    // The refused writes changed nothing.
    EXPECT_EQ(Form->HoldingRegs[9], 0);
    EXPECT_EQ(Form->HoldingRegs[4], 40);
    EXPECT_EQ(Form->Coils[6], 0);
    EXPECT_EQ(ValueColumn(Form->List3), (QStringList{"21", "31", "40"}));
    EXPECT_EQ(ValueColumn(Form->List1), (QStringList{"1"}));

    Form->CheckBoxRegAddr->setChecked(false);
    EXPECT_EQ(OnMaster([](ModbusMaster& m) { return m.ReadHolding(1, 1); }).Values, Values{0});
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

TEST_F(WindowOnLink, TheDeviceAddressFieldDecidesWhichRequestsAreAnswered)
{
    struct Case {
        const char* text;
        int answers;  // 0: none
        std::vector<int> silent;
    };
    const Case cases[] = {
        {"7", 7, {1}},
        {"0x10", 16, {1, 7}},
        {"263", 0, {7, 1}},  // compared as a whole number, not by its low byte
        {"1", 1, {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Form->EditAddr->setText(QString::fromLatin1(c.text));
        Master->SetResponseTimeout(SilenceTimeoutMs);
        for (int slave : c.silent) {
            Master->SetSlave(slave);
            const MasterResult result = OnMaster([](ModbusMaster& m) { return m.ReadHolding(0, 1); });
            EXPECT_EQ(result.Errno, ETIMEDOUT) << "slave " << slave << ": " << ::testing::PrintToString(result);
        }
        Master->SetResponseTimeout(AnswerTimeoutMs);
        if (c.answers) {
            Master->SetSlave(c.answers);
            const MasterResult result = OnMaster([](ModbusMaster& m) { return m.ReadHolding(0, 1); });
            EXPECT_TRUE(result.Ok()) << "slave " << c.answers << ": " << ::testing::PrintToString(result);
        }
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// Only 1 to 247 is a device address. With anything else in the field the
// slave answers nobody, and the field says so: no error box comes up in the
// operator's way while they type the address again.
TEST_F(WindowOnLink, AFieldWithoutADeviceAddressIsMarkedAndAnswersNobody)
{
    Master->SetResponseTimeout(SilenceTimeoutMs);
    for (const char* text : {"abc", "", "0", "248", "300"}) {
        SCOPED_TRACE(text);
        Form->EditAddr->setText(QString::fromLatin1(text));
        EXPECT_FALSE(Form->EditAddr->toolTip().isEmpty()) << "the field is marked";
        EXPECT_FALSE(Form->EditAddr->styleSheet().isEmpty());
        for (const int device : {1, 300 & 0xFF}) {
            Master->SetSlave(device);
            const MasterResult result = OnMaster([](ModbusMaster& m) { return m.ReadHolding(0, 1); });
            EXPECT_EQ(result.Errno, ETIMEDOUT) << ::testing::PrintToString(result);
        }
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();

    // Reception carries on once the field holds an address again.
    Form->EditAddr->setText(QStringLiteral("247"));
    EXPECT_TRUE(Form->EditAddr->toolTip().isEmpty());
    EXPECT_TRUE(Form->EditAddr->styleSheet().isEmpty());
    Master->SetResponseTimeout(AnswerTimeoutMs);
    Master->SetSlave(247);
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.ReadHolding(0, 1); }).Ok());
}

// An operator's own rows beside an imported map: one typed above the twenty
// imported rows, one after them. The master writes every address; every row
// shows its value, the address check takes the imported rows only, and an
// export saves what the rows show.
TEST_F(WindowOnLink, TypedRowsBesideImportedOnesShowEveryWrite)
{
    QByteArray csv = "address,value\n";
    for (int address = 0; address < 20; ++address)
        csv += QByteArray::number(address) + ',' + QByteArray::number(1000 + address) + '\n';
    Import(3, csv);
    TValueListEditor* list = Form->List3;
    const auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
    // Each key goes where the operator's would: the first one opens the editor.
    const auto type = [](const char* text) {
        for (const char* ch = text; *ch; ++ch)
            QTest::keyClick(QApplication::focusWidget(), *ch);
    };
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    // Insert on the first row; then Down on the last.
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    press(Qt::Key_Insert);
    type("100");
    press(Qt::Key_Tab);
    type("70000");
    QTest::mouseClick(Form->EditAddr, Qt::LeftButton);
    list->setFocus();
    list->setCurrentIndex(list->model()->index(list->RowCount() - 1, 1));
    press(Qt::Key_Down);
    type("101");
    press(Qt::Key_Tab);
    type("8");
    QTest::mouseClick(Form->EditAddr, Qt::LeftButton);
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    ASSERT_EQ(list->RowCount(), 22);
    EXPECT_EQ(list->Cells(1, 1), QStringLiteral("4464")) << "70000 is stored as 4464, and shown so";

    Values written;
    for (int address = 0; address < 20; ++address)
        written.push_back(uint16_t(2000 + address));
    EXPECT_TRUE(OnMaster([&](ModbusMaster& m) { return m.WriteRegisters(0, written); }).Ok());
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegister(100, 2100); }).Ok());
    EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegister(101, 2101); }).Ok());
    QStringList shown{QStringLiteral("2100")};
    for (int address = 0; address < 20; ++address)
        shown << QString::number(2000 + address);
    shown << QStringLiteral("2101");
    EXPECT_EQ(ValueColumn(list), shown);

    QTest::mouseClick(Form->CheckBoxRegAddr, Qt::LeftButton);
    ASSERT_TRUE(Form->CheckBoxRegAddr->isChecked());
    ExpectMasterResult(OnMaster([](ModbusMaster& m) { return m.ReadHolding(0, 20); }), 0, written);
    ExpectMasterResult(OnMaster([](ModbusMaster& m) { return m.ReadHolding(100, 1); }), EMBXILADD, {});
    ExpectMasterResult(OnMaster([](ModbusMaster& m) { return m.ReadHolding(101, 1); }), EMBXILADD, {});

    const QString exported = Dir.filePath(QStringLiteral("exported.csv"));
    TSaveDialog::ExecuteOverride = [exported](TSaveDialog& dialog) {
        dialog.FileName = exported;
        return true;
    };
    QTest::mouseClick(Form->ButtonExport03, Qt::LeftButton);
    TSaveDialog::ExecuteOverride = nullptr;
    QFile file(exported);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.startsWith("address,value\r\n100,2100\r\n0x0000,2000\r\n")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("0x0013,2019\r\n101,2101\r\n")) << text.toStdString();
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A master writes the register whose value the operator is typing: the
// operator's text stays in the editor and is what Enter stores, at once,
// for the master's next read. An edit given up with Escape
// leaves the row showing the master's value.
TEST_F(WindowOnLink, AMasterWriteLeavesTheOperatorsOpenEditAlone)
{
    Import(3, "address,value\n5,555\n6,666\n");
    TValueListEditor* list = Form->List3;
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "Enter" : "Escape");
        list->setFocus();
        list->setCurrentIndex(list->model()->index(0, 1));
        QTest::keyClick(list, Qt::Key_F2);
        QLineEdit* editor = list->CellEditor();
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, QStringLiteral("999"));
        EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegister(5, 3333); }).Ok());
        EXPECT_EQ(Form->HoldingRegs[5], 3333);
        ASSERT_EQ(list->CellEditor(), editor);
        EXPECT_EQ(editor->text(), QStringLiteral("999"));
        if (commit) {
            QTest::keyClick(editor, Qt::Key_Enter);
            EXPECT_EQ(Form->HoldingRegs[5], 999) << "the operator's value is stored by Enter";
            EXPECT_EQ(list->Cells(1, 1), QStringLiteral("999"));
            QTest::mouseClick(Form->EditAddr, Qt::LeftButton);
            EXPECT_EQ(list->Cells(1, 1), QStringLiteral("999"));
        } else {
            QTest::keyClick(editor, Qt::Key_Escape);
            EXPECT_EQ(Form->HoldingRegs[5], 3333);
            EXPECT_EQ(list->Cells(1, 1), QStringLiteral("3333")) << "the master's value";
        }
        ExpectMasterResult(OnMaster([](ModbusMaster& m) { return m.ReadHolding(5, 1); }), 0,
                           {uint16_t(commit ? 999 : 3333)});
        // The other rows were never held.
        EXPECT_TRUE(OnMaster([](ModbusMaster& m) { return m.WriteRegister(6, 7); }).Ok());
        EXPECT_EQ(list->Cells(1, 2), QStringLiteral("7"));
    }
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

}  // namespace
