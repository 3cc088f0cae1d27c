// Register rows with a form (a value over several registers): what they
// cover, store and show. The register patterns are worked out by hand:
// 230.5 as an IEEE 754 single is 0x43668000; 123456 is 0x0001E240 and
// -123456 as 32 bits 0xFFFE1DC0; "SN-1" is the bytes 53 4E 2D 31.

#include "framework/Exception.h"
#include "framework/KeyValueRows.h"
#include "registers/RegisterRows.h"
#include "registers/TypedValue.h"
#include "support/TableFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Turns a label into the format the rows take. A label that cannot be read fails the test here but
// still yields a default ValueFormat, so the caller runs on instead of reading an empty optional.
ValueFormat Form(const char* label)
{
    const std::optional<ValueFormat> format = FormatFromLabel(Q(label));
    EXPECT_TRUE(format.has_value()) << label;
    return format.value_or(ValueFormat{});
}

// Copies count registers starting at address, so CellsAt(t, 10, 2) holds cells 10 and 11. Nothing
// checks the bounds: address + count must stay inside the cell array.
std::vector<uint16_t> CellsAt(const TableFixture& t, int address, int count)
{
    return std::vector<uint16_t>(t.Cells.get() + address, t.Cells.get() + address + count);
}

TEST(TypedRows, ARowWithAFormListsEveryAddressItCovers)
{
    struct Case {
        const char* form;
        int start;
        int registers;
    };
    // The last case ends exactly on the highest address: an f32 at 65534 covers 65534 and 65535.
    const Case cases[] = {
        {"f32", 10, 2}, {"u64 DCBA", 10, 4}, {"text 5 space", 10, 5}, {"i16", 10, 1}, {"f32 CDAB", 65534, 2}};
    for (const Case& c : cases) {
        TableFixture t(false);
        t.Table.AppendImported(QString::number(c.start), Q("0"), Form(c.form));
        EXPECT_EQ(t.Rows.Tag(1), FormatLabel(Form(c.form))) << c.form;
        EXPECT_FALSE(t.Table.IsListed(uint16_t(c.start - 1))) << c.form;
        for (int address = c.start; address < c.start + c.registers; ++address) {
            EXPECT_TRUE(t.Table.IsListed(uint16_t(address))) << c.form << " at " << address;
            EXPECT_EQ(t.Table.RowOf(uint16_t(address)), 1) << c.form << " at " << address;
        }
        // For the row at 65534 the next address would be 65536, which uint16_t cuts to 0, and the
        // check would ask about the wrong cell. Since 65536 <= 0xFFFF is false, that case skips
        // it.
        if (c.start + c.registers <= 0xFFFF) {
            EXPECT_FALSE(t.Table.IsListed(uint16_t(c.start + c.registers))) << c.form;
            // Rows count from 1, so RowOf answers 0 for an address that no row covers.
            EXPECT_EQ(t.Table.RowOf(uint16_t(c.start + c.registers)), 0) << c.form;
        }
    }
}

