// The device file reader against arbitrary texts. Every input is either
// refused with an EDeviceFile that names a place and a reason, or read as
// devices that keep the format's rules; nothing else may come out of it.
//
// For devices that are read, the oracle reads the same text with
// QJsonDocument on its own: it must be one JSON object whose "format" is
// "varnel-device" and "version" 1, 2 or 3. Version 1 is one device with the
// lists at the top and no cells; versions 2 and 3 have as many devices as
// "devices" lists (one when it is left out), at most 247. Each list's rows
// and each table's cells must be the objects of their arrays, in order, with
// the same "address" and "value"; in version 3 an object with "hex" (four
// hexadecimal digits a register) or "bits" (a '0' or '1' a coil or input)
// and its "address" alone is a run: the cells of a table's run from its
// address up, or as many plain rows of a list; a row of a register list may give a form ("type",
// "order", for a text "registers" and "pad", the defaults u16, ABCD, nul)
// and then holds the registers its "words" list, or the codec's
// (TypedValue.h, tested on its own) registers for its "value" as text, a
// number as the whole number or double it is (an integer past 2^53, which
// the document may hold rounded while the reader takes the text's digits, as
// one whose nearest double the document holds); a row covers all its
// registers, none past 65535; a list or the cells of a table name (or
// cover) an address once, a cell is covered by no row of its table, coils
// and discrete inputs hold 0 or 1 and take no form, device addresses are 1 to 247, no address is answered by two
// devices, and identity texts are at most 64 bytes. A row of a list has a
// behaviour when its item has "behaviour", of the kind that names. Written again with
// DeviceFileText and read back, the devices give the same text: nothing read
// is lost or changed on the way.
//
// A refusal is one line of bounded length: no control character from the
// text reaches it. No key is given twice in one object of a text that is read, and a text
// refused for a key given twice has one. The oracle counts the colons outside
// texts in quotes (one for every key of every object) against the keys of
// every object of the document, which keeps one of two keys that are the
// same.

#include "FuzzCheck.h"
#include "registers/DeviceFile.h"
#include "registers/TypedValue.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <memory>

namespace {

// The keys of every object in the document, nested ones included.
qsizetype KeysIn(const QJsonValue& value)
{
    qsizetype keys = 0;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        keys += object.size();
        for (auto it = object.begin(); it != object.end(); ++it)
            keys += KeysIn(it.value());
    } else if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            keys += KeysIn(item);
    }
    return keys;
}

// The colons of a JSON text outside its texts in quotes.
FUZZ_NOT_GUIDED qsizetype ColonsOutsideTexts(const QByteArray& json)
{
    qsizetype colons = 0;
    bool inText = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inText) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == ':') {
            ++colons;
        }
    }
    return colons;
}

// Whether a JSON text that QJsonDocument reads as one object gives a key
// twice in one of its objects.
bool HasKeyGivenTwice(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    return error.error == QJsonParseError::NoError && document.isObject() &&
           KeysIn(document.object()) != ColonsOutsideTexts(json);
}

// The form a row's keys give, as the reader must have read it.
ValueFormat FormOfItem(const QJsonObject& item)
{
    ValueFormat format;
    if (item.contains(QStringLiteral("type")))
        format.Type = TypeFromName(item.value(QStringLiteral("type")).toString()).value_or(ValueType::U16);
    if (item.contains(QStringLiteral("order")))
        format.Order = OrderFromName(item.value(QStringLiteral("order")).toString()).value_or(WordOrder::ABCD);
    if (format.Type == ValueType::Text) {
        format.TextRegisters = item.value(QStringLiteral("registers")).toInt();
        if (item.contains(QStringLiteral("pad")))
            format.Pad = PadFromName(item.value(QStringLiteral("pad")).toString()).value_or(TextPad::Nul);
    }
    return format;
}

// The registers a typed row's value or words give; nullopt for an integer
// past 2^53, which the document may hold rounded.
std::optional<std::vector<uint16_t>> WordsOfItem(const QJsonObject& item, const ValueFormat& format)
{
    std::vector<uint16_t> words;
    if (item.contains(QStringLiteral("words"))) {
        for (const QJsonValue& word : item.value(QStringLiteral("words")).toArray())
            words.push_back(uint16_t(word.toDouble()));
        return words;
    }
    const QJsonValue value = item.value(QStringLiteral("value"));
    if (value.isDouble() && format.Integer() && std::fabs(value.toDouble()) >= 9007199254740992.0)
        return std::nullopt;
    QString text = value.toString();
    if (value.isDouble()) {
        const QVariant number = value.toVariant();
        if (number.typeId() == QMetaType::LongLong) {
            text = QString::number(number.toLongLong());
        } else {
            char buffer[64] = {};
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.toDouble()).ptr;
            text = QString::fromLatin1(buffer, int(end - buffer));
        }
    }
    try {
        return EncodeValue(format, text);
    } catch (const ETypedValue&) {
        FUZZ_CHECK(false, "read a value the codec refuses: %s", qPrintable(text));
    }
    return words;
}

