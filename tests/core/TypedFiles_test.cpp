// Rows with a form in the device file and through a device: what a row's
// keys give its registers, what the writer makes of them, and refusals. The
// registers are worked out by hand: 230.5 as a single is 43 66 80 00,
// 1e-3 as a double 3F 50 62 4D D2 F1 A9 FC, -123456 as 32 bits FF FE 1D C0,
// 123456 00 01 E2 40, 2^53 + 1 as 64 bits 00 20 00 00 00 00 00 01.
#include "framework/Exception.h"
#include "registers/CsvExport.h"
#include "registers/CsvImport.h"
#include "registers/DeviceFile.h"
#include "registers/RegisterRows.h"
#include "slave/DeviceLoad.h"
#include "slave/SlaveDevice.h"
#include "support/QtPrinters.h"
#include "support/TableFixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Index of the holding register list in the arrays a description and a device keep per list: Rows,
// Cells and ImportedRows.
constexpr int HoldingList = TSlaveDevice::HoldingRegisters;

// Wraps the given rows in a file with one device. `rows` is the inside of the holdingRegisters
// array, without its brackets; `more` is further keys of the same device, and when it is empty no
// comma is written, since JSON allows none before the closing brace. The prefix is 76 characters
// on a single line, and the last refusal case below names a column counted over it: 76 + 26 for
// the row + 3 for the join + 47 up to the key gives column 152. A change to this text moves that
// column.
QByteArray WithHoldingRows(const QByteArray& rows, const QByteArray& more = QByteArray())
{
    return R"({"format": "varnel-device", "version": 2, "devices": [{"holdingRegisters": [)" + rows + "]" +
           (more.isEmpty() ? QByteArray() : ", " + more) + "}]}";
}

// Turns a label such as "text 5 space" into a format. A label that does not parse gives a
// default-constructed format instead of an error here, so a misspelled one shows up as a mismatch
// where the format is compared, not at this call.
ValueFormat Form(const char* label)
{
    return FormatFromLabel(QString::fromUtf8(label)).value_or(ValueFormat{});
}