TEST(TypedRows, ARowThatWouldMeetAnotherIsRefusedNamingItAndNothingChanges)
{
    // Rows at start: 10 as f32 (10-11) and 20 plain.
    struct Case {
        const char* name;
        // Only the last call in act is meant to be refused. Where a case first adds a third row,
        // that step has to succeed, or the message would name another conflict.
        std::function<void(TableFixture&)> act;
        const char* message;
    };
    const Case cases[] = {
        {"a plain row appended inside the float", [](TableFixture& t) { t.Table.AppendImported(Q("11"), Q("1")); },
         "Address 11 (0x000B) is already listed in row 1 as '10'"},
        {"a float appended over the plain row",
         [](TableFixture& t) { t.Table.AppendImported(Q("19"), Q("1.5"), Form("f32")); },
         "Address 20 (0x0014) is already listed in row 2 as '20'"},
        {"a text appended over the float",
         [](TableFixture& t) { t.Table.AppendImported(Q("8"), Q("ab"), Form("text 3")); },
         "Address 10 (0x000A) is already listed in row 1 as '10'"},
        {"a float whose registers run past 65535",
         [](TableFixture& t) { t.Table.AppendImported(Q("65535"), Q("1"), Form("f32")); },
         "A f32 at address 65535 covers 2 registers and runs past 65535"},
        {"the plain row given a form that reaches the next",
         [](TableFixture& t) {
             // A u32 at 20 needs 20 and 21, so a row at 21 is enough to block it.
             t.Table.AppendImported(Q("21"), Q("0"));
             t.Table.SetFormat(2, Form("u32"));
         },
         "Address 21 (0x0015) is already listed in row 3 as '21'"},
        {"the float widened over the plain row",
         [](TableFixture& t) {
             // An f64 at 10 would cover 10 to 13. The new row sits on the last of these, so the
             // check has to reach the far end of the value and not just the register after the old
             // f32.
             t.Table.AppendImported(Q("13"), Q("0"));
             t.Table.SetFormat(1, Form("f64"));
         },
         "Address 13 (0x000D) is already listed in row 3 as '13'"},
        {"a form running past 65535",
         [](TableFixture& t) {
             // Four registers from 65533 would end at 65536, one past the last address.
             t.Table.AppendImported(Q("65533"), Q("0"));
             t.Table.SetFormat(3, Form("u64"));
         },
         "A u64 at address 65533 covers 4 registers and runs past 65535"},
        {"the plain row's key typed inside the float",
         [](TableFixture& t) { t.Rows.SetCell(TKeyValueRows::KeyColumn, 2, Q("0x000B")); },
         "Address 11 (0x000B) is already listed in row 1 as '10'"},
        {"the float's key moved onto the plain row's neighbour",
         [](TableFixture& t) { t.Rows.SetCell(TKeyValueRows::KeyColumn, 1, Q("19")); },
         "Address 20 (0x0014) is already listed in row 2 as '20'"},
        {"a typed row's key inside the float",
         [](TableFixture& t) {
             // Rows 1 and 2 exist, so this adds an empty row at the end, and only the key typed
             // next gives it an address. $B is hex for 11, the second register of the float.
             t.Rows.InsertEmptyRow(3);
             t.Rows.SetCell(TKeyValueRows::KeyColumn, 3, Q("$B"));
         },
         "Address 11 (0x000B) is already listed in row 1 as '10'"},
    };
    for (const Case& c : cases) {
        TableFixture t(false);
        t.Table.AppendImported(Q("10"), Q("230.5"), Form("f32"));
        t.Table.AppendImported(Q("20"), Q("7"));
        QString message;
        // The copy is taken after the two starting rows and before act. Cases that add a row of
        // their own give it the value 0, which leaves its zeroed cell as it was; another value at
        // 13 or 21 would break the comparison below.
        const std::vector<uint16_t> cells = CellsAt(t, 0, 32);
        try {
            c.act(t);
        } catch (const Exception& refused) {
            message = refused.Message;
        }
        // If act throws nothing, message stays empty and this comparison fails, so an accepted
        // change is caught without a separate check.
        EXPECT_EQ(message, Q(c.message)) << c.name;
        EXPECT_EQ(CellsAt(t, 0, 32), cells) << c.name;
        EXPECT_EQ(t.Rows.Tag(1), Q("f32")) << c.name;
        EXPECT_EQ(t.Key(1), Q("10")) << c.name;
        EXPECT_EQ(t.Key(2), Q("20")) << c.name;
        // A refused SetFormat must not leave its form behind on the plain row.
        EXPECT_EQ(t.Rows.Tag(2), QString()) << c.name;
        // Both lookups must still give the old owners, so a refusal may not come after part of the
        // addresses has been moved.
        EXPECT_EQ(t.Table.RowOf(11), 1) << c.name;
        EXPECT_EQ(t.Table.RowOf(20), 2) << c.name;
    }
}

