#pragma once
// The settings file modbus_cfg.ini remembers the port number and the
// bit-rate index between runs (section Main, keys PortNo, Baud), and whether
// bus mode is on (section Options, key FastReply, 1 or 0). The file sits
// beside the executable, or in the user's configuration folder where the
// program's folder takes no files (see AppPaths.h). Options/FrameGapMs, the
// longest gap inside a frame that bus mode tolerates, is only read: an
// operator behind a slower adapter sets it in the file.
//
// The protocol additions of "从站选项" sit in Options too: MoreFunctions and
// Broadcast (1 or 0) and MoreAddresses, the list as the operator typed it
// ("2, 5-8"). Like FastReply, each is written only once it has been used.
#include "modbus/ProtocolOptions.h"

#include <QString>

#include <cstdint>

class TForm1;

void LoadPortSettings(TForm1& form);
// Writes PortNo and Baud, then FastReply where bus mode is on or the file
// already holds the key: a file of an operator who never used bus mode stays
// as it always was; then the protocol additions (SaveProtocolOptions). Called
// at close, when the settings dialog ends with OK and when the bus-mode box
// is clicked, so that a crash or a kill loses nothing chosen before it; each
// key's write replaces the file whole (TIniFile).
void SavePortSettings(TForm1& form);

// Bus mode as the file has it; off without the key.
bool LoadFastReply();

// The tolerated gap inside a bus-mode frame in ms, 0 to 1000; the default
// without the key.
uint32_t LoadFrameGapMs();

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
