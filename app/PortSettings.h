#pragma once
// The settings file modbus_cfg.ini beside the executable remembers the port
// number and the bit-rate index between runs (section Main, keys PortNo, Baud),
// and whether bus mode is on (section Options, key FastReply, 1 or 0).
class TForm1;

void LoadPortSettings(TForm1& form);
// Writes PortNo and Baud, then FastReply where bus mode is on or the file
// already holds the key: a file of an operator who never used bus mode stays
// as it always was.
void SavePortSettings(TForm1& form);

// Bus mode as the file has it; off without the key.
bool LoadFastReply();
