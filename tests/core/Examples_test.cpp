// The sample register lists in examples/ import as the README says.
#include "registers/CsvImport.h"
#include "support/TableFixture.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(Examples, EachSampleListImportsIntoItsTable)
{
    using Row = std::pair<const char*, const char*>;
    struct Case {
        const char* File;
        bool Bits;
        std::vector<Row> Rows;  // keys as the import writes them, the cells' values in decimal
        std::vector<std::pair<uint16_t, uint16_t>> Cells;
    };
    const Case cases[] = {
        {"coils.csv", true, {{"0x0000", "1"}, {"0x0001", "0"}, {"0x0002", "1"}, {"0x0010", "1"}}, {{0, 1}, {16, 1}}},
        {"discrete_inputs.csv", true, {{"0x0000", "0"}, {"0x0001", "1"}, {"0x0008", "1"}}, {{1, 1}, {8, 1}}},
        {"holding_registers.csv", false,
         {{"0x0000", "100"}, {"0x0001", "255"}, {"0x0002", "65535"}, {"0x000A", "1234"}, {"0x0020", "65535"}},
         {{0, 100}, {1, 255}, {10, 1234}, {32, 65535}}},
        {"input_registers.csv", false, {{"0x0000", "250"}, {"0x0001", "8000"}, {"0x0002", "42"}}, {{1, 8000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        TableFixture t(c.Bits);
        ASSERT_NO_THROW(ImportCsvFile(QStringLiteral(EXAMPLES_DIR "/") + QString::fromLatin1(c.File), &t.Table));
        ASSERT_EQ(t.Rows.RowCount(), int(c.Rows.size()));
        EXPECT_EQ(t.Count, int(c.Rows.size()));
        for (size_t i = 0; i < c.Rows.size(); ++i) {
            EXPECT_EQ(t.Key(int(i) + 1), Q(c.Rows[i].first));
            EXPECT_EQ(t.Value(int(i) + 1), Q(c.Rows[i].second));
        }
        for (const auto& [address, value] : c.Cells)
            EXPECT_EQ(t.Cells[address], value) << address;
    }
}

}  // namespace
