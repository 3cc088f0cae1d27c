// The lists of the real window as views of the device: a master writing
// listed rows back to back touches no row while it is served, the operator
// keeps typing meanwhile, and the rows show the writes at one refresh; an
// operator's edit and a CSV import reach the device whole, each as its own
// changes, and a master's request sees all of an import or none of it.
#include "app/Unit1.h"
#include "modbus/FrameCodec.h"
#include "support/FrameHelpers.h"
#include "support/ListRefresh.h"
#include "support/QtPrinters.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int Rows = 10000;

class ListsAsViews : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        StartOffline();
    }

    // A CSV file of the holding registers from `first` to before `end`,
    // each holding 1.
    QString WriteRows(int first, int end)
    {
        const QString path = Dir.filePath(QStringLiteral("rows%1.csv").arg(first));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(RowsCsv(first, end));
        return path;
    }

    void ImportHolding(const QString& path)
    {
        Form->ImportTarget = 3;
        Form->ImportCsv(path);
    }

    // 16: `quantity` registers from `start`, register i holding base + i.
    static QByteArray WriteRegisters(uint16_t start, uint16_t quantity, uint16_t base)
    {
        QByteArray frame;
        const uint8_t head[] = {
            1, 0x10, uint8_t(start >> 8), uint8_t(start), 0, uint8_t(quantity), uint8_t(2 * quantity)};
        frame.append(reinterpret_cast<const char*>(head), sizeof head);
        for (uint16_t i = 0; i < quantity; ++i) {
            const auto value = uint16_t(base + start + i);
            frame.append(char(value >> 8));
            frame.append(char(value & 0xFF));
        }
        return WithCrc(frame);
    }

    void Serve(const QByteArray& frame) { Form->Bus.ProcessRequest(Raw(frame), uint32_t(frame.size())); }

    QString Shown(int position) const { return Form->List3->Cells(TKeyValueRows::ValueColumn, position); }
};

TEST_F(ListsAsViews, TenThousandListedRowsWrittenBackToBackLeaveTheOperatorTyping)
{
    // Two files: a file of a list stays below 65535 bytes.
    ImportHolding(WriteRows(0, Rows / 2));
    ImportHolding(WriteRows(Rows / 2, Rows));
    ASSERT_EQ(Form->List3->RowCount(), Rows);
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    TValueListEditor* list = Form->List3;
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, TKeyValueRows::ValueColumn));
    QTest::keyClick(list, Qt::Key_F2);
    QLineEdit* editor = list->CellEditor();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();

    QSignalSpy rowChanges(list->model(), &QAbstractItemModel::dataChanged);
    const QString typed = QStringLiteral("0123456789");
    int next = 0;
    // 82 writes of up to 123 registers cover the 10 000 rows; a key typed
    // between every few of them.
    for (int start = 0; start < Rows; start += 123) {
        Serve(WriteRegisters(uint16_t(start), uint16_t(std::min(123, Rows - start)), 20000));
        if (start % 1230 == 0 && next < typed.size())
            QTest::keyClick(editor, typed[next++].toLatin1());
    }
    EXPECT_EQ(rowChanges.count(), 0) << "a request touched the rows";
    EXPECT_EQ(Form->HoldingRegs[Rows - 1], 20000 + Rows - 1);
    EXPECT_EQ(editor->text(), typed.left(next)) << "every key typed meanwhile went to the editor";

    ASSERT_TRUE(ListsShown(Form->Bus));
    EXPECT_LE(rowChanges.count(), Rows) << "each row is shown once, whatever the number of writes";
    EXPECT_EQ(Shown(2), QStringLiteral("20001"));
    EXPECT_EQ(Shown(Rows), QString::number(20000 + Rows - 1));
    EXPECT_EQ(list->CellEditor(), editor);
    EXPECT_EQ(editor->text(), typed.left(next)) << "the operator's row keeps what is typed";
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_EQ(Shown(1), QStringLiteral("20000")) << "given up, the row shows the master's write";
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// A master polling all the time, from the event loop, while the operator
// imports a file and edits a float: each read answers with none of the import
// (exception 02, the address check on) or all of it, and each edit is one
// change of both registers.
TEST_F(ListsAsViews, AnImportAndAnEditAreServedWhole)
{
    constexpr int Imported = 2000;
    Form->CheckBoxRegAddr->setChecked(true);
    std::vector<QByteArray> replies;
    const auto connection = QObject::connect(&Form->Bus, &TSlaveBus::ReplySent,
                                             [&replies](const SentReply& sent) { replies.push_back(sent.Bytes); });
    std::vector<CellChange> changes;
    QObject::connect(&Form->Device(), &TSlaveDevice::CellsChanged,
                     [&changes](const CellChange& change) { changes.push_back(change); });
    // The first and the last register of the import.
    const QByteArray read = WithCrc("01 03 00 00 00 01");
    const QByteArray readLast = WithCrc("01 03 07 CF 00 01");
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        Serve(read);
        Serve(readLast);
    });
    poll.start();
    QTest::qWait(20);
    ImportHolding(WriteRows(0, Imported));
    QTest::qWait(20);
    poll.stop();
    QObject::disconnect(connection);
    ASSERT_EQ(Form->List3->RowCount(), Imported);
    ASSERT_GE(replies.size(), 4u);
    ASSERT_EQ(replies.size() % 2, 0u);
    const QByteArray none = WithCrc("01 83 02");
    const QByteArray one = WithCrc("01 03 02 00 01");
    for (size_t i = 0; i < replies.size(); i += 2) {
        SCOPED_TRACE(i);
        // The pair of reads saw the same side of the import.
        EXPECT_TRUE((replies[i] == none && replies[i + 1] == none) || (replies[i] == one && replies[i + 1] == one))
            << Spaced(replies[i]) << " / " << Spaced(replies[i + 1]);
    }
    EXPECT_EQ(replies.front(), none);
    EXPECT_EQ(replies.back(), one);
    ASSERT_EQ(changes.size(), size_t(Imported));
    for (const CellChange& change : changes)
        EXPECT_EQ(change.Origin, ChangeOrigin::Import);

    // The operator gives the last row the form f32 and types a float: both
    // registers are one change.
    changes.clear();
    Form->Device()
        .RowTable(TSlaveDevice::HoldingRegisters)
        .SetFormat(Imported, FormatFromLabel(QStringLiteral("f32")).value());
    TValueListEditor* list = Form->List3;
    list->setFocus();
    list->setCurrentIndex(list->model()->index(Imported - 1, TKeyValueRows::ValueColumn));
    QTest::keyClick(list, Qt::Key_F2);
    QLineEdit* editor = list->CellEditor();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("230.5"));
    QTest::keyClick(editor, Qt::Key_Enter);
    QTest::mouseClick(Form->EditAddr, Qt::LeftButton);
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].First, Imported - 1);
    EXPECT_EQ(changes[0].Count, 2);
    EXPECT_EQ(changes[0].Origin, ChangeOrigin::Operator);
    EXPECT_EQ(Form->HoldingRegs[Imported - 1], 0x4366);
    EXPECT_EQ(Form->HoldingRegs[Imported], 0x8000);
}

}  // namespace
