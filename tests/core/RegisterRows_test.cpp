/*
 * Checks the table that ties a list of key and value rows to register or coil cells addressed from
 * 0 to 65535. A test builds a TableFixture, puts rows in as typed or as imported, then drives the
 * table by storing text, showing a value or switching a number form, and reads the outcome back
 * from the cells, the row texts and the import count. Imported rows pass the address check while
 * typed ones do not, yet both kinds take part in lookups and in the display of values. Where a
 * test loops over cases the fixture is built anew for each, so no rows or cells carry over.
 */
#include "framework/Exception.h"
#include "framework/KeyValueRows.h"
#include "registers/RegisterRows.h"
#include "support/TableFixture.h"

#include "framework/NumericText.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(RegisterRows, NothingIsListedAtStartNorByTypedRows)
{
    TableFixture coils(true);
    for (int address : {0, 1, 65535})
        EXPECT_FALSE(coils.Table.IsListed(uint16_t(address)));
    coils.Typed("1", "0");
    EXPECT_FALSE(coils.Table.IsListed(1)) << "a typed row never counts for the address check";
    EXPECT_EQ(coils.Table.RowOf(1), 1) << "but it lists the address";
}

TEST(RegisterRows, StoreFromTextShowsTheCellInTheRowImportedOrTyped)
{
    struct Case {
        const char* name;
        bool bits;
        bool valuesHex;
        const char* address;
        const char* value;
        uint16_t cell;         // cell at the address afterwards
        const char* rowValue;  // the row listing the address afterwards
    };
    // A bit table turns nonzero numbers into 1, so 7 and -2 both store 1. A register keeps the low
    // 16 bits: 70000 - 65536 = 4464, which is 0x1170, and -1 becomes 65535. The address is given
    // as 5, $5, x5 or 0x0005, and all four have to reach cell 5.
    const Case cases[] = {
        {"coil 7 becomes 1 and the row shows 1", true, false, "0x0005", "7", 1, "1"},
        {"coil 0 shows 0", true, false, "5", "0", 0, "0"},
        {"coil 1 shows 1", true, false, "5", "1", 1, "1"},
        {"discrete -2 becomes 1", true, false, "$5", "-2", 1, "1"},
        {"coils stay decimal with the value box on", true, true, "5", "1", 1, "1"},
        {"holding 70000 keeps its low 16 bits", false, false, "5", "70000", 4464, "4464"},
        {"holding 70000 shown as hex", false, true, "5", "70000", 4464, "0x1170"},
        {"holding -1 is 65535", false, false, "x5", "-1", 65535, "65535"},
        {"holding -1 shown as hex", false, true, "5", "-1", 65535, "0xFFFF"},
        {"holding hex value text shown in decimal", false, false, "5", "0x20", 32, "32"},
    };
    for (const bool imported : {true, false}) {
        for (const Case& c : cases) {
            TableFixture t(c.bits);
            // The form has to be set before the store, because SetFromText writes the row's text
            // in the form in force at that moment.
            t.ValuesHex = c.valuesHex;
            // The row's key is 0x0005 whatever notation the store uses, so a match by text instead
            // of by number would miss it. The first value 00 equals none of the expected texts, so
            // a row left as it was is noticed.
            imported ? t.Imported("0x0005", "00") : t.Typed("0x0005", "00");
            t.Table.SetFromText(Q(c.address), Q(c.value));
            EXPECT_EQ(t.Cells[5], c.cell) << c.name;
            EXPECT_EQ(t.Value(1), Q(c.rowValue)) << c.name << (imported ? " (imported row)" : " (typed row)");
        }
    }
}

