/*
 * Exercises the CSV import against a register table, both from files and from bytes in memory.
 * Each test builds a TableFixture, hands its Table to ImportCsvFile or ImportCsvBytes, and then
 * reads the result back through the fixture's row list, count and cells. Failures arrive as
 * exceptions whose exact text is often part of the expectation. Import is not all or nothing: the
 * lines ahead of a bad one stay in the table, so the tests check contents after an error as well.
 */
#include "framework/Exception.h"
#include "registers/CsvImport.h"
#include "support/TableFixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace {

// FIXTURES_DIR has to be a string literal supplied by the build, since it is joined to "/csv/" by
// literal concatenation at compile time.
QString Fixture(const char* name)
{
    return QStringLiteral(FIXTURES_DIR "/csv/") + QString::fromLatin1(name);
}

struct Row {
    const char* key;
    const char* value;
};

// Rows and error are independent expectations: a file that fails on its third line still lists the
// row from its second, so both can be set in one case.
struct Case {
    const char* file;
    bool bits;
    std::vector<Row> rows;  // the rows the list holds afterwards, all counted
    const char* error;      // nullptr: the import ends without an error
};

TEST(CsvImport, FixtureFiles)
{
    // Addresses are expected as four hex digits and values as decimal text, so a value of 16 stays
    // "16" next to the key "0x0002". An empty address cell is an error rather than a skipped line,
    // which is why a blank line ends the import.
    const Case cases[] = {
        {"example_crlf.csv", false, {{"0x0001", "5"}, {"0x0002", "16"}}, nullptr},
        {"example_lf.csv", false, {{"0x0001", "5"}, {"0x0002", "16"}}, nullptr},
        {"header_only.csv", false, {}, nullptr},
        {"header_holding_a_register.csv", false, {{"0x0002", "6"}}, nullptr},
        {"last_line_without_line_feed.csv", false, {{"0x0001", "5"}}, nullptr},
        {"blank_line_after_header.csv", false, {}, "'' is not a valid integer value"},
        {"blank_crlf_line_between_rows.csv", false, {{"0x0001", "5"}}, "'\\r' is not a valid integer value"},
        {"extra_line_end_at_end.csv", false, {{"0x0001", "5"}}, "'' is not a valid integer value"},
        {"third_cell_comment.csv", false, {{"0x0007", "1"}}, nullptr},
        {"value_with_leading_space.csv", false, {{"0x0001", " 5"}}, nullptr},
        {"address_with_trailing_space.csv", false, {{"0x0001", "5"}}, "'2 ' is not a valid integer value"},
        {"quoted_cell.csv", false, {}, "'\"1\"' is not a valid integer value"},
        {"one_cell_line.csv", false, {{"0x0001", "5"}}, "'' is not a valid integer value"},
        {"cell_longer_than_19_bytes.csv", false, {{"0x0001", "7"}}, nullptr},
        {"address_out_of_range.csv", false, {{"0x0001", "5"}}, "Register address 70000 is outside 0 to 65535"},
        {"utf16_with_bom.csv", false, {}, "'' is not a valid integer value"},
        {"coil_value_3.csv", true, {{"0x0003", "1"}, {"0x0004", "0"}, {"0x0005", "1"}}, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh table for each case keeps rows from one file from causing duplicate keys or
        // wrong counts in the next.
        TableFixture t(c.bits);
        try {
            ImportCsvFile(Fixture(c.file), &t.Table);
            EXPECT_EQ(c.error, nullptr) << c.file << ": no error raised";
        } catch (const Exception& error) {
            EXPECT_NE(c.error, nullptr) << c.file << ": " << error.what();
            // EXPECT_NE does not leave the test, so this guard keeps a null pointer from reaching
            // Q() when an unexpected error arrives.
            if (c.error) {
                EXPECT_EQ(error.Message, Q(c.error)) << c.file;
            }
        }
        // ASSERT ends the whole test on a mismatch, so the loop below never asks for a row that is
        // not there; the remaining cases are then not run.
        ASSERT_EQ(t.Rows.RowCount(), int(c.rows.size())) << c.file;
        EXPECT_EQ(t.Count, int(c.rows.size())) << c.file;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            // Rows are numbered from 1 in the table but from 0 in the expected vector.
            EXPECT_EQ(t.Key(int(i) + 1), Q(c.rows[i].key)) << c.file;
            // The value text is the decimal number, whatever the cell looked like.
            EXPECT_EQ(t.Value(int(i) + 1).trimmed(), Q(c.rows[i].value).trimmed()) << c.file;
        }
    }
}

TEST(CsvImport, ExampleFileFillsTheTableAndTheCount)
{
    TableFixture t(false);
    ImportCsvFile(Fixture("example_crlf.csv"), &t.Table);
    EXPECT_EQ(t.Cells[1], 5);
    EXPECT_EQ(t.Cells[2], 16);
    EXPECT_EQ(t.Count, 2);
}

TEST(CsvImport, SameFileTwiceStopsAtTheFirstDataLineWithTheDuplicateKey)
{
    TableFixture t(false);
    ImportCsvFile(Fixture("example_lf.csv"), &t.Table);
    // The file holds 5 for address 1, so 99 serves as a marker: if the second import wrote the
    // cell before refusing the key, the 99 would be gone.
    t.Cells[1] = 99;
    try {
        ImportCsvFile(Fixture("example_lf.csv"), &t.Table);
        ADD_FAILURE() << "no error";
    } catch (const EDuplicateKey& error) {
        EXPECT_EQ(error.Message, Q("Address 1 (0x0001) is already listed in row 1 as '0x0001'"));
    }
    EXPECT_EQ(t.Rows.RowCount(), 2);
    EXPECT_EQ(t.Count, 2);
    EXPECT_EQ(t.Cells[1], 99) << "the refused line stores nothing";
}

