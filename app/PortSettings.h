#pragma once
// The settings file as the main window uses it (see SettingsFile.h for the
// file and its keys): read once while the window is built, written when it
// closes.
#include "app/SettingsFile.h"

class TForm1;

// Applies PortNo, then the Baud index, to the window's serial component.
void LoadPortSettings(TForm1& form);
// Writes PortNo, Baud and FastReply (SavePortAndMode), then the protocol
// additions (SaveProtocolOptions).
void SavePortSettings(TForm1& form);