TEST(RegisterRows, FailedStoreChangesNothing)
{
    struct Case {
        const char* address;
        const char* value;
        const char* message;
    };
    // An unreadable address, an unreadable value and an address outside the range are all refused,
    // and the message names the text or number at fault.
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
        // Cell and row both start at 9, so a store that got halfway, into one but not the other,
        // would show in the checks below.
        t.Cells[5] = 9;
        try {
            t.Table.SetFromText(Q(c.address), Q(c.value));
            ADD_FAILURE() << "no error for " << c.address << " / " << c.value;
        } catch (const Exception& error) {
            EXPECT_EQ(error.Message, Q(c.message));
        }
        EXPECT_EQ(t.Cells[5], 9);
        EXPECT_EQ(t.Value(1), Q("9"));
        // 70000 & 0xFFFF is 4464, the cell that would be hit if the address were cut to 16 bits
        // instead of refused.
        EXPECT_EQ(t.Cells[70000 & 0xFFFF], 0) << "nothing is written outside the address named";
    }
}

// Twenty imported rows with a row typed above them and another below, as an
// operator adds their own rows to an imported map.
TEST(RegisterRows, ImportedRowsCountWhereverTheyStandAndEveryRowShowsWrites)
{
    TableFixture t(false);
    for (int address = 0; address < 20; ++address)
        t.Table.AppendImported(HexText(uint16_t(address)), QString::number(1000 + address));
    // Inserting at position 1 moves the imported rows from 1..20 to 2..21, so from here address n
    // stands in row n + 2. The row typed at the end becomes row 22.
    t.Rows.InsertEmptyRow(1);
    t.Rows.SetCell(TKeyValueRows::KeyColumn, 1, Q("100"));
    t.Table.SetFromText(Q("100"), Q("7"));
    t.Typed("101", "8");
    for (int address = 0; address < 20; ++address)
        EXPECT_TRUE(t.Table.IsListed(uint16_t(address))) << address;
    EXPECT_FALSE(t.Table.IsListed(100));
    EXPECT_FALSE(t.Table.IsListed(101));

    // A master writes every listed address: every row shows its value.
    for (uint16_t address : {uint16_t(100), uint16_t(101)})
        t.Table.ShowValue(address, uint16_t(2000 + address));
    for (int address = 0; address < 20; ++address)
        t.Table.ShowValue(uint16_t(address), uint16_t(2000 + address));
    EXPECT_EQ(t.Value(1), Q("2100")) << "the typed row at the top";
    EXPECT_EQ(t.Value(20), Q("2018"));
    EXPECT_EQ(t.Value(21), Q("2019")) << "the last imported row, pushed down by the typed one";
    EXPECT_EQ(t.Value(22), Q("2101")) << "the typed row at the end";

    // Deleting rows moves the others without changing what they are.
    t.Rows.RemoveRow(1);
    t.Rows.RemoveRow(5);  // 0x0004
    EXPECT_FALSE(t.Table.IsListed(4));
    EXPECT_TRUE(t.Table.IsListed(19));
    EXPECT_FALSE(t.Table.IsListed(101));
    EXPECT_EQ(t.Count, 20) << "deleting rows lowers no count";
}

