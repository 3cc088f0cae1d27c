#include "framework/Exception.h"
#include "framework/KeyValueRows.h"
#include "registers/RegisterRows.h"
#include "support/TableFixture.h"

#include <gtest/gtest.h>


namespace {

TEST(RegisterRows, NothingIsListedAtStartOrWithoutCountedRows)
{
    TableFixture coils(true);
    for (int address : {0, 1, 65535})
        EXPECT_FALSE(coils.Table.IsListed(uint16_t(address)));
    coils.Typed("1", "0");
    EXPECT_FALSE(coils.Table.IsListed(1)) << "a typed row is never counted";
}

TEST(RegisterRows, StoreFromTextForEachKindOfTable)
{
    struct Case {
        const char* name;
        bool bits;
        bool valuesHex;
        const char* address;
        const char* value;
        uint16_t cell;          // cell at the address afterwards
        const char* rowValue;   // the counted row listing the address afterwards
    };
    const Case cases[] = {
        {"coil 7 becomes 1 and the row shows 1", true, false, "0x0005", "7", 1, "1"},
        {"coil 0 stores 0 and leaves the row text", true, false, "5", "0", 0, "00"},
        {"coil 1 leaves the row text", true, false, "5", "1", 1, "00"},
        {"discrete -2 becomes 1", true, false, "$5", "-2", 1, "1"},
        {"holding 70000 keeps its low 16 bits", false, false, "5", "70000", 4464, "4464"},
        {"holding 70000 shown as hex", false, true, "5", "70000", 4464, "0x1170"},
        {"holding -1 is 65535", false, false, "x5", "-1", 65535, "65535"},
        {"holding -1 shown as hex", false, true, "5", "-1", 65535, "0xFFFF"},
        {"holding hex value text shown in decimal", false, false, "5", "0x20", 32, "32"},
    };
    for (const Case& c : cases) {
        TableFixture t(c.bits);
        t.ValuesHex = c.valuesHex;
        t.Imported("0x0005", "00");
        t.Table.SetFromText(Q(c.address), Q(c.value));
        EXPECT_EQ(t.Cells[5], c.cell) << c.name;
        EXPECT_EQ(t.Value(1), Q(c.rowValue)) << c.name;
    }
}

TEST(RegisterRows, FailedStoreChangesNothing)
{
    struct Case {
        const char* address;
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"abc", "5", "'abc' is not a valid integer value"},
        {"5", "", "'' is not a valid integer value"},
        {"", "", "'' is not a valid integer value"},
        {"70000", "1", "Register address 70000 is outside 0 to 65535"},
        {"-1", "1", "Register address -1 is outside 0 to 65535"},
    };
    for (const Case& c : cases) {
        TableFixture t(false);
        t.Imported("5", "9");
        t.Cells[5] = 9;
        try {
            t.Table.SetFromText(Q(c.address), Q(c.value));
            ADD_FAILURE() << "no error for " << c.address << " / " << c.value;
        } catch (const Exception& error) {
            EXPECT_EQ(error.Message, Q(c.message));
        }
        EXPECT_EQ(t.Cells[5], 9);
        EXPECT_EQ(t.Value(1), Q("9"));
        EXPECT_EQ(t.Cells[70000 & 0xFFFF], 0) << "nothing is written outside the address named";
    }
}

TEST(RegisterRows, OnlyCountedRowsAreScannedAndTheFirstMatchWins)
{
    TableFixture coils(true);
    coils.Imported("0x0001", "0");
    coils.Imported("0x0002", "0");
    coils.Typed("3", "0");
    EXPECT_FALSE(coils.Table.IsListed(3));
    EXPECT_TRUE(coils.Table.IsListed(2));
    coils.Table.ShowValue(3, 1);
    EXPECT_EQ(coils.Value(3), Q("0")) << "an uncounted row is never rewritten";

    TableFixture holding(false);
    holding.Imported("5", "0");
    holding.Imported("0x0005", "0");
    holding.Table.ShowValue(5, 77);
    EXPECT_EQ(holding.Value(1), Q("77"));
    EXPECT_EQ(holding.Value(2), Q("0")) << "later rows with the same address are left alone";
}

TEST(RegisterRows, ShowComparesLow16BitsWhileIsListedComparesTheWholeNumber)
{
    TableFixture t(false);
    t.Imported("65541", "0");  // 0x10005
    EXPECT_FALSE(t.Table.IsListed(5));
    t.Table.ShowValue(5, 3);
    EXPECT_EQ(t.Value(1), Q("3"));
}

TEST(RegisterRows, BadCountedKeyFailsTheScanOnlyWhenReachedBeforeTheMatch)
{
    TableFixture t(false);
    t.Imported("10", "0");
    t.Imported("x", "0");
    t.Imported("11", "0");
    EXPECT_TRUE(t.Table.IsListed(10)) << "the bad row lies after the match";
    try {
        t.Table.IsListed(11);
        ADD_FAILURE() << "no error";
    } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message, Q("'x' is not a valid integer value"));
    }
    EXPECT_THROW(t.Table.IsListed(12), EConvertError) << "no match: the scan reaches the bad row";
    EXPECT_THROW(t.Table.ShowValue(11, 1), EConvertError);
    EXPECT_THROW(t.Table.SetFromText(Q("11"), Q("1")), EConvertError);
    EXPECT_EQ(t.Cells[11], 0) << "a failing write-back happens before the store";
}