// The cells of a run's text: "bits" a '0' or '1' each, "hex" four
// hexadecimal digits each, as the reader must have read them.
std::vector<uint16_t> RunOfItem(const QJsonObject& item, bool bits, const QString& what)
{
    const QString text = item.value(bits ? QStringLiteral("bits") : QStringLiteral("hex")).toString();
    std::vector<uint16_t> cells;
    if (bits) {
        for (const QChar c : text) {
            FUZZ_CHECK(c == u'0' || c == u'1', "%s: a run read with the bit %s", qPrintable(what),
                       qPrintable(QString(c)));
            cells.push_back(c == u'1' ? 1 : 0);
        }
        return cells;
    }
    FUZZ_CHECK(text.size() % 4 == 0, "%s: a run read of %lld digits", qPrintable(what), qlonglong(text.size()));
    for (qsizetype i = 0; i + 4 <= text.size(); i += 4) {
        const QString digits = text.mid(i, 4);
        for (const QChar c : digits)
            FUZZ_CHECK(std::isxdigit(c.unicode() < 128 ? c.unicode() : 'x'), "%s: a run read with the digit %s",
                       qPrintable(what), qPrintable(QString(c)));
        cells.push_back(digits.toUShort(nullptr, 16));
    }
    return cells;
}

// Whether an item is a run (version 3 on), not a row or a cell.
bool IsRun(const QJsonObject& item, int version)
{
    return version >= 3 && (item.contains(QStringLiteral("hex")) || item.contains(QStringLiteral("bits")));
}

// The address/value objects of one list against the rows read of them (a
// run of an item, one row a cell); marks the addresses each covers in `seen`.
void CheckRows(const QJsonArray& items, const std::vector<DeviceRow>& read, bool bits, int version,
               std::bitset<65536>& seen, const QString& what)
{
    size_t r = 0;
    const auto mark = [&](int at) {
        FUZZ_CHECK(at < 65536, "%s runs past 65535", qPrintable(what));
        FUZZ_CHECK(!seen.test(size_t(at)), "%s: address %d twice", qPrintable(what), at);
        seen.set(size_t(at));
    };
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QJsonObject item = items[i].toObject();
        const int address = item.value(QStringLiteral("address")).toInt();
        if (IsRun(item, version)) {
            FUZZ_CHECK(item.size() == 2, "%s item %lld: a run with %lld keys", qPrintable(what), qlonglong(i + 1),
                       qlonglong(item.size()));
            const std::vector<uint16_t> cells = RunOfItem(item, bits, what);
            FUZZ_CHECK(!cells.empty() && r + cells.size() <= read.size(), "%s item %lld: a run of %zu rows",
                       qPrintable(what), qlonglong(i + 1), cells.size());
            for (size_t at = 0; at < cells.size(); ++at, ++r) {
                FUZZ_CHECK(read[r].Format.Plain() && read[r].Words.empty() && read[r].Address == address + int(at) &&
                               read[r].Value == cells[at],
                           "%s item %lld: row %zu of the run", qPrintable(what), qlonglong(i + 1), at + 1);
                mark(address + int(at));
            }
            continue;
        }
        FUZZ_CHECK(r < read.size(), "%s: %lld items in the text, %zu rows read", qPrintable(what),
                   qlonglong(items.size()), read.size());
        const DeviceRow& row = read[r++];
        // A behaviour is a key of its own: the row's form is in the others.
        const bool moves = item.contains(QStringLiteral("behaviour"));
        const qsizetype keys = item.size() - (moves ? 1 : 0);
        const bool typed = !bits && (keys > 2 || item.contains(QStringLiteral("words")));
        FUZZ_CHECK(keys == 2 || typed, "%s item %lld has %lld keys", qPrintable(what), qlonglong(i + 1),
                   qlonglong(item.size()));
        FUZZ_CHECK(moves == row.Moves.has_value() &&
                       (!moves || item.value(QStringLiteral("behaviour")).toObject().value(QStringLiteral("kind")) ==
                                      KindName(row.Moves->Kind)),
                   "%s item %lld: behaviour", qPrintable(what), qlonglong(i + 1));
        FUZZ_CHECK(address == row.Address, "%s item %lld: address %u", qPrintable(what), qlonglong(i + 1),
                   unsigned(row.Address));
        const ValueFormat format = typed ? FormOfItem(item) : ValueFormat{};
        FUZZ_CHECK(row.Format == format, "%s item %lld: form %s", qPrintable(what), qlonglong(i + 1),
                   qPrintable(FormatLabel(row.Format)));
        if (!typed) {
            FUZZ_CHECK(item.value(QStringLiteral("value")).toDouble() == row.Value, "%s item %lld: value %u",
                       qPrintable(what), qlonglong(i + 1), unsigned(row.Value));
        } else if (format.Plain()) {
            // A plain value is a whole number 0 to 65535, or the one of "words".
            const double value = item.contains(QStringLiteral("words"))
                                     ? item.value(QStringLiteral("words")).toArray().at(0).toDouble()
                                     : item.value(QStringLiteral("value")).toDouble();
            FUZZ_CHECK(value == row.Value && row.Words.empty(), "%s item %lld: plain value %u", qPrintable(what),
                       qlonglong(i + 1), unsigned(row.Value));
        } else {
            const std::optional<std::vector<uint16_t>> words = WordsOfItem(item, format);
            if (words) {
                FUZZ_CHECK(row.Value == 0 && row.Words == *words, "%s item %lld: registers of %s", qPrintable(what),
                           qlonglong(i + 1), qPrintable(FormatLabel(format)));
            } else {
                const QByteArray shown = DecodeValue(format, row.Words.data()).toLatin1();
                double nearest = 0;
                std::from_chars(shown.constData(), shown.constData() + shown.size(), nearest);
                FUZZ_CHECK(row.Value == 0 && nearest == item.value(QStringLiteral("value")).toDouble(),
                           "%s item %lld: %s read for the number %.17g", qPrintable(what), qlonglong(i + 1),
                           shown.constData(), item.value(QStringLiteral("value")).toDouble());
            }
        }
        FUZZ_CHECK(!bits || row.Value <= 1, "%s item %lld: value %u in a bit table", qPrintable(what), qlonglong(i + 1),
                   unsigned(row.Value));
        for (int at = row.Address; at < row.Address + row.Format.Registers(); ++at)
            mark(at);
    }
    FUZZ_CHECK(r == read.size(), "%s: %zu rows read, %zu given", qPrintable(what), read.size(), r);
}

