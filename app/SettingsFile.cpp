/*
 * Reads and writes the settings file through short-lived TIniFile objects, so no state is kept
 * here between calls. The loaders replace a missing key by a default and bring most numbers into
 * range, so callers get usable values whatever was typed into the file. The savers look at what
 * the file already holds before they write an optional key, and put all their writes inside one
 * update. The Tcp section and the tolerated gap have loaders but no writer.
 */
#include "app/SettingsFile.h"

#include "framework/AppPaths.h"
#include "framework/IniFile.h"
#include "modbus/BusReception.h"
#include "serial/TSeryCommDevice.h"

#include <algorithm>

namespace {
const QString MainSection = QStringLiteral("Main");
const QString PortNoKey = QStringLiteral("PortNo");
const QString BaudKey = QStringLiteral("Baud");
const QString OptionsSection = QStringLiteral("Options");
const QString FastReplyKey = QStringLiteral("FastReply");
const QString ToleratedGapKey = QStringLiteral("FrameGapMs");  // bus mode's tolerated gap, by its name in the file
const QString MoreFunctionsKey = QStringLiteral("MoreFunctions");
const QString BroadcastKey = QStringLiteral("Broadcast");
const QString MoreAddressesKey = QStringLiteral("MoreAddresses");
const QString TcpSection = QStringLiteral("Tcp");
const QString ListenKey = QStringLiteral("Listen");
const QString RtuOverTcpKey = QStringLiteral("RtuOverTcp");
const QString MaxConnectionsKey = QStringLiteral("MaxConnections");
const QString IdleTimeoutKey = QStringLiteral("IdleTimeoutMs");
constexpr int MaxToleratedGapMs = 1000;
constexpr int DefaultPortNo = 1;
constexpr int FirstBaudOutOfTable = 15;

// Compares key names without regard to case, so a key typed by hand as "fastreply" counts as
// present.
bool HoldsKey(const TIniFile& ini, const QString& section, const QString& key)
{
    return ini.ReadSection(section).contains(key, Qt::CaseInsensitive);
}

// A switch is written once it has been on: on, or already in the file.
void WriteSwitch(TIniFile& ini, const QString& key, bool on)
{
    // Switching off writes 0 over an earlier 1; without that the old 1 would be read back at the
    // next start. Off with no key in the file writes nothing.
    if (on || HoldsKey(ini, OptionsSection, key))
        ini.WriteInteger(OptionsSection, key, on ? 1 : 0);
}
void WritePortAndMode(TIniFile& ini, int portNo, int baudIndex, bool busMode)
{
    ini.WriteInteger(MainSection, PortNoKey, portNo);
    ini.WriteInteger(MainSection, BaudKey, baudIndex);
    WriteSwitch(ini, FastReplyKey, busMode);
}

void WriteProtocolOptions(TIniFile& ini, const ProtocolOptions& options, const QString& addressText)
{
    WriteSwitch(ini, MoreFunctionsKey, options.MoreFunctions);
    WriteSwitch(ini, BroadcastKey, options.Broadcast);
    // Only there to receive the parsed addresses; what counts is whether the parse succeeds.
    std::vector<uint8_t> inFile;
    const bool fileHoldsList = HoldsKey(ini, OptionsSection, MoreAddressesKey) &&
                               ParseAddressList(ini.ReadString(OptionsSection, MoreAddressesKey, QString()), inFile);
    // An empty text clears a list that parses but leaves a refused entry standing. A text that is
    // not empty replaces either one.
    if (!addressText.isEmpty() || fileHoldsList)
        ini.WriteString(OptionsSection, MoreAddressesKey, addressText);
}
}  // namespace

SavedPort LoadSavedPort()
{
    const TIniFile ini(SettingsFilePath());
    SavedPort saved;
    saved.PortNo = ini.ReadInteger(MainSection, PortNoKey, DefaultPortNo);
    saved.BaudIndex = ini.ReadInteger(MainSection, BaudKey, DefaultBaudIndex);
    // Only the upper end is replaced here: 15 becomes the default index, while 14 and -1 pass
    // unchanged.
    if (saved.BaudIndex >= FirstBaudOutOfTable)
        saved.BaudIndex = DefaultBaudIndex;
    return saved;
}

