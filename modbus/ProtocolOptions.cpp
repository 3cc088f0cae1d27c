/*
 * Parses a typed list of device addresses and answers which addresses a device responds to. The
 * lookup is a binary search, so MoreAddresses must be in ascending order; the parser delivers its
 * list sorted, and the merge with the device's own address keeps that order.
 */
#include "modbus/ProtocolOptions.h"

#include "framework/NumericText.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

bool ProtocolOptions::Answers(uint8_t address) const
{
    return std::binary_search(MoreAddresses.begin(), MoreAddresses.end(), address);
}

// An own address of 0 is left out, and one already listed is not repeated. Own address 17 with {5,
// 20} gives {5, 17, 20}.
std::vector<uint8_t> ProtocolOptions::AnsweredAddresses(uint8_t own) const
{
    std::vector<uint8_t> addresses = MoreAddresses;
    if (own != 0 && !Answers(own))
        addresses.insert(std::lower_bound(addresses.begin(), addresses.end(), own), own);
    return addresses;
}

namespace {
// One address, read as every number the user types is (NumericText.h).
bool ParseAddress(const QString& text, int& address)
{
    int32_t number = 0;
    if (!TryStrToInt(text, number) || number < LowestDeviceAddress || number > HighestDeviceAddress)
        return false;
    address = number;
    return true;
}
}  // namespace

// On failure addresses stays untouched. Blank text succeeds with an empty list.
bool ParseAddressList(const QString& text, std::vector<uint8_t>& addresses)
{
    std::vector<uint8_t> found;
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    static const QRegularExpression dash(QStringLiteral("\\s*-\\s*"));
    QString joined = text.trimmed();
    joined.replace(dash, QStringLiteral("-"));  // "5 - 8" is a range too
    const QStringList items = joined.split(separators, Qt::SkipEmptyParts);
    for (const QString& item : items) {
        const QStringList ends = item.split(QLatin1Char('-'));
        int first = 0;
        int last = 0;
        if (ends.size() == 1) {
            if (!ParseAddress(ends[0], first))
                return false;
            last = first;
        } else if (ends.size() == 2) {
            if (!ParseAddress(ends[0], first) || !ParseAddress(ends[1], last) || last < first)
                return false;
        } else {
            return false;
        }
        for (int address = first; address <= last; ++address)
            found.push_back(uint8_t(address));
    }
    // unique removes only neighbouring duplicates, so the sort must come first: "7, 5-8" becomes
    // 5, 6, 7, 8.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    addresses = std::move(found);
    return true;
}