TEST(TypedRows, StoringWritesEveryRegisterOrNothing)
{
    struct Case {
        const char* form;
        const char* value;
        std::vector<uint16_t> registers;  // from address 10 afterwards (the row held 0, a text "0")
        const char* shown;                // the row's value afterwards, or the refusal
    };
    // A list may run one register past the row to show that the neighbour stays 0, as for i16 and
    // the last case. That case keeps 0x3000 because the row still holds the text "0", byte 30
    // followed by NULs, after the five bytes of "SN-12" are refused.
    const Case cases[] = {
        {"f32", "230.5", {0x4366, 0x8000}, "230.5"},
        {"f32 CDAB", "230.5", {0x8000, 0x4366}, "230.5"},
        {"f32 BADC", "230.5", {0x6643, 0x0080}, "230.5"},
        {"f32 DCBA", "230.5", {0x0080, 0x6643}, "230.5"},
        {"u32", "123456", {0x0001, 0xE240}, "123456"},
        {"i32 CDAB", "-123456", {0x1DC0, 0xFFFE}, "-123456"},
        {"i16", "-2", {0xFFFE, 0}, "-2"},
        {"text 2", "SN-1", {0x534E, 0x2D31}, "SN-1"},
        {"text 3 space", "SN", {0x534E, 0x2020, 0x2020}, "SN"},
        {"i16", "70000", {0, 0}, "'70000' is not a i16 value: -32768 to 32767"},
        {"f32", "SN-1", {0, 0}, "'SN-1' is not a f32 value: a 32-bit float up to 3.4028235e+38, nan, inf or -inf"},
        {"text 2", "SN-12", {0x3000, 0, 0}, "'SN-12' is not a text value: at most 4 bytes of text"},
    };
    for (const Case& c : cases) {
        TableFixture t(false);
        t.Table.AppendImported(Q("10"), Q("0"), Form(c.form));
        QString shown;
        try {
            // The row was added with the key 10 and is addressed here as 0x000A, so it has to be
            // found by its address and not by the text of its key.
            t.Table.SetFromText(Q("0x000A"), Q(c.value));
            shown = t.Value(1);
        } catch (const ETypedValue& refused) {
            shown = refused.Message;
            EXPECT_EQ(t.Value(1), Q("0")) << c.form << " " << c.value << ": the row shows what it held";
        }
        EXPECT_EQ(shown, Q(c.shown)) << c.form << " " << c.value;
        EXPECT_EQ(CellsAt(t, 10, int(c.registers.size())), c.registers) << c.form << " " << c.value;
        EXPECT_EQ(t.Cells[9], 0) << c.form;
    }
}

TEST(TypedRows, AnImportRefusesAValueOutsideItsFormBeforeAddingTheRow)
{
    TableFixture t(false);
    // 1e40 is a valid number but lies above the largest 32-bit float, about 3.4e38. The conversion
    // has to fail before the row is added, or a row without a valid value would stay in the list.
    EXPECT_THROW(t.Table.AppendImported(Q("10"), Q("1e40"), Form("f32")), ETypedValue);
    EXPECT_EQ(t.Rows.RowCount(), 0);
    EXPECT_EQ(t.Count, 0);
    TableFixture coils(true);
    // The value 1 would fit a u32, so it is the form itself that a table of coils refuses.
    EXPECT_THROW(coils.Table.AppendImported(Q("10"), Q("1"), Form("u32")), Exception);
    EXPECT_EQ(coils.Rows.RowCount(), 0);
}

TEST(TypedRows, AMastersWriteToAnyRegisterShowsTheWholeValue)
{
    // The dispatcher writes a cell, then has the row show it.
    struct Case {
        const char* form;
        int written;  // address written by the master
        uint16_t word;
        const char* shown;
    };
    const Case cases[] = {
        {"f32", 11, 0x8000, "230.5"},  // the low word completes 0x4366 0x8000
        {"f32", 10, 0x4366, "230"},    // the high word alone: 0x43660000
        {"u32", 11, 0xE240, "57920"},  // 0x0000E240
        {"text 2", 10, 0x534E, "SN"},  // 53 4E 00 00: the NULs end the text
        {"i16", 10, 0xFFFF, "-1"},
    };
    for (const Case& c : cases) {
        TableFixture t(false);
        t.Table.AppendImported(Q("10"), Q("0"), Form(c.form));
        // Only the low-word case needs the high word in place beforehand; the other f32 case
        // expects 230 from a zero low word. QByteArray compares the characters, where == on two
        // const char* would compare pointers.
        if (QByteArray(c.form) == "f32" && c.written == 11)
            t.Cells[10] = 0x4366;
        t.Cells[c.written] = c.word;
        // The call passes one address and one word, yet the row must show the value of all its
        // registers, also when the address is not the row's key.
        t.Table.ShowValue(uint16_t(c.written), c.word);
        EXPECT_EQ(t.Value(1), Q(c.shown)) << c.form << " word at " << c.written;
    }
}

