// Typed register values. The first byte picks the type and the word order,
// the second the registers of a text and its padding; the rest is the text,
// as UTF-8. A text is either refused with ETypedValue, nothing else, or
// gives exactly the registers of its type, whose shown text (decimal and
// hex) reads back to the same registers. An integer type takes a text when
// the numeric rule (NumericRule.h) reads it in the type's width and sign, the
// plain cell in 32 signed bits, and holds the rule's bits. The same bytes, taken as registers,
// show as a text that reads back to them, but for a NaN's payload and text
// bytes that are no UTF-8.

#include "FuzzCheck.h"
#include "NumericRule.h"
#include "registers/TypedValue.h"

#include <QByteArray>
#include <QString>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

ValueFormat FormatFrom(uint8_t kind, uint8_t text)
{
    ValueFormat format;
    format.Type = ValueType(kind % 9);
    format.Order = WordOrder((kind / 9) % 4);
    format.TextRegisters = 1 + (text & 0x7F) % MaxTextRegisters;
    format.Pad = text & 0x80 ? TextPad::Space : TextPad::Nul;
    return format;
}

void CheckReadsBack(const ValueFormat& format, const std::vector<uint16_t>& registers, const char* what)
{
    for (bool hex : {false, true}) {
        const QString shown = DecodeValue(format, registers.data(), hex);
        std::vector<uint16_t> again;
        try {
            again = EncodeValue(format, shown);
        } catch (const ETypedValue& error) {
            FUZZ_CHECK(false, "%s: %s %s shown as \"%s\" is refused: %s", what,
                       TypeName(format.Type).toUtf8().constData(), OrderName(format.Order).toUtf8().constData(),
                       shown.toUtf8().constData(), error.what());
        }
        FUZZ_CHECK(again == registers, "%s: %s %s shown as \"%s\" reads back to other registers", what,
                   TypeName(format.Type).toUtf8().constData(), OrderName(format.Order).toUtf8().constData(),
                   shown.toUtf8().constData());
    }
}

bool IsNan(const ValueFormat& format, const std::vector<uint16_t>& registers)
{
    if (format.Type != ValueType::F32 && format.Type != ValueType::F64)
        return false;
    return DecodeValue(format, registers.data()) == QLatin1String("nan");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const ValueFormat format = FormatFrom(data[0], data[1]);
    const char* text = reinterpret_cast<const char*>(data + 2);
    const qsizetype length = qsizetype(size - 2);

    std::vector<uint16_t> registers;
    bool accepted = false;
    try {
        registers = EncodeValue(format, QString::fromUtf8(text, length));
        accepted = true;
    } catch (const ETypedValue&) {
    }
    if (format.Integer()) {
        const QString given = QString::fromUtf8(text, length);
        const std::u16string u16(reinterpret_cast<const char16_t*>(given.utf16()), size_t(given.size()));
        const bool plain = format.Plain();
        const int bits = plain ? 32 : format.Registers() * 16;
        const bool isSigned =
            plain || format.Type == ValueType::I16 || format.Type == ValueType::I32 || format.Type == ValueType::I64;
        uint64_t wanted = 0;
        const bool number = fuzz::NumericRule(u16, bits, isSigned, wanted);
        FUZZ_CHECK(accepted == number, "%s takes \"%s\": %d, the rule %d", TypeName(format.Type).toUtf8().constData(),
                   given.toUtf8().constData(), accepted, number);
        if (accepted && number) {
            const int width = format.Registers() * 16;
            const uint64_t mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
            const QString hex = DecodeValue(format, registers.data(), true);
            FUZZ_CHECK(hex.mid(2).toULongLong(nullptr, 16) == (wanted & mask), "%s of \"%s\" holds %s",
                       TypeName(format.Type).toUtf8().constData(), given.toUtf8().constData(), hex.toUtf8().constData());
        }
    }
    if (accepted) {
        FUZZ_CHECK(int(registers.size()) == format.Registers(), "%zu registers for a value of %d", registers.size(),
                   format.Registers());
        if (!IsNan(format, registers))
            CheckReadsBack(format, registers, "typed");
    }

    // The bytes as registers, as a master may write them.
    std::vector<uint16_t> written(size_t(format.Registers()), 0);
    for (size_t i = 0; i < written.size() && 2 + 2 * i + 1 < size; ++i)
        written[i] = uint16_t(data[2 + 2 * i] << 8 | data[2 + 2 * i + 1]);
    if (IsNan(format, written))
        return 0;
    if (format.Type == ValueType::Text) {
        // Only registers that a text gives: valid UTF-8 up to the first NUL,
        // then nothing but the padding.
        const QString shown = DecodeValue(format, written.data());
        std::vector<uint16_t> again;
        try {
            again = EncodeValue(format, shown);
        } catch (const ETypedValue&) {
            return 0;
        }
        if (again != written)
            return 0;
    }
    CheckReadsBack(format, written, "written");
    return 0;
}