TEST(RegisterRows, AnAddressIsListedOnceWhateverItsNotation)
{
    struct Case {
        const char* listed;
        const char* added;
        const char* message;  // "" when the row is taken
    };
    // The row named is 2 because the loop types 9 first, as row 1. The message quotes the listed
    // key as it was entered and gives the address in decimal and hex. Keys that name no address,
    // such as abc, fall to the list's own duplicate check, which ignores case. 70000 and 4464 may
    // stand together, since 70000 is not reduced to 16 bits, and so may -1 and 65535.
    const Case cases[] = {
        {"5", "0x0005", "Address 5 (0x0005) is already listed in row 2 as '5'"},
        {"0x0005", "$5", "Address 5 (0x0005) is already listed in row 2 as '0x0005'"},
        {"x5", "05", "Address 5 (0x0005) is already listed in row 2 as 'x5'"},
        {"65535", "0XFFFF", "Address 65535 (0xFFFF) is already listed in row 2 as '65535'"},
        {"abc", "ABC", "Duplicate key 'ABC'"},
        {"5", "6", ""},
        {"70000", "4464", ""},  // a key past the tables lists no address
        {"-1", "65535", ""},
    };
    using Add = std::function<void(TableFixture&, const QString&)>;
    const std::pair<const char*, Add> ways[] = {
        {"typed key",
         [](TableFixture& t, const QString& key) {
             // Typing takes two steps, an empty row and then its key, so the refusal comes when
             // the row already exists. That is why the row count is not compared for this way.
             t.Rows.InsertEmptyRow(t.Rows.RowCount() + 1);
             t.Rows.SetCell(TKeyValueRows::KeyColumn, t.Rows.RowCount(), key);
         }},
        {"appended row", [](TableFixture& t, const QString& key) { t.Rows.AppendRow(key, Q("1")); }},
        {"imported row", [](TableFixture& t, const QString& key) { t.Table.AppendImported(key, Q("1")); }},
    };
    for (const auto& [way, add] : ways) {
        for (const Case& c : cases) {
            TableFixture t(false);
            t.Typed("9", "0");
            t.Typed(c.listed, "0");
            const int rowsBefore = t.Rows.RowCount();
            QString message;
            try {
                add(t, Q(c.added));
            } catch (const Exception& error) {
                message = error.Message;
            }
            const QString where = QStringLiteral("%1 %2 after %3").arg(way, c.added, c.listed);
            // The message stays a null string when nothing was raised, and Qt compares null and
            // empty strings as equal, so the cases with an empty message check that the row was
            // taken.
            EXPECT_EQ(message, Q(c.message)) << qPrintable(where);
            if (*c.message) {
                EXPECT_EQ(t.Count, 0) << qPrintable(where);
                EXPECT_EQ(t.Cells[5], 0) << qPrintable(where);
                if (std::string(way) != "typed key") {
                    EXPECT_EQ(t.Rows.RowCount(), rowsBefore) << qPrintable(where);
                }
            }
        }
    }
}