TEST(TypedRows, AFormReadsTheCellsAsTheyAreAndTheHexBoxShowsWholeIntegers)
{
    TableFixture t(false);
    t.Cells[10] = 0x4366;
    t.Cells[11] = 0x8000;
    // This row only takes the first place, so the row under test is row 2 and a mix-up of row
    // numbers would show.
    t.Table.AppendImported(Q("30"), Q("0"));
    t.Rows.AppendRow(Q("10"), Q("17254"));
    struct Step {
        const char* form;
        const char* decimal;
        const char* hex;
    };
    // The steps run on one row in turn, each starting from the form before it. The row goes from
    // one register to two, back to one at i16, to two for the text and to one again.
    const Step steps[] = {
        {"f32", "230.5", "230.5"},
        {"f32 CDAB", "-2.4178e-41", "-2.4178e-41"},  // 0x80004366, a subnormal
        {"u32", "1130790912", "0x43668000"},
        {"i16", "17254", "0x4366"},
        {"text 2", "Cf\xEF\xBF\xBD", "Cf\xEF\xBF\xBD"},  // 43 66 80 00: "Cf", a byte that is no UTF-8
        {"u16", "17254", "0x4366"},
    };
    for (const Step& s : steps) {
        t.Table.SetFormat(2, Form(s.form));
        EXPECT_EQ(t.Table.FormatAt(2), Form(s.form));
        EXPECT_EQ(t.Value(2), Q(s.decimal)) << s.form;
        t.Table.SwitchValueForm(true);
        EXPECT_EQ(t.Value(2), Q(s.hex)) << s.form;
        // The switch applies to the whole table, so it must go back to decimal before the next
        // step reads its decimal text.
        t.Table.SwitchValueForm(false);
        EXPECT_EQ(t.Value(2), Q(s.decimal)) << s.form;
        // The text step shows why a change of form must not write the shown text back: the byte 80
        // appears as U+FFFD, which takes three bytes in UTF-8 and could not restore it.
        EXPECT_EQ(CellsAt(t, 10, 2), (std::vector<uint16_t>{0x4366, 0x8000})) << s.form << " changes no cell";
    }
    EXPECT_EQ(t.Rows.Tag(2), QString()) << "u16 is the plain cell, without a tag";
}

TEST(TypedRows, TheFormMovesWithItsRowAndItsAddressesFollowTheKey)
{
    TableFixture t(false);
    t.Table.AppendImported(Q("10"), Q("1.5"), Form("f32 CDAB"));
    t.Rows.InsertEmptyRow(1);
    EXPECT_EQ(t.Rows.Tag(2), Q("f32 CDAB"));
    EXPECT_EQ(t.Rows.Tag(1), QString());
    EXPECT_EQ(t.Table.RowOf(11), 2);
    t.Rows.SetCell(TKeyValueRows::KeyColumn, 2, Q("40"));
    // Moving the key from 10 to 40 must free both old registers and take both new ones. The second
    // register is checked because the key alone does not name it.
    EXPECT_EQ(t.Table.RowOf(11), 0);
    EXPECT_EQ(t.Table.RowOf(41), 2);
    t.Rows.RemoveRow(1);
    EXPECT_EQ(t.Table.RowOf(41), 1);
    // The model index counts rows from 0 while Tag and RowOf count from 1, so index row 0 is the
    // row they call 1.
    EXPECT_EQ(t.Rows.data(t.Rows.index(0, TKeyValueRows::ValueColumn), TKeyValueRows::TagRole).toString(), Q("f32 CDAB"));
}

}  // namespace