// The cells of one table against the runs read of them, an item a run.
void CheckCells(const QJsonArray& items, const std::vector<CellRun>& read, bool bits, int version,
                std::bitset<65536>& seen, const QString& what)
{
    FUZZ_CHECK(size_t(items.size()) == read.size(), "%s: %lld items in the text, %zu read", qPrintable(what),
               qlonglong(items.size()), read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        const QJsonObject item = items[qsizetype(i)].toObject();
        FUZZ_CHECK(item.size() == 2, "%s item %zu has %lld keys", qPrintable(what), i + 1, qlonglong(item.size()));
        FUZZ_CHECK(item.value(QStringLiteral("address")).toInt() == read[i].Address, "%s item %zu: address %u",
                   qPrintable(what), i + 1, unsigned(read[i].Address));
        const std::vector<uint16_t> cells =
            IsRun(item, version) ? RunOfItem(item, bits, what)
                                 : std::vector<uint16_t>{uint16_t(item.value(QStringLiteral("value")).toInt())};
        FUZZ_CHECK(!IsRun(item, version) || item.value(QStringLiteral("value")).isUndefined(),
                   "%s item %zu: a run with a value", qPrintable(what), i + 1);
        FUZZ_CHECK(read[i].Values == cells, "%s item %zu: the cells read", qPrintable(what), i + 1);
        for (size_t at = 0; at < cells.size(); ++at) {
            const size_t address = read[i].Address + at;
            FUZZ_CHECK(!bits || cells[at] <= 1, "%s item %zu: value %u in a bit table", qPrintable(what), i + 1,
                       unsigned(cells[at]));
            FUZZ_CHECK(address < 65536, "%s item %zu runs past 65535", qPrintable(what), i + 1);
            FUZZ_CHECK(!seen.test(address), "%s: address %zu twice", qPrintable(what), address);
            seen.set(address);
        }
    }
}

