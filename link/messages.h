// Every text the tool prints, in one place, each with its line end as it goes out: CR LF, twice
// where an empty line follows; the file-not-found message ends in a bare LF and the progress line
// in a bare CR, which lets the next one overwrite it. Everything goes to standard output.
// This header sits in the lowest layer, so that the run sequence and the device link share it.
#pragma once

constexpr char banner_text[] =
    "EEPROM-Writer for Quillbox\t2011-07-02\r\n"
    "This tool writes a file to the external EEPROM of the Quillbox\r\n\r\n";

// Where the usage text sends readers for more information.
constexpr char information_address[] = "https://quillbox.example.org/eeprom-writer";

// printf formats: the address above, then the invocation name twice.
constexpr char usage_format[] =
    "For more information visit: %s\r\n\r\n"
    "Usage: %s <port> <file>\r\n"
    "Example: %s COM1 eeprom.bin\r\n\r\n";

// A printf format: the percentage of the highest address.
constexpr char progress_format[] = "Writing to EEPROM... %07.3f%%\r";

constexpr char open_failure[] = "Failed to open specified serial port.\r\n";
constexpr char configure_failure[] = "Failed to configure specified serial port.\r\n";
constexpr char close_failure[] = "Failed to close serial port.\r\n";
constexpr char file_not_found[] = "EEPROM-file not found.\n";
constexpr char file_read_failure[] = "Error: Reading the EEPROM-file failed.\r\n";
constexpr char file_too_large[] = "Error: EEPROM-file too large.\r\n";
constexpr char implausible_answer[] =
    "Error: Implausible answer from Quillbox. Writing the EEPROM failed.\r\n";
constexpr char no_answer[] = "Error: No answer from Quillbox. Writing the EEPROM failed.\r\n";
constexpr char no_null_device[] = "Error: Cannot open /dev/null.\r\n";

// Prints `message` as it stands.
void say(const char* message);

// Prints `message`, then ends the process with status 1: a failure ends the run where it is met.
[[noreturn]] void fail(const char* message);
