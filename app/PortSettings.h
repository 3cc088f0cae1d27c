#pragma once
// The settings file modbus_cfg.ini beside the executable remembers the port
// number and the bit-rate index between runs (section Main, keys PortNo, Baud).
class TForm1;

void LoadPortSettings(TForm1& form);
void SavePortSettings(TForm1& form);