TEST(RegisterRows, CountLargerThanTheListStopsAtTheLastRow)
{
    TableFixture t(false);
    t.Imported("1", "0");
    t.Imported("2", "0");
    t.Rows.RemoveRow(2);
    EXPECT_EQ(t.Count, 2);
    EXPECT_FALSE(t.Table.IsListed(2));
    EXPECT_TRUE(t.Table.IsListed(1));
    t.Table.ShowValue(2, 5);
    t.Table.SwitchKeyForm(true);
    EXPECT_EQ(t.Key(1), Q("0x0001"));
    t.Rows.RemoveRow(1);
    EXPECT_FALSE(t.Table.IsListed(1));
}

TEST(RegisterRows, LookupsFollowEveryChangeOfTheKeys)
{
    TableFixture t(false);
    t.Imported("10", "0");
    EXPECT_TRUE(t.Table.IsListed(10));
    t.Rows.SetCell(TKeyValueRows::KeyColumn, 1, Q("11"));
    EXPECT_FALSE(t.Table.IsListed(10));
    EXPECT_TRUE(t.Table.IsListed(11));
    t.Imported("12", "0");
    EXPECT_TRUE(t.Table.IsListed(12));
    t.Rows.InsertEmptyRow(1);
    t.Rows.SetCell(TKeyValueRows::KeyColumn, 1, Q("20"));
    EXPECT_TRUE(t.Table.IsListed(20));
    EXPECT_FALSE(t.Table.IsListed(12)) << "the insert pushed row 12 past the count";
    t.Rows.RemoveRow(1);
    EXPECT_TRUE(t.Table.IsListed(12));
    t.Rows.SetCell(TKeyValueRows::KeyColumn, 2, Q("bad"));
    EXPECT_THROW(t.Table.IsListed(13), EConvertError);
}

TEST(RegisterRows, SwitchingTheAddressAndValueForms)
{
    struct Case {
        const char* name;
        bool keys;
        bool hex;
        std::vector<const char*> before;
        std::vector<const char*> after;
    };
    const Case cases[] = {
        {"hex keys to decimal", true, false, {"0x000A", "0x0100"}, {"10", "256"}},
        {"decimal keys to hex", true, true, {"10", "256"}, {"0x000A", "0x0100"}},
        {"values to hex", false, true, {"300", "65535"}, {"0x012C", "0xFFFF"}},
        {"hex values to decimal", false, false, {"0x012C", "0xFFFF"}, {"300", "65535"}},
        {"negative value to hex", false, true, {"-1"}, {"0xFFFF"}},
        {"key above 16 bits keeps its low bits", true, true, {"65546"}, {"0x000A"}},
    };
    for (const Case& c : cases) {
        TableFixture t(false);
        int n = 0;
        for (const char* text : c.before) {
            const QString other = QString::number(1000 + n++);
            if (c.keys)
                t.Imported(text, other.toUtf8().constData());
            else
                t.Imported(other.toUtf8().constData(), text);
        }
        c.keys ? t.Table.SwitchKeyForm(c.hex) : t.Table.SwitchValueForm(c.hex);
        for (size_t i = 0; i < c.after.size(); ++i)
            EXPECT_EQ(c.keys ? t.Key(int(i) + 1) : t.Value(int(i) + 1), Q(c.after[i])) << c.name;
    }
}

TEST(RegisterRows, SwitchLeavesUncountedRowsAndStopsAtABadOrDuplicateKey)
{
    TableFixture typedOnly(false);
    typedOnly.Typed("10", "5");
    typedOnly.Table.SwitchKeyForm(true);
    EXPECT_EQ(typedOnly.Key(1), Q("10"));

    TableFixture bad(false);
    bad.Imported("10", "0");
    bad.Imported("oops", "0");
    bad.Imported("12", "0");
    EXPECT_THROW(bad.Table.SwitchKeyForm(true), EConvertError);
    EXPECT_EQ(bad.Key(1), Q("0x000A"));
    EXPECT_EQ(bad.Key(3), Q("12")) << "rows after the bad one are not rewritten";

    TableFixture twins(false);
    twins.Imported("5", "0");
    twins.Imported("0x0005", "0");
    try {
        twins.Table.SwitchKeyForm(true);
        ADD_FAILURE() << "no error";
    } catch (const EDuplicateKey& error) {
        EXPECT_EQ(error.Message, DuplicateKeyMessage(Q("0x0005")));
    }
    EXPECT_EQ(twins.Key(1), Q("5"));
    EXPECT_EQ(twins.Key(2), Q("0x0005"));
}

TEST(RegisterRows, ImportedRowIsAppendedStoredThenCounted)
{
    TableFixture t(false);
    t.Table.AppendImported(Q("0x0010"), Q("70000"));
    EXPECT_EQ(t.Count, 1);
    EXPECT_EQ(t.Cells[16], 4464);
    EXPECT_EQ(t.Value(1), Q("70000")) << "the store ran before the row was counted";
    t.Table.AppendImported(Q("0x0011"), Q("1"));
    t.Table.AppendImported(Q("0x0012"), Q("2"));
    // An older counted row with the same address is rewritten instead of the new one.
    TableFixture again(false);
    again.Table.AppendImported(Q("0x0010"), Q("1"));
    again.Table.AppendImported(Q("16"), Q("70000"));
    EXPECT_EQ(again.Value(1), Q("4464"));
    EXPECT_EQ(again.Value(2), Q("70000"));
    EXPECT_THROW(again.Table.AppendImported(Q("0X0010"), Q("3")), EDuplicateKey);
    EXPECT_EQ(again.Count, 2);
    EXPECT_EQ(again.Cells[16], 4464);
}

}  // namespace
