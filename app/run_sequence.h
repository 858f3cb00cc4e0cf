// The run of the tool, from the banner to the exit status.
#pragma once

// Where the EEPROM file's path stands on the command line. It reaches open_eeprom_file as it is,
// in the encoding that procedure takes.
constexpr int eeprom_file_argument = 2;

// The whole run: banner, usage or write, exit. Never returns.
[[noreturn]] void run_eeprom_writer(int argc, char** argv);