TEST(RegisterRows, KeysThatNameNoAddressListNothingAndFailNoLookup)
{
    // The valid keys 10 and 11 stand before and after three keys without an address, so a lookup
    // that gave up at the first unreadable key would miss 11.
    TableFixture t(false);
    t.Imported("10", "0");
    t.Imported("x", "0");
    t.Imported("70000", "0");
    t.Imported("", "0");
    t.Imported("11", "0");
    EXPECT_TRUE(t.Table.IsListed(10));
    EXPECT_TRUE(t.Table.IsListed(11));
    EXPECT_FALSE(t.Table.IsListed(70000 & 0xFFFF));
    t.Table.ShowValue(4464, 3);
    EXPECT_EQ(t.Value(3), Q("0")) << "70000 is no address, not 4464";
    t.Table.SwitchKeyForm(true);
    const char* keys[] = {"0x000A", "x", "70000", "", "0x000B"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(t.Key(i + 1), Q(keys[i])) << "only keys naming an address are rewritten";
}

TEST(RegisterRows, LookupsFollowEveryChangeOfTheKeys)
{
    TableFixture t(false);
    t.Imported("10", "0");
    EXPECT_TRUE(t.Table.IsListed(10));
    t.Rows.SetCell(TKeyValueRows::KeyColumn, 1, Q("11"));
    EXPECT_FALSE(t.Table.IsListed(10));
    EXPECT_TRUE(t.Table.IsListed(11)) << "an imported row stays imported when its key changes";
    t.Imported("12", "0");
    EXPECT_TRUE(t.Table.IsListed(12));
    t.Rows.InsertEmptyRow(1);
    t.Rows.SetCell(TKeyValueRows::KeyColumn, 1, Q("20"));
    EXPECT_FALSE(t.Table.IsListed(20)) << "typed";
    EXPECT_EQ(t.Table.RowOf(20), 1);
    // The rows are now 20, 11 and 12, so the insertion at the top has moved 12 from row 2 to row
    // 3.
    EXPECT_EQ(t.Table.RowOf(12), 3);
    EXPECT_TRUE(t.Table.IsListed(12));
    t.Rows.RemoveRow(1);
    EXPECT_EQ(t.Table.RowOf(12), 2);
    EXPECT_EQ(t.Table.RowOf(20), 0);
    t.Rows.SetCell(TKeyValueRows::KeyColumn, 2, Q("bad"));
    EXPECT_FALSE(t.Table.IsListed(12));
    t.Rows.Clear();
    EXPECT_FALSE(t.Table.IsListed(11));
}

TEST(RegisterRows, SwitchingTheAddressAndValueFormsRewritesEveryRow)
{
    struct Case {
        const char* name;
        bool keys;
        bool hex;
        std::vector<const char*> before;  // keys, or values stored from these texts
        std::vector<const char*> after;
    };
    const Case cases[] = {
        {"hex keys to decimal", true, false, {"0x000A", "0x0100"}, {"10", "256"}},
        {"decimal keys to hex", true, true, {"10", "256"}, {"0x000A", "0x0100"}},
        {"values to hex", false, true, {"300", "65535"}, {"0x012C", "0xFFFF"}},
        {"hex values to decimal", false, false, {"0x012C", "0xFFFF"}, {"300", "65535"}},
        {"negative value to hex", false, true, {"-1"}, {"0xFFFF"}},
    };
    for (const bool imported : {true, false}) {
        for (const Case& c : cases) {
            TableFixture t(false);
            int n = 0;
            for (const char* text : c.before) {
                const QString other = QString::number(1000 + n++);
                const QString key = c.keys ? Q(text) : other;
                const QString value = c.keys ? other : Q(text);
                if (imported) {
                    t.Table.AppendImported(key, value);
                } else {
                    // A typed row gets its value through a store, which an import does by itself,
                    // so that the cell holds the number too: -1 is stored as 65535 and can then be
                    // shown as 0xFFFF.
                    t.Rows.AppendRow(key, QString());
                    t.Table.SetFromText(key, value);
                }
            }
            t.ValuesHex = c.hex;
            c.keys ? t.Table.SwitchKeyForm(c.hex) : t.Table.SwitchValueForm(c.hex);
            for (size_t i = 0; i < c.after.size(); ++i)
                EXPECT_EQ(c.keys ? t.Key(int(i) + 1) : t.Value(int(i) + 1), Q(c.after[i]))
                    << c.name << (imported ? " (imported)" : " (typed)");
        }
    }
}

TEST(RegisterRows, ImportedRowIsAppendedStoredThenCounted)
{
    TableFixture t(false);
    t.Table.AppendImported(Q("0x0010"), Q("70000"));
    EXPECT_EQ(t.Count, 1);
    EXPECT_EQ(t.Cells[16], 4464);
    EXPECT_EQ(t.Value(1), Q("4464"));
    EXPECT_TRUE(t.Rows.Imported(1));
    // 16 and 0x0010 are the same address. The duplicate has to be found before anything is stored
    // or counted, which the unchanged 4464 and the count of 1 below show.
    EXPECT_THROW(t.Table.AppendImported(Q("16"), Q("3")), EDuplicateKey);
    EXPECT_EQ(t.Count, 1);
    EXPECT_EQ(t.Cells[16], 4464);
    EXPECT_EQ(t.Rows.RowCount(), 1);
}

// The operator's row is held while they edit it: what a master writes there
// meanwhile shows when the edit ends without a store, and an operator's store
// goes through.
TEST(RegisterRows, AMasterWriteWaitsForTheRowTheOperatorEdits)
{
    TableFixture t(false);
    t.Table.AppendImported(Q("5"), Q("555"));
    t.Rows.Hold(1);
    t.Table.ShowValue(5, 777);
    EXPECT_EQ(t.Value(1), Q("555"));
    t.Rows.Hold(0);
    EXPECT_EQ(t.Value(1), Q("777")) << "the edit ended without a store";

    t.Rows.Hold(1);
    t.Table.ShowValue(5, 3333);
    t.Rows.SetCell(TKeyValueRows::ValueColumn, 1, Q("999"));  // the operator's commit
    // This store replaces the waiting 3333. Without that, releasing the row would bring the
    // master's older value back over the 999 just stored.
    t.Table.SetFromText(Q("5"), Q("999"));                    // and its validate
    t.Rows.Hold(0);
    EXPECT_EQ(t.Value(1), Q("999"));
    EXPECT_EQ(t.Cells[5], 999);
}

}  // namespace