void CheckDevice(const QJsonObject& object, const DeviceDescription& device, int version)
{
    const bool version1 = version == 1;
    FUZZ_CHECK(device.DeviceAddress >= 1 && device.DeviceAddress <= 247, "device address %d", device.DeviceAddress);
    for (const QByteArray* text :
         {&device.Identity.Vendor, &device.Identity.Product, &device.Identity.Version, &device.Identity.ServerId})
        FUZZ_CHECK(text->size() <= MaxIdentityText, "an identity text of %lld bytes", qlonglong(text->size()));
    const QJsonObject cells = object.value(QStringLiteral("cells")).toObject();
    FUZZ_CHECK(!version1 || object.value(QStringLiteral("cells")).isUndefined(), "cells in version 1");
    for (int table = 0; table < DeviceTables; ++table) {
        const QString name = DeviceListName(table);
        const bool bits = table < 2;
        auto listed = std::make_unique<std::bitset<65536>>();
        CheckRows(object.value(name).toArray(), device.Rows[table], bits, version, *listed, name);
        auto cellsSeen = std::make_unique<std::bitset<65536>>();
        CheckCells(cells.value(name).toArray(), device.Cells[table], bits, version, *cellsSeen,
                   QStringLiteral("cells.") + name);
        FUZZ_CHECK((*listed & *cellsSeen).none(), "%s: a cell that a row lists", qPrintable(name));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    BusDescription bus;
    try {
        bus = ParseDeviceFile(text);
    } catch (const EDeviceFile& refused) {
        FUZZ_CHECK(!refused.Place.isEmpty() && !refused.Reason.isEmpty(), "refused without place or reason: %s",
                   qPrintable(refused.Message));
        // One line of bounded length, whatever the text holds.
        for (const QChar c : refused.Message)
            FUZZ_CHECK(c.unicode() >= 0x20 && (c.unicode() < 0x7F || c.unicode() > 0x9F),
                       "a control character in the message: %s", qPrintable(refused.Message));
        FUZZ_CHECK(refused.Message.size() < 2000, "a message of %lld characters", qlonglong(refused.Message.size()));
        if (refused.Reason.startsWith(QLatin1String("is given twice"))) {
            QByteArray json = text;
            if (json.startsWith("\xEF\xBB\xBF"))
                json.remove(0, 3);
            FUZZ_CHECK(HasKeyGivenTwice(json), "refused for a key given twice that is not: %s",
                       qPrintable(refused.Message));
        }
        return 0;
    }
    QByteArray json = text;
    if (json.startsWith("\xEF\xBB\xBF"))
        json.remove(0, 3);
    FUZZ_CHECK(!HasKeyGivenTwice(json), "read a text with a key given twice");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject(), "read a text that is no JSON object");
    const QJsonObject root = document.object();
    FUZZ_CHECK(root.value(QStringLiteral("format")).toString() == QLatin1String("varnel-device"), "read another format");
    const double version = root.value(QStringLiteral("version")).toDouble();
    FUZZ_CHECK(version == 1.0 || version == 2.0 || version == 3.0, "read version %g", version);
    FUZZ_CHECK(bus.BusMode == root.value(QStringLiteral("busMode")).toBool(), "bus mode read as %d", int(bus.BusMode));

    if (version == 1.0) {
        FUZZ_CHECK(bus.Devices.size() == 1, "%zu devices from version 1", bus.Devices.size());
        CheckDevice(root, bus.Devices[0], 1);
    } else {
        const QJsonArray devices = root.value(QStringLiteral("devices")).toArray();
        const size_t expected = root.contains(QStringLiteral("devices")) ? size_t(devices.size()) : 1;
        FUZZ_CHECK(bus.Devices.size() == expected && expected >= 1 && expected <= 247, "%zu devices read for %zu",
                   bus.Devices.size(), expected);
        std::bitset<256> answered;
        for (size_t i = 0; i < bus.Devices.size(); ++i) {
            CheckDevice(devices[qsizetype(i)].toObject(), bus.Devices[i], int(version));
            for (const uint8_t address : bus.Devices[i].AnsweredAddresses()) {
                FUZZ_CHECK(address >= 1 && address <= 247 && !answered.test(address),
                           "address %u answered by a second device", unsigned(address));
                answered.set(address);
            }
        }
    }

    const QByteArray written = DeviceFileText(bus);
    BusDescription again;
    try {
        again = ParseDeviceFile(written);
    } catch (const EDeviceFile& refused) {
        FUZZ_CHECK(false, "its own text refused: %s\n%s", qPrintable(refused.Message), written.constData());
    }
    FUZZ_CHECK(DeviceFileText(again) == written, "written again differently:\n%s", written.constData());
    return 0;
}
