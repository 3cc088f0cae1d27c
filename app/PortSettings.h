#pragma once
// The settings file as the main window uses it (see SettingsFile.h for the
// file and its keys): read once while the window is built; written when it
// closes, when the settings dialog ends with OK and when bus mode is switched.
#include "app/SettingsFile.h"

class TForm1;

// Applies PortNo, then the Baud index, to the window's serial component.
void LoadPortSettings(TForm1& form);
// Writes PortNo, Baud, FastReply and the protocol additions, in one
// replacement of the file (SaveWindowSettings). Called at close, when the
// settings dialog ends with OK and when the bus-mode box is clicked, so that
// a crash or a kill loses nothing chosen before it.
void SavePortSettings(TForm1& form);
