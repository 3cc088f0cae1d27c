#pragma once
// Values wider than one register, as meters and drives present them: signed
// and unsigned integers of 16, 32 and 64 bits, IEEE 754 floats of 32 and 64
// bits, and text over N registers, each in one of the four word orders.
//
// The order names the bytes of the value, most significant first, as A B C D
// (E F G H for 64 bits), and says how they sit in the registers from the
// lowest address up:
//   ABCD  high word first, high byte first: AB CD (EF GH)
//   CDAB  the words in reverse order:        CD AB (GH EF CD AB)
//   BADC  the bytes swapped in each word:    BA DC (HG FE for the last two)
//   DCBA  both:                              DC BA (HG FE DC BA)
// A value of one register has no order.
//
// Text is its bytes (UTF-8) from the first character on, two a register, the
// first in the high byte under ABCD, padded to its registers with NUL or
// space; the orders move its bytes as they move a number's.
//
// A 16-bit unsigned value with no other form is the plain cell every row is
// without a type: it reads any 32-bit integer and keeps its low 16 bits (-1
// is 65535). Every other type refuses a text outside its range with a
// message that names the range, and nothing is stored.

#include "framework/Exception.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

enum class ValueType : uint8_t { U16, I16, U32, I32, F32, U64, I64, F64, Text };
enum class WordOrder : uint8_t { ABCD, CDAB, BADC, DCBA };
enum class TextPad : uint8_t { Nul, Space };

// The most registers a text covers: what one read reply carries.
constexpr int MaxTextRegisters = 125;

struct ValueFormat {
    ValueType Type = ValueType::U16;
    WordOrder Order = WordOrder::ABCD;
    int TextRegisters = 1;  // with Text: 1 to MaxTextRegisters
    TextPad Pad = TextPad::Nul;

    // The registers a value covers: 1, 2, 4, or TextRegisters.
    int Registers() const;
    // The plain 16-bit cell of a row without a type.
    bool Plain() const { return Type == ValueType::U16; }
    bool Integer() const { return Type != ValueType::F32 && Type != ValueType::F64 && Type != ValueType::Text; }
    bool operator==(const ValueFormat& other) const;
    bool operator!=(const ValueFormat& other) const { return !(*this == other); }
};

// A text that is no value of its type, or a type that does not fit.
class ETypedValue : public Exception {
public:
    using Exception::Exception;
};

// "u16", "i16", "u32", "i32", "f32", "u64", "i64", "f64", "text".
QString TypeName(ValueType type);
std::optional<ValueType> TypeFromName(const QString& name);
// "ABCD", "CDAB", "BADC", "DCBA".
QString OrderName(WordOrder order);
std::optional<WordOrder> OrderFromName(const QString& name);
// "nul", "space".
QString PadName(TextPad pad);
std::optional<TextPad> PadFromName(const QString& name);

// How a row shows its form at a glance: "f32 CDAB", "u32", "text 5"; the
// order only when the value covers several registers and it is not ABCD,
// "space" after a text padded with spaces. Empty for the plain cell.
QString FormatLabel(const ValueFormat& format);
// Reads what FormatLabel writes (and "u16", "f32 ABCD"); nullopt for
// anything else.
std::optional<ValueFormat> FormatFromLabel(const QString& label);

// The range of the type in words, for messages: "-32768 to 32767",
// "a 32-bit float", "at most 10 bytes of text".
QString RangeText(const ValueFormat& format);

// The registers of the value a text gives, lowest address first. Integers
// are numeric text (NumericText.h) in the type's width and sign: decimal, or
// hexadecimal after "0x", "$" or "x" (the bits of the full width: 0xFFFFFFFF
// is -1 as i32); floats take "230.5", "1e-3", "nan", "inf"
// and "-inf". Raises ETypedValue naming the type's range.
std::vector<uint16_t> EncodeValue(const ValueFormat& format, const QString& text);
// The text of the value the registers hold (format.Registers() of them,
// lowest address first); with hex, integers as "0x" and every hex digit of
// their width ("0x0001E240"). EncodeValue reads it back to the same
// registers, but for a text with bytes that are no UTF-8.
QString DecodeValue(const ValueFormat& format, const uint16_t* registers, bool hex = false);

// A number straight into the registers of a numeric format (not a text),
// format.Registers() of them at `registers`, without a text between: an
// integer type takes the number rounded to the nearest whole one and held
// to its range (NaN as 0), a float type the nearest float. For values that
// change many times a second.
void EncodeNumber(const ValueFormat& format, double value, uint16_t* registers);
// The number the registers of a numeric format hold (an integer of 64 bits
// to the nearest double); 0 for a text.
double DecodeNumber(const ValueFormat& format, const uint16_t* registers);

// The shortest text that reads back to exactly this double ("230.5",
// "0.001", "1e+300"); "nan", "inf", "-inf".
QString ShortestText(double value);

// Raises ETypedValue when a value of the format starting at address would
// run past the last register, 65535.
void CheckFits(const ValueFormat& format, uint32_t address);