bool LoadFastReply()
{
    // Exactly 1 means on; any other number, 2 included, reads as off.
    return TIniFile(SettingsFilePath()).ReadInteger(OptionsSection, FastReplyKey, 0) == 1;
}

uint32_t LoadToleratedGapMs()
{
    const int ms = TIniFile(SettingsFilePath()).ReadInteger(OptionsSection, ToleratedGapKey, int(DefaultToleratedGapMs));
    // Clamped while still signed: -5 becomes 0, where a cast first would make it a huge number and
    // so the longest gap.
    return uint32_t(std::clamp(ms, 0, MaxToleratedGapMs));
}

// Takes an open file rather than a path, so the parsing does not depend on where the settings file
// lies.
SavedTcp ReadTcpSettings(const TIniFile& ini)
{
    SavedTcp saved;
    // The key an entry stands under decides its framing: the comparison below is true for
    // RtuOverTcp's entries alone.
    for (const QString& key : {ListenKey, RtuOverTcpKey}) {
        const QString list = ini.ReadString(TcpSection, key, QString());
        for (const QString& item : list.split(u',', Qt::SkipEmptyParts)) {
            const QString entry = item.trimmed();
            // SkipEmptyParts drops the gap in "1502,,1503" but not the blank in "1502, ,1503";
            // that one is empty only after trimming and would otherwise land in Refused.
            if (entry.isEmpty())
                continue;
            if (const std::optional<ListenAddress> address = ParseListenAddress(entry, key == RtuOverTcpKey))
                saved.Listeners.push_back(*address);
            else
                saved.Refused.append(key + u'=' + entry);
        }
    }
    // Left unset without the key, so that the caller can tell "not given" from a number and put
    // its own default. A number in the file is clamped: 0 becomes 1, 5000 becomes 1024.
    if (HoldsKey(ini, TcpSection, MaxConnectionsKey))
        saved.MaxConnections = std::clamp(ini.ReadInteger(TcpSection, MaxConnectionsKey, 32), 1, 1024);
    // A negative time becomes 0, which means no idle limit, not an immediate close.
    saved.IdleTimeoutMs =
        uint32_t(std::clamp<qint64>(ini.ReadInteger(TcpSection, IdleTimeoutKey, 0), 0, qint64(MaxIdleTimeoutMs)));
    return saved;
}

SavedTcp LoadTcpSettings()
{
    return ReadTcpSettings(TIniFile(SettingsFilePath()));
}

SavedProtocolOptions LoadProtocolOptions()
{
    const TIniFile ini(SettingsFilePath());
    SavedProtocolOptions saved;
    saved.Options.MoreFunctions = ini.ReadInteger(OptionsSection, MoreFunctionsKey, 0) == 1;
    saved.Options.Broadcast = ini.ReadInteger(OptionsSection, BroadcastKey, 0) == 1;
    const QString text = ini.ReadString(OptionsSection, MoreAddressesKey, QString());
    if (ParseAddressList(text, saved.Options.MoreAddresses))
        saved.AddressText = text;
    return saved;
}

// Leaves PortNo, Baud and FastReply as the file has them, so it can be called without knowing the
// port's present choice.
void SaveProtocolOptions(const ProtocolOptions& options, const QString& addressText)
{
    TIniFile ini(SettingsFilePath());
    ini.BeginUpdate();
    WriteProtocolOptions(ini, options, addressText);
    ini.EndUpdate();
}

void SaveWindowSettings(int portNo, int baudIndex, bool busMode, const ProtocolOptions& options,
                        const QString& addressText)
{
    TIniFile ini(SettingsFilePath());
    // Both groups of keys are written before EndUpdate; a key written after it would fall outside
    // the single replacement of the file.
    ini.BeginUpdate();
    WritePortAndMode(ini, portNo, baudIndex, busMode);
    WriteProtocolOptions(ini, options, addressText);
    ini.EndUpdate();
}