// Takes each case through parse, write and parse again. The first parse is held against registers
// worked out by hand, so that a reader and a writer sharing the same mistake cannot agree their
// way through; the second parse shows that the writer's wording, which often differs from the
// input's, means the same registers.
TEST(TypedDeviceFile, ARowsFormAndValueGiveItsRegistersAndAreWrittenBackAlike)
{
    struct Case {
        const char* name;
        QByteArray row;  // the keys after "address": 10
        // Label handed to Form(); the order is left out where it is ABCD.
        const char* form;
        // Registers in address order, after the word order has been applied. Empty for u16, whose
        // row carries its number as a plain value and no words.
        std::vector<uint16_t> words;
        // Differs from `row` where the writer settles on one wording: the order is spelled out
        // even when it is ABCD, a text gets its pad, hex becomes decimal and 1e-3 becomes 0.001. A
        // one-register i16 gets no order, and u16 loses its type altogether.
        QByteArray written;  // the keys the writer gives after the address
    };
    // The orders, traced: CDAB reverses the registers, so 4366 8000 becomes 8000 4366, and a
    // double's four come out last to first. BADC swaps the bytes inside each register, so FFFE
    // 1DC0 becomes FEFF C01D. DCBA does both, so 0001 E240 becomes 40E2 0100. A text puts its
    // first character in the high byte: "SN" is 534E. The two `words` cases hold registers their
    // value text could not give back: 32704, 1 is 7FC0 0001 while "nan" gives 7FC0 0000, and 4100
    // 4200 has a B behind the NUL.
    const Case cases[] = {
        {"float ABCD",
         R"("type": "f32", "value": 230.5)",
         "f32",
         {0x4366, 0x8000},
         R"("type": "f32", "order": "ABCD", "value": 230.5)"},
        {"float CDAB",
         R"("type": "f32", "order": "CDAB", "value": 230.5)",
         "f32 CDAB",
         {0x8000, 0x4366},
         R"("type": "f32", "order": "CDAB", "value": 230.5)"},
        {"i32 BADC",
         R"("type": "i32", "order": "BADC", "value": -123456)",
         "i32 BADC",
         {0xFEFF, 0xC01D},
         R"("type": "i32", "order": "BADC", "value": -123456)"},
        {"u32 DCBA as hex text",
         R"("type": "u32", "order": "DCBA", "value": "0x0001E240")",
         "u32 DCBA",
         {0x40E2, 0x0100},
         R"("type": "u32", "order": "DCBA", "value": 123456)"},
        {"f64 CDAB",
         R"("type": "f64", "order": "CDAB", "value": 1e-3)",
         "f64 CDAB",
         {0xA9FC, 0xD2F1, 0x624D, 0x3F50},
         R"("type": "f64", "order": "CDAB", "value": 0.001)"},
        {"u64 past a double, as text",
         R"("type": "u64", "value": "18446744073709551615")",
         "u64",
         {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
         R"("type": "u64", "order": "ABCD", "value": "18446744073709551615")"},
        {"u64 2^53 + 1 as a number",
         R"("type": "u64", "value": 9007199254740993)",
         "u64",
         {0x0020, 0, 0, 1},
         R"("type": "u64", "order": "ABCD", "value": 9007199254740993)"},
        {"u64 2^63 - 1, the highest a JSON number keeps, as a number",
         R"("type": "u64", "value": 9223372036854775807)",
         "u64",
         {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF},
         R"("type": "u64", "order": "ABCD", "value": 9223372036854775807)"},
        // A number is read as the file writes it, though the JSON document
        // holds 9007199254740993.0 as the double 9007199254740992.
        {"u64 2^53 + 1 with a point",
         R"("type": "u64", "value": 9007199254740993.0)",
         "u64",
         {0x0020, 0, 0, 1},
         R"("type": "u64", "order": "ABCD", "value": 9007199254740993)"},
        {"u64 10^18 with an exponent = 0x0DE0B6B3A7640000",
         R"("type": "u64", "value": 1e18)",
         "u64",
         {0x0DE0, 0xB6B3, 0xA764, 0x0000},
         R"("type": "u64", "order": "ABCD", "value": 1000000000000000000)"},
        {"i32 as hex text after x",
         R"("type": "i32", "value": "xC8")",
         "i32",
         {0, 0x00C8},
         R"("type": "i32", "order": "ABCD", "value": 200)"},
        {"i64 highest",
         R"("type": "i64", "value": 9223372036854775807)",
         "i64",
         {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF},
         R"("type": "i64", "order": "ABCD", "value": 9223372036854775807)"},
        {"i64 lowest",
         R"("type": "i64", "value": -9223372036854775808)",
         "i64",
         {0x8000, 0, 0, 0},
         R"("type": "i64", "order": "ABCD", "value": -9223372036854775808)"},
        {"i16", R"("type": "i16", "value": -2)", "i16", {0xFFFE}, R"("type": "i16", "value": -2)"},
        {"u16 given as a type is the plain cell", R"("type": "u16", "value": 7)", "u16", {}, R"("value": 7)"},
        {"nan", R"("type": "f32", "value": "nan")", "f32", {0x7FC0, 0}, R"("type": "f32", "order": "ABCD", "value": "nan")"},
        {"-inf", R"("type": "f32", "value": "-inf")", "f32", {0xFF80, 0}, R"("type": "f32", "order": "ABCD", "value": "-inf")"},
        {"-0 stays a text",
         R"("type": "f32", "value": "-0")",
         "f32",
         {0x8000, 0},
         R"("type": "f32", "order": "ABCD", "value": "-0")"},
        {"text padded with spaces",
         R"("type": "text", "registers": 5, "pad": "space", "value": "SN-00042")",
         "text 5 space",
         {0x534E, 0x2D30, 0x3030, 0x3432, 0x2020},
         R"("type": "text", "registers": 5, "pad": "space", "order": "ABCD", "value": "SN-00042")"},
        {"text BADC",
         R"("type": "text", "registers": 2, "order": "BADC", "value": "SN")",
         "text 2 BADC",
         {0x4E53, 0},
         R"("type": "text", "registers": 2, "pad": "nul", "order": "BADC", "value": "SN")"},
        {"a NaN with a payload keeps its registers",
         R"("type": "f32", "words": [32704, 1])",
         "f32",
         {0x7FC0, 1},
         R"("type": "f32", "order": "ABCD", "words": [32704, 1])"},
        {"a text with bytes after a NUL keeps its registers",
         R"("type": "text", "registers": 2, "words": [16640, 16896])",
         "text 2",
         {0x4100, 0x4200},
         R"("type": "text", "registers": 2, "pad": "nul", "order": "ABCD", "words": [16640, 16896])"},
    };
    for (const Case& c : cases) {
        BusDescription bus;
        // The address is put in front of the case's keys here. A parse that throws ends the whole
        // test, because the lines below index into the device and row it should have produced.
        ASSERT_NO_THROW(bus = ParseDeviceFile(WithHoldingRows(R"({"address": 10, )" + c.row + "}"))) << c.name;
        const DeviceRow& row = bus.Devices.at(0).Rows[HoldingList].at(0);
        EXPECT_EQ(row.Format, Form(c.form)) << c.name;
        EXPECT_EQ(row.Words, c.words) << c.name;
        const QByteArray text = DeviceFileText(bus);
        // The closing brace is part of the text looked for, so the row must end right after the
        // expected keys: an extra key from the writer fails the case, as does another key order or
        // spacing.
        EXPECT_TRUE(text.contains(R"({"address": 10, )" + c.written + "}")) << c.name << "\n" << text.toStdString();
        BusDescription again;
        ASSERT_NO_THROW(again = ParseDeviceFile(text)) << c.name;
        // Compares whole rows, so address, format and words must all survive the writer, not just
        // the registers.
        EXPECT_EQ(again.Devices.at(0).Rows[HoldingList], bus.Devices.at(0).Rows[HoldingList]) << c.name;
    }
}

// Each case is a file with one fault, and both halves of the refusal are compared in full: the
// place, which leads a user to the row or key, and the reason, which gives the permitted range or
// names. Rewording a message means changing it here too.
TEST(TypedDeviceFile, ABadFormOrValueIsRefusedNamingThePlaceAndTheRange)
{
    struct Case {
        const char* name;
        QByteArray rows;
        // Further keys of the device, for faults that need a second list or lie outside the
        // holding registers.
        QByteArray more;
        // Devices, rows and items of a `words` array are counted from 1 here, so the second word
        // is "item 2".
        const char* place;
        const char* reason;
    };
    // A row claims every register its value covers, and the overlap cases follow from that: a f32
    // at 10 covers 10 and 11, and a text of 3 registers at 10 reaches 12. The row refused is the
    // one later in the file, not the one at the higher address, which is why a f32 at 10 listed
    // after a row at 11 is the one named. The range cases use the same sum: a f32 at 65535 would
    // need 65536 as well. A text of 1 register has room for 2 bytes, so "SN1" is one too long.
    const Case cases[] = {
        {"70000 as i16", R"({"address": 1, "type": "i16", "value": 70000})", "",
         "devices[1], holdingRegisters row 1, value", "'70000' is not a i16 value: -32768 to 32767"},
        {"text in a float row", R"({"address": 1, "type": "f32", "value": "SN"})", "",
         "devices[1], holdingRegisters row 1, value",
         "'SN' is not a f32 value: a 32-bit float up to 3.4028235e+38, nan, inf or -inf"},
        {"text longer than its registers", R"({"address": 1, "type": "text", "registers": 1, "value": "SN1"})", "",
         "devices[1], holdingRegisters row 1, value", "'SN1' is not a text value: at most 2 bytes of text"},
        {"a number for a text", R"({"address": 1, "type": "text", "registers": 1, "value": 5})", "",
         "devices[1], holdingRegisters row 1, value", "must be a text in quotes"},
        {"u64 past a double as a number", R"({"address": 1, "type": "u64", "value": 18446744073709551615})", "",
         "devices[1], holdingRegisters row 1, value",
         "is too large for a JSON number to hold exactly; write it in quotes (0 to 18446744073709551615)"},
        // The JSON document holds -2^63 - 1 as -2^63 and 1.00000000000000001
        // as 1: the file's own digits are refused.
        {"i64 -2^63 - 1 as a number", R"({"address": 1, "type": "i64", "value": -9223372036854775809})", "",
         "devices[1], holdingRegisters row 1, value",
         "is too large for a JSON number to hold exactly; write it in quotes "
         "(-9223372036854775808 to 9223372036854775807)"},
        {"i64 -2^63 - 1025 as a number", R"({"address": 1, "type": "i64", "value": -9223372036854776833})", "",
         "devices[1], holdingRegisters row 1, value",
         "is too large for a JSON number to hold exactly; write it in quotes "
         "(-9223372036854775808 to 9223372036854775807)"},
        {"a fraction a double rounds to 1", R"({"address": 1, "type": "i16", "value": 1.00000000000000001})", "",
         "devices[1], holdingRegisters row 1, value", "'1.00000000000000001' is not a i16 value: -32768 to 32767"},
        {"a blank after an integer", R"({"address": 1, "type": "u32", "value": "200 "})", "",
         "devices[1], holdingRegisters row 1, value", "'200 ' is not a u32 value: 0 to 4294967295"},
        {"half a surrogate pair in a text", R"({"address": 1, "type": "text", "registers": 2, "value": "A\ud800"})", "",
         "devices[1], holdingRegisters row 1, value",
         "'A\\uD800' is not a text value: it holds half of a surrogate pair, which is no character"},
        {"a float past the last register", R"({"address": 65535, "type": "f32", "value": 1})", "",
         "devices[1], holdingRegisters row 1", "A f32 at address 65535 covers 2 registers and runs past 65535"},
        {"a row inside a float", R"({"address": 10, "type": "f32", "value": 1}, {"address": 11, "value": 2})", "",
         "devices[1], holdingRegisters row 2", "address 11 is listed again (first in row 1)"},
        {"a float over a row", R"({"address": 11, "value": 2}, {"address": 10, "type": "f32", "value": 1})", "",
         "devices[1], holdingRegisters row 2", "address 11 is listed again (first in row 1)"},
        {"a cell inside a text", R"({"address": 10, "type": "text", "registers": 3, "value": "a"})",
         R"("cells": {"holdingRegisters": [{"address": 12, "value": 1}]})", "devices[1], cells.holdingRegisters row 1",
         "address 12 is listed in holdingRegisters row 1"},
        {"an unknown type", R"({"address": 1, "type": "float", "value": 1})", "",
         "devices[1], holdingRegisters row 1, type",
         "\"float\" is not one of \"u16\", \"i16\", \"u32\", \"i32\", \"f32\", \"u64\", \"i64\", \"f64\", \"text\""},
        {"an unknown order", R"({"address": 1, "type": "f32", "order": "ABDC", "value": 1})", "",
         "devices[1], holdingRegisters row 1, order", "\"ABDC\" is not one of \"ABCD\", \"CDAB\", \"BADC\", \"DCBA\""},
        {"a text without registers", R"({"address": 1, "type": "text", "value": "a"})", "",
         "devices[1], holdingRegisters row 1", "is a text row without \"registers\" (1 to 125)"},
        {"registers of a float", R"({"address": 1, "type": "f32", "registers": 2, "value": 1})", "",
         "devices[1], holdingRegisters row 1, registers", "belongs to a text row only"},
        {"126 registers of text", R"({"address": 1, "type": "text", "registers": 126, "value": "a"})", "",
         "devices[1], holdingRegisters row 1, registers", "126 is outside 1 to 125"},
        {"an unknown pad", R"({"address": 1, "type": "text", "registers": 1, "pad": "zero", "value": "a"})", "",
         "devices[1], holdingRegisters row 1, pad", "\"zero\" is not one of \"nul\", \"space\""},
        {"value and words", R"({"address": 1, "type": "f32", "value": 1, "words": [0, 0]})", "",
         "devices[1], holdingRegisters row 1", "gives both \"value\" and \"words\""},
        {"too few words", R"({"address": 1, "type": "f32", "words": [0]})", "",
         "devices[1], holdingRegisters row 1, words", "lists 1 registers; the value takes 2"},
        {"a word past 65535", R"({"address": 1, "type": "f32", "words": [0, 65536]})", "",
         "devices[1], holdingRegisters row 1, words, item 2", "65536 is outside 0 to 65535"},
        {"a type in a coil list", "", R"("coils": [{"address": 1, "type": "f32", "value": 1}])",
         "devices[1], coils row 1, type", "a list of bits holds single bits, without a form"},
        {"a type in the cells", R"({"address": 1, "value": 1})",
         R"("cells": {"holdingRegisters": [{"address": 5, "type": "f32", "value": 1}]})",
         "devices[1], cells.holdingRegisters row 1, key \"type\", line 1, column 152", "is not a key of a device file"},
    };
    for (const Case& c : cases) {
        try {
            ParseDeviceFile(WithHoldingRows(c.rows, c.more));
            // Reached when the parser throws nothing. Without it a file wrongly accepted would
            // pass unnoticed; ADD_FAILURE records it and lets the remaining cases run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const EDeviceFile& refused) {
            EXPECT_EQ(refused.Place.toStdString(), c.place) << c.name;
            EXPECT_EQ(refused.Reason, QString::fromUtf8(c.reason)) << c.name;
        }
    }
}

// Follows a device from its live registers to a description, to file text, back to a description
// and into a new device. What is saved must come from the registers as they stand, not from the
// text a row was created with, since a master may have written to them since.
TEST(TypedDeviceLoad, ADeviceWithFormsIsSavedAsItServesAndBuiltBackAlike)
{
    TSlaveDevice device;
    RegisterRowTable& holding = device.RowTable(TSlaveDevice::HoldingRegisters);
    // The three rows cover 10 and 11, 20 to 22, and 30. The tests below rely on the gaps between
    // them.
    holding.AppendImported(QStringLiteral("10"), QStringLiteral("230.5"), Form("f32 CDAB"));
    holding.AppendImported(QStringLiteral("20"), QStringLiteral("SN-1"), Form("text 3 space"));
    holding.AppendImported(QStringLiteral("30"), QStringLiteral("7"));
    uint16_t* cells = device.Bank().HoldingRegs;
    // Lands in the middle register of the text row, which held "-1" (2D31). The row can no longer
    // be saved as a text and has to be saved by its registers.
    cells[21] = 0x00FF;  // a master's write: bytes 00 FF are no UTF-8 text
    cells[40] = 9;       // a cell no row covers

    const DeviceDescription described = DescribeDevice(device);
    // A row with a form carries its registers in `Words` and 0 as its plain value; the plain row
    // at 30 carries its 7 and no words. The text row shows the write above: 534E from "SN", then
    // 00FF, then the padding 2020.
    const std::vector<DeviceRow> expected = {
        {10, 0, Form("f32 CDAB"), {0x8000, 0x4366}},
        {20, 0, Form("text 3 space"), {0x534E, 0x00FF, 0x2020}},
        {30, 7},
    };
    EXPECT_EQ(described.Rows[HoldingList], expected);
    // Register 40 is the one cell listed: those that belong to rows are already saved with them,
    // and uncovered cells still at zero are left out.
    EXPECT_EQ(described.Cells[HoldingList], (std::vector<CellRun>{{40, {9}}}));

    BusDescription bus;
    bus.Devices = {described};
    // Goes through the file text instead of handing `described` straight to BuildDevice, so that
    // the writer and the parser are part of the trip.
    const BusDescription read = ParseDeviceFile(DeviceFileText(bus));
    const std::unique_ptr<TSlaveDevice> built = BuildDevice(read.Devices.at(0));
    const TKeyValueRows& rows = built->Rows(TSlaveDevice::HoldingRegisters);
    ASSERT_EQ(rows.RowCount(), 3);
    EXPECT_EQ(rows.Tag(1), QStringLiteral("f32 CDAB"));
    // The value text is worked out again from the registers 8000 4366, as the file's row is
    // compared by words and the new device has to show a number.
    EXPECT_EQ(rows.Cell(TKeyValueRows::ValueColumn, 1), QStringLiteral("230.5"));
    EXPECT_EQ(rows.Tag(2), QStringLiteral("text 3 space"));
    EXPECT_EQ(rows.Tag(3), QString());
    EXPECT_EQ(built->ImportedRows[HoldingList], 3);
    // 64 registers take in all three rows, the lone cell at 40 and the zeros between them, so a
    // value put at a wrong address nearby is caught as well.
    for (int address = 0; address < 64; ++address)
        EXPECT_EQ(built->Bank().HoldingRegs[address], cells[address]) << "register " << address;
    // Every register under a row counts as listed, not just its first: 11 is the second half of
    // the float, 21 and 22 the rest of the text. 23 is the first one past it.
    for (int address : {10, 11, 20, 21, 22, 30})
        EXPECT_TRUE(built->IsHoldingListed(uint16_t(address))) << address;
    EXPECT_FALSE(built->IsHoldingListed(23));
    // Describing the new device gives the same rows again, the text's odd 00FF included, so
    // repeated saving and loading does not drift.
    EXPECT_EQ(DescribeDevice(*built).Rows[HoldingList], expected);
}

// A tag given around the list's checks cannot make a save read past the
// last register: the row is named.
TEST(TypedDeviceLoad, ARowWhoseTagRunsPastTheTableIsNamed)
{
    TSlaveDevice device;
    device.RowTable(TSlaveDevice::InputRegisters).AppendImported(QStringLiteral("65535"), QStringLiteral("1"));
    // Set directly on the rows after the append, whose own check saw a plain cell that fits at
    // 65535. As a f64 the row would need 65535 to 65538.
    device.Rows(TSlaveDevice::InputRegisters).SetTag(1, QStringLiteral("f64"));
    try {
        DescribeDevice(device);
        ADD_FAILURE() << "described";
    } catch (const EDeviceFile& refused) {
        // No "devices[1]" in front, unlike the parser's places: DescribeDevice is given one device
        // and has no number for it.
        EXPECT_EQ(refused.Place, QStringLiteral("inputRegisters row 1"));
        EXPECT_EQ(refused.Reason, QStringLiteral("A f64 at address 65535 covers 4 registers and runs past 65535"));
    }
}

// Imports each case into a fresh table and checks the rows, their tags and the registers behind
// them, also after a refusal, to pin down what a failed import leaves in the list.
TEST(TypedCsv, TheTypeAndOrderColumnsGiveEachRowItsForm)
{
    struct Row {
        const char* key;
        const char* value;
        const char* tag;
        // As many registers as the form covers, read from the table's cells and not from the row's
        // text.
        std::vector<uint16_t> registers;  // from the row's address
    };
    struct Case {
        const char* name;
        // True for a list of single bits, where a form has no place.
        bool bits;
        QByteArray lines;  // after the header
        // The rows in the list afterwards. When an import is refused, the rows before the faulty
        // line stay: with "1,2" followed by a bad i16, the row at 1 is still there.
        std::vector<Row> rows;
        const char* error;  // nullptr: none
    };
    const QByteArray header = "address,value,type,order\r\n";
    // A plain cell wraps where a form refuses: 70000 becomes 70000 - 65536 = 4464 and -1 becomes
    // 65535, yet 70000 as i16 is an error. In a bit list 5 becomes 1. The text " °C " is the bytes
    // 20 C2 B0 43 20, filled up with a NUL to 20C2 B043 2000. Its literal is split after \xB0
    // because the C that follows is a hex digit and would be read as part of the escape.
    const Case cases[] = {
        {"a float with its words swapped",
         false,
         "10,230.5,f32,CDAB\r\n",
         {{"0x000A", "230.5", "f32 CDAB", {0x8000, 0x4366}}},
         nullptr},
        {"a text padded with spaces, no order",
         false,
         "20,SN-00042,text:5:space,\n",
         {{"0x0014", "SN-00042", "text 5 space", {0x534E, 0x2D30, 0x3030, 0x3432, 0x2020}}},
         nullptr},
        {"a text keeps its spaces and takes UTF-8",
         false,
         "20, \xC2\xB0"
         "C ,text:3\n",
         {{"0x0014",
           " \xC2\xB0"
           "C ",
           "text 3",
           {0x20C2, 0xB043, 0x2000}}},
         nullptr},
        {"three cells, an i16", false, "30,-2,i16\n", {{"0x001E", "-2", "i16", {0xFFFE}}}, nullptr},
        {"an i16 as hex after x", false, "31,xC8,i16\n", {{"0x001F", "200", "i16", {0x00C8}}}, nullptr},
        {"a u64 in hex, DCBA",
         false,
         "40,0x0102030405060708,u64,DCBA\n",
         {{"0x0028", "72623859790382856", "u64 DCBA", {0x0807, 0x0605, 0x0403, 0x0201}}},
         nullptr},
        {"an empty type is the plain cell", false, "50,70000,,\n", {{"0x0032", "4464", "", {4464}}}, nullptr},
        {"u16 is the plain cell", false, "50,-1,u16,ABCD\n", {{"0x0032", "65535", "", {65535}}}, nullptr},
        {"70000 as i16",
         false,
         "1,2\n10,70000,i16\n",
         {{"0x0001", "2", "", {2}}},
         "Line 3: '70000' is not a i16 value: -32768 to 32767"},
        {"text in a float",
         false,
         "10,SN,f32\n",
         {},
         "Line 2: 'SN' is not a f32 value: a 32-bit float up to "
         "3.4028235e+38, nan, inf or -inf"},
        {"an unknown type",
         false,
         "10,1,float\n",
         {},
         "Line 2: 'float' is not a type: u16, i16, u32, i32, f32, u64, i64, f64, text:N or text:N:space (N from 1 to 125)"},
        // The cell as it is: its %2 is not filled in with what follows it.
        {"a type holding %2, as the CSV fuzzer found",
         false,
         "10,1,f%2\n",
         {},
         "Line 2: 'f%2' is not a type: u16, i16, u32, i32, f32, u64, i64, f64, text:N or text:N:space (N from 1 to 125)"},
        {"an order holding %1", false, "10,1,f32,%1\n", {}, "Line 2: '%1' is not a word order: ABCD, CDAB, BADC or DCBA"},
        {"a text of no registers",
         false,
         "10,1,text:0\n",
         {},
         "Line 2: 'text:0' is not a type: u16, i16, u32, i32, f32, u64, i64, f64, text:N or text:N:space (N from 1 to 125)"},
        {"an unknown order", false, "10,1,f32,ABDC\r\n", {}, "Line 2: 'ABDC' is not a word order: ABCD, CDAB, BADC or DCBA"},
        {"a float past the last register",
         false,
         "65535,1,f32\n",
         {},
         "Line 2: A f32 at address 65535 covers 2 registers and runs past 65535"},
        {"a row inside a float",
         false,
         "10,1,f32\n11,2\n",
         {{"0x000A", "1", "f32", {0x3F80, 0}}},
         "Address 11 (0x000B) is already listed in row 1 as '0x000A'"},
        {"a float in a coil list", true, "10,1,f32\n", {}, "Line 2: a list of bits holds single bits, not f32 values"},
        {"u16 in a coil list", true, "10,5,u16\n", {{"0x000A", "1", "", {1}}}, nullptr},
    };
    for (const Case& c : cases) {
        TableFixture t(c.bits);
        QString error;
        try {
            ImportCsvBytes(header + c.lines, &t.Table);
        } catch (const Exception& refused) {
            error = refused.Message;
        }
        EXPECT_EQ(error, c.error ? QString::fromUtf8(c.error) : QString()) << c.name;
        // Stops the test on a wrong count, since the loop below asks for rows by position.
        ASSERT_EQ(t.Rows.RowCount(), int(c.rows.size())) << c.name;
        EXPECT_EQ(t.Count, int(c.rows.size())) << c.name;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const int position = int(i) + 1;
            const Row& row = c.rows[i];
            EXPECT_EQ(t.Key(position), Q(row.key)) << c.name;
            EXPECT_EQ(t.Value(position), Q(row.value)) << c.name;
            EXPECT_EQ(t.Rows.Tag(position), Q(row.tag)) << c.name;
            // The key is text such as "0x000A", so it is turned back into an address before the
            // cells are compared.
            uint16_t address = 0;
            ASSERT_TRUE(KeyAddress(t.Key(position), address));
            EXPECT_EQ(std::vector<uint16_t>(t.Cells.get() + address, t.Cells.get() + address + row.registers.size()),
                      row.registers)
                << c.name;
        }
    }
}

