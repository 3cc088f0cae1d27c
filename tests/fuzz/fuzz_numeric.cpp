// Numeric text against the rule of NumericRule.h. The input is taken as text
// three ways: Latin-1, UTF-8 and raw UTF-16 (little endian). A number reads as
// the rule's value, in 32 signed bits and in every width and sign
// TryReadInteger takes; every other text fails, and StrToInt raises
// EConvertError "'<text>' is not a valid integer value", the text as
// QuotedText shows it.
//
// The first two bytes, read as a 16-bit value, also go through both written
// forms, which must read back as the same value.

#include "FuzzCheck.h"
#include "framework/Exception.h"
#include "framework/NumericText.h"
#include "framework/QuotedText.h"

#include "NumericRule.h"

#include <QString>
#include <string>

namespace {

void Check(const QString& text)
{
    const std::u16string u16(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
    int32_t want = 0;
    const bool valid = fuzz::NumericRule(u16, want);
    const std::string shown = text.toStdString();
    const QString message = QuotedText(text) + QStringLiteral(" is not a valid integer value");

    int32_t got = 0x5A5A5A5A;
    const bool accepted = TryStrToInt(text, got);
    FUZZ_CHECK(accepted == valid, "TryStrToInt(\"%s\") says %d, the rule %d", shown.c_str(), accepted, valid);
    if (valid)
        FUZZ_CHECK(got == want, "TryStrToInt(\"%s\") = %d, the rule %d", shown.c_str(), got, want);

    for (const int bits : {16, 32, 64}) {
        for (const bool isSigned : {false, true}) {
            uint64_t wanted = 0;
            const bool number = fuzz::NumericRule(u16, bits, isSigned, wanted);
            uint64_t read = 0x5A5A5A5A;
            const bool taken = TryReadInteger(text, bits, isSigned, read);
            FUZZ_CHECK(taken == number, "TryReadInteger(\"%s\", %d, %d) says %d, the rule %d", shown.c_str(), bits,
                       isSigned, taken, number);
            if (number)
                FUZZ_CHECK(read == wanted, "TryReadInteger(\"%s\", %d, %d) = %llu, the rule %llu", shown.c_str(), bits,
                           isSigned, (unsigned long long)read, (unsigned long long)wanted);
        }
    }

    FUZZ_CHECK(InvalidIntegerMessage(text) == message, "message for \"%s\": %s", shown.c_str(),
               InvalidIntegerMessage(text).toStdString().c_str());
    try {
        const int32_t thrown = StrToInt(text);
        FUZZ_CHECK(valid, "StrToInt(\"%s\") = %d, the rule refuses it", shown.c_str(), thrown);
        FUZZ_CHECK(thrown == want, "StrToInt(\"%s\") = %d, the rule %d", shown.c_str(), thrown, want);
    } catch (const EConvertError& error) {
        FUZZ_CHECK(!valid, "StrToInt(\"%s\") raised \"%s\"", shown.c_str(), error.what());
        FUZZ_CHECK(error.Message == message, "StrToInt(\"%s\") raised \"%s\"", shown.c_str(), error.what());
    }
}

void CheckWrittenForms(uint16_t value)
{
    const QString decimal = DecimalText(value);
    const QString hex = HexText(value);
    FUZZ_CHECK(decimal == QString::fromStdString(std::to_string(value)), "DecimalText(%u) = %s", value,
               decimal.toStdString().c_str());
    static const char digits[] = "0123456789ABCDEF";
    const char expectedHex[] = {
        '0', 'x', digits[value >> 12], digits[(value >> 8) & 15], digits[(value >> 4) & 15], digits[value & 15], 0};
    FUZZ_CHECK(hex == QLatin1String(expectedHex), "HexText(%u) = %s", value, hex.toStdString().c_str());
    FUZZ_CHECK(StrToInt(decimal) == value && StrToInt(hex) == value, "written forms of %u do not read back", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    Check(QString::fromLatin1(bytes, qsizetype(size)));
    Check(QString::fromUtf8(bytes, qsizetype(size)));
    QString utf16;
    for (size_t i = 0; i + 1 < size; i += 2)
        utf16.append(QChar(char16_t(data[i] | data[i + 1] << 8)));
    Check(utf16);
    if (size >= 2)
        CheckWrittenForms(uint16_t(data[0] << 8 | data[1]));
    return 0;
}
