// The device file reader against arbitrary texts. Every input is either
// refused with an EDeviceFile that names a place and a reason, or read as a
// device that keeps the format's rules; nothing else may come out of it.
//
// For a device that is read, the oracle reads the same text with
// QJsonDocument on its own: it must be one JSON object whose "format" is
// "varnel-device" and "version" 1, and each list's rows must be the
// objects of its array, in order, with the same "address" and "value". Each
// list names an address once, coils and discrete inputs hold 0 or 1, and the
// device address is 0 to 255. Written again with DeviceText and read back, the
// device gives the same text: nothing read is lost or changed on the way.

#include "FuzzCheck.h"
#include "registers/DeviceFile.h"
#include "registers/SlaveEngine.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <bitset>
#include <memory>

namespace {

void CheckRows(const QJsonObject& root, const DeviceDescription& device)
{
    for (int table = 0; table < 4; ++table) {
        const QString name = DeviceListName(table);
        const QJsonArray rows = root.value(name).toArray();
        const std::vector<DeviceRow>& read = device.Rows[table];
        FUZZ_CHECK(size_t(rows.size()) == read.size(), "%s: %lld rows in the text, %zu read", qPrintable(name),
                   qlonglong(rows.size()), read.size());
        const bool bits = table == TSlaveEngine::Coils || table == TSlaveEngine::DiscreteInputs;
        auto listed = std::make_unique<std::bitset<65536>>();
        for (size_t i = 0; i < read.size(); ++i) {
            const QJsonObject row = rows[qsizetype(i)].toObject();
            FUZZ_CHECK(row.size() == 2, "%s row %zu has %lld keys", qPrintable(name), i + 1, qlonglong(row.size()));
            FUZZ_CHECK(row.value(QStringLiteral("address")).toDouble() == read[i].Address, "%s row %zu: address %u",
                       qPrintable(name), i + 1, unsigned(read[i].Address));
            FUZZ_CHECK(row.value(QStringLiteral("value")).toDouble() == read[i].Value, "%s row %zu: value %u",
                       qPrintable(name), i + 1, unsigned(read[i].Value));
            FUZZ_CHECK(!bits || read[i].Value <= 1, "%s row %zu: value %u in a bit table", qPrintable(name), i + 1,
                       unsigned(read[i].Value));
            FUZZ_CHECK(!listed->test(read[i].Address), "%s: address %u twice", qPrintable(name),
                       unsigned(read[i].Address));
            listed->set(read[i].Address);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    DeviceDescription device;
    try {
        device = ParseDevice(text);
    } catch (const EDeviceFile& refused) {
        FUZZ_CHECK(!refused.Place.isEmpty() && !refused.Reason.isEmpty(), "refused without place or reason: %s",
                   qPrintable(refused.Message));
        return 0;
    }
    QByteArray json = text;
    if (json.startsWith("\xEF\xBB\xBF"))
        json.remove(0, 3);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject(), "read a text that is no JSON object");
    const QJsonObject root = document.object();
    FUZZ_CHECK(root.value(QStringLiteral("format")).toString() == QLatin1String("varnel-device"), "read another format");
    FUZZ_CHECK(root.value(QStringLiteral("version")).toDouble() == 1.0, "read another version");
    FUZZ_CHECK(device.DeviceAddress >= 0 && device.DeviceAddress <= 255, "device address %d", device.DeviceAddress);
    CheckRows(root, device);

    const QByteArray written = DeviceText(device);
    DeviceDescription again;
    try {
        again = ParseDevice(written);
    } catch (const EDeviceFile& refused) {
        FUZZ_CHECK(false, "its own text refused: %s\n%s", qPrintable(refused.Message), written.constData());
    }
    FUZZ_CHECK(DeviceText(again) == written, "written again differently:\n%s", written.constData());
    return 0;
}