// The header decides how many columns are read, not the lines. "f32,CDAB" in the first line is
// passed over, so register 10 holds the integer 1 and not 3F80, the start of 1.0 as a float, and
// "comment" in the second is not refused as an unknown type.
TEST(TypedCsv, AFileWhoseHeaderNamesNoTypeReadsTwoColumns)
{
    TableFixture t(false);
    ImportCsvBytes("address,value\n10,1,f32,CDAB\n11,2,comment\n", &t.Table);
    ASSERT_EQ(t.Rows.RowCount(), 2);
    EXPECT_EQ(t.Rows.Tag(1), QString());
    EXPECT_EQ(t.Cells[10], 1);
    EXPECT_EQ(t.Cells[11], 2);
}

// Runs once with values shown in decimal and once in hex, because the export writes values as the
// list shows them. The rows bring together a float, integers of several widths, a padded text
// containing a space, a plain cell and a u64 above what a signed 64-bit number holds.
TEST(TypedCsv, AnExportedListWithFormsImportsAsTheSameList)
{
    for (const bool hex : {false, true}) {
        TableFixture t(false);
        t.ValuesHex = hex;
        t.Table.AppendImported(Q("0x000A"), Q("230.5"), Form("f32 CDAB"));
        t.Table.AppendImported(Q("0x000C"), Q("-123456"), Form("i32 BADC"));
        t.Table.AppendImported(Q("0x000E"), Q("SN 42"), Form("text 4 space DCBA"));
        t.Table.AppendImported(Q("0x0014"), Q("-1"), Form("i16"));
        t.Table.AppendImported(Q("0x0015"), Q("7"));
        t.Table.AppendImported(Q("0x0016"), Q("18446744073709551615"), Form("u64"));
        const QByteArray text = ExportCsvBytes(t.Rows);
        EXPECT_TRUE(text.startsWith("address,value,type,order\r\n")) << text.toStdString();
        // In hex an i16 is written as its register, so -1 becomes 0xFFFF; reading that back as i16
        // must give -1 again and not a range error.
        EXPECT_TRUE(text.contains(hex ? "0x0014,0xFFFF,i16,ABCD\r\n" : "0x0014,-1,i16,ABCD\r\n")) << text.toStdString();
        EXPECT_TRUE(text.contains("0x000E,SN 42,text:4:space,DCBA\r\n")) << text.toStdString();

        TableFixture back(false);
        // Set the same as in the source table, as the value texts are compared below and would
        // differ between hex and decimal even for equal registers.
        back.ValuesHex = hex;
        ImportCsvBytes(text, &back.Table);
        ASSERT_EQ(back.Rows.RowCount(), t.Rows.RowCount()) << hex;
        for (int position = 1; position <= t.Rows.RowCount(); ++position) {
            EXPECT_EQ(back.Key(position), t.Key(position)) << position;
            EXPECT_EQ(back.Value(position), t.Value(position)) << position;
            EXPECT_EQ(back.Rows.Tag(position), t.Rows.Tag(position)) << position;
        }
        // The last row starts at 0x0016 and covers four registers, up to 25, so 32 takes in the
        // whole list and some zeros after it.
        for (int address = 0; address < 32; ++address)
            EXPECT_EQ(back.Cells[address], t.Cells[address]) << "register " << address << (hex ? " hex" : "");
    }

    // With no form in the list the type and order columns are left out, which keeps the plain
    // two-column layout.
    TableFixture plain(false);
    plain.Table.AppendImported(Q("1"), Q("5"));
    EXPECT_EQ(ExportCsvBytes(plain.Rows), QByteArray("address,value\r\n1,5\r\n"));
}

// The text goes in through the table, as a CSV line would split it at the comma. The export throws
// instead of writing a line that would read back as other columns, and the message names the row
// and the device file as the way to keep it.
TEST(TypedCsv, AnExportRefusesATextNoCellCanCarry)
{
    TableFixture t(false);
    t.Table.AppendImported(Q("10"), Q("a,b"), Form("text 2"));
    try {
        ExportCsvBytes(t.Rows);
        ADD_FAILURE() << "exported";
    } catch (const Exception& refused) {
        EXPECT_EQ(refused.Message, Q("Row 1 holds the text 'a,b', whose comma, tab or line break no CSV cell can "
                                     "carry; save the device file instead"));
    }
}

}  // namespace