TEST(CsvImport, HoldingValueAbove16BitsShowsWhatTheCellHolds)
{
    // 70000 does not fit in 16 bits and wraps: 70000 - 65536 = 4464, which is 0x1170. The row must
    // show this stored value, not the number in the file. Cells is indexed by address, so the
    // value is in Cells[16] although it is row 1.
    TableFixture t(false);
    t.ValuesHex = true;
    ImportCsvBytes("address,value\n16,70000\n", &t.Table);
    EXPECT_EQ(t.Value(1), Q("0x1170"));
    EXPECT_EQ(t.Cells[16], 4464);
    EXPECT_EQ(t.Key(1), Q("0x0010"));
}

TEST(CsvImport, FileSizeLimit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Lines of 12 bytes ("NNNNN,12345\n") after a header, padded to the size wanted
    // with a header that long.
    auto make = [&](qint64 size) {
        QByteArray lines;
        int n = 0;
        // Keeping 8 bytes back leaves room for a header and its line feed. For 65534 the loop
        // stops at 5460 lines, or 65520 bytes, and the header takes 13 bytes plus the line feed.
        // Addresses run from 10000 to 15459, so they keep five digits and never repeat.
        while (lines.size() + 12 <= size - 8)
            lines += QByteArray::number(10000 + n++) + ",12345\n";
        QByteArray header(size - lines.size() - 1, 'h');
        const QString path = dir.filePath(QStringLiteral("size_%1.csv").arg(size));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(header + "\n" + lines);
        file.close();
        EXPECT_EQ(QFile(path).size(), size);
        return std::make_pair(path, n);
    };
    // 65534 bytes is the largest size accepted; one byte more is refused below.
    const auto [fits, fitsLines] = make(65534);
    TableFixture ok(false);
    ImportCsvFile(fits, &ok.Table);
    EXPECT_EQ(ok.Count, fitsLines);
    EXPECT_GT(fitsLines, 5000);

    const auto [tooBig, tooBigLines] = make(65535);
    TableFixture refused(false);
    try {
        ImportCsvFile(tooBig, &refused.Table);
        ADD_FAILURE() << "no error";
    } catch (const Exception& error) {
        EXPECT_TRUE(error.Message.contains(QStringLiteral("size_65535.csv"))) << error.what();
        EXPECT_TRUE(error.Message.contains(QStringLiteral("65535"))) << error.what();
    }
    // The size is refused before any line is imported, unlike a bad line, which leaves earlier
    // rows in place.
    EXPECT_EQ(refused.Rows.RowCount(), 0);
}

TEST(CsvImport, FileThatCannotBeOpenedIsReportedWithItsName)
{
    TableFixture t(false);
    try {
        ImportCsvFile(QStringLiteral("/nonexistent/registers.csv"), &t.Table);
        ADD_FAILURE() << "no error";
    } catch (const Exception& error) {
        EXPECT_TRUE(error.Message.contains(QStringLiteral("/nonexistent/registers.csv"))) << error.what();
    }
}

// A cell or a file name with control characters is named on one line, its
// control characters escaped.
TEST(CsvImport, ControlCharactersInMessagesAreEscaped)
{
    struct Line {
        const char* Name;
        QByteArray Bytes;
        const char* Error;
    };
    // A carriage return appears in its short form, \r, while escape, form feed and bell appear as
    // \x and two hex digits.
    const Line cases[] = {
        {"an escape sequence in an address", "address,value\n\x1B[2J1,5\n", "'\\x1B[2J1' is not a valid integer value"},
        {"a CR in an address", "address,value\n1\r,5\n", "'1\\r' is not a valid integer value"},
        {"a form feed and a bell", "address,value\n\f\a,1\n", "'\\x0C\\x07' is not a valid integer value"},
    };
    for (const Line& c : cases) {
        SCOPED_TRACE(c.Name);
        TableFixture t(false);
        try {
            ImportCsvBytes(c.Bytes, &t.Table);
            ADD_FAILURE() << "no error";
        } catch (const Exception& error) {
            EXPECT_EQ(error.Message, Q(c.Error));
        }
    }
    TableFixture t(false);
    QTemporaryDir dir;
    try {
        // The directory exists but the file was never created, so opening fails and the message
        // has to carry the name with its line feed written as \n.
        ImportCsvFile(dir.filePath(QStringLiteral("x\nlistening on .csv")), &t.Table);
        ADD_FAILURE() << "no error";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message,
                  QStringLiteral("Cannot open %1/x\\nlistening on .csv: No such file or directory").arg(dir.path()));
    }
}

TEST(CsvImport, ReadOnlyFileImports)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("read_only.csv"));
    // Works on a copy so that the permission change does not touch the shared fixture. With only
    // owner read permission left, an import that asked for write access would normally fail to
    // open it.
    QFile::copy(Fixture("example_lf.csv"), path);
    QFile::setPermissions(path, QFileDevice::ReadOwner);
    TableFixture t(false);
    ImportCsvFile(path, &t.Table);
    EXPECT_EQ(t.Count, 2);
}

TEST(CsvImport, WithoutATargetNothingIsStored)
{
    // A null table is accepted and the line is still parsed, so a bad address such as "x" throws
    // just as it would with a table.
    ImportCsvBytes("h\n1,5\n", nullptr);
    EXPECT_THROW(ImportCsvBytes("h\nx,5\n", nullptr), EConvertError) << "lines are still converted";
}

}  // namespace
