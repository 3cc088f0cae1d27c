#pragma once
// The settings file modbus_cfg.ini as both hosts read it, the window and the
// headless run; neither needs a widget for it. It remembers the port number
// and the bit-rate index between runs (section Main, keys PortNo, Baud), and
// whether bus mode is on (section Options, key FastReply, 1 or 0). The file
// sits beside the executable, or in the user's configuration folder where the
// program's folder takes no files (see AppPaths.h). Options/FrameGapMs, the
// longest gap inside a frame that bus mode tolerates, is only read: an
// operator behind a slower adapter sets it in the file.
//
// The protocol additions of "从站选项" sit in Options too: MoreFunctions and
// Broadcast (1 or 0) and MoreAddresses, the list as the operator typed it
// ("2, 5-8"). Like FastReply, each is written only once it has been used.
//
// Section Tcp is only read, as FrameGapMs is: an operator sets it in the
// file, and the window's saves keep it as it is.
#include "app/CommandLine.h"
#include "modbus/ProtocolOptions.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

class TIniFile;

// The port as the file has it: PortNo (1 without the key) handed on without
// a check, and the Baud index (12 without the key; 15 and above become 12, a
// negative one goes on as it is for the serial component to turn into 12).
struct SavedPort {
    int PortNo = 1;
    int BaudIndex = 12;
};
SavedPort LoadSavedPort();

// Bus mode as the file has it; off without the key.
bool LoadFastReply();

// The tolerated gap inside a bus-mode frame in ms, 0 to 1000; the default
// without the key.
uint32_t LoadToleratedGapMs();

// Section Tcp: the window's listeners, Listen (Modbus TCP) and RtuOverTcp,
// each a list of [HOST:]PORT apart by commas ("1502, 0.0.0.0:1503"), read
// as --tcp and --rtu-over-tcp read one; MaxConnections, each listener's
// connections at once (1 to 1024; without the key 32, below the command
// line's --max-connections); IdleTimeoutMs, how long a connection may stay
// idle before it is closed (0, as without the key: for ever; at most a day).
struct SavedTcp {
    std::vector<ListenAddress> Listeners;  // Listen's, then RtuOverTcp's, in the order written
    QStringList Refused;                   // the entries that are no address, as "Listen=abc"
    std::optional<int> MaxConnections;
    uint32_t IdleTimeoutMs = 0;
};
constexpr uint32_t MaxIdleTimeoutMs = 86400000;
SavedTcp LoadTcpSettings();
SavedTcp ReadTcpSettings(const TIniFile& ini);

// The protocol additions as the file has them, and the address list as it
// was typed. A list ParseAddressList refuses counts as none: no addresses and
// no text.
struct SavedProtocolOptions {
    ProtocolOptions Options;
    QString AddressText;
};
SavedProtocolOptions LoadProtocolOptions();

// Writes MoreFunctions and Broadcast where on or already in the file, and
// MoreAddresses where not empty or already in the file as a list: a value
// that is not one is left for the operator to put right in the file.
void SaveProtocolOptions(const ProtocolOptions& options, const QString& addressText);

// Writes PortNo and Baud, then FastReply where bus mode is on or the file
// already holds the key (the file of an operator who never chose bus mode
// holds no such key), then the protocol additions as SaveProtocolOptions does.
// Each save replaces the file once, with all its keys: a crash or a kill never
// leaves the port of one choice with the rate of another.
void SaveWindowSettings(int portNo, int baudIndex, bool busMode, const ProtocolOptions& options,
                        const QString& addressText);
