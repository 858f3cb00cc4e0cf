#include "app/run_sequence.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/console.h"
#include "app/eeprom_file.h"
#include "link/messages.h"
#include "link/port_name.h"
#include "link/serial_port.h"
#include "link/write_confirmation.h"

namespace {

// Ends a run that holds the port: the port is left to the process exit, but not the hold on it,
// which would outlive the tool.
[[noreturn]] void fail_releasing_hold(port_handle port, const char* message) {
    release_exclusive_hold(port);
    fail(message);
}

// Opens the EEPROM file, or ends the run with status 1: nothing has been sent yet.
std::FILE* open_eeprom_file_or_fail(port_handle port, const char* path) {
    std::FILE* file = nullptr;
    switch (open_eeprom_file(path, file)) {
        case eeprom_file_status::opened:
            return file;
        case eeprom_file_status::not_found:
            fail_releasing_hold(port, file_not_found);
        case eeprom_file_status::no_length:
            break;
    }
    fail_releasing_hold(port, file_read_failure);
}

// Feeds the file to the device, a byte and its confirmation at a time. The length is measured
// again before every byte, so a file that grows is followed and one that shrinks ends the loop.
void write_eeprom_file(port_handle port, std::FILE* file) {
    for (std::int32_t index = 0;; ++index) {
        const std::int64_t length = file_length(file);
        if (length < 0) {
            fail_releasing_hold(port, file_read_failure);
        }
        // Addresses are 32-bit signed; a longer file would wrap them.
        if (length > INT32_MAX) {
            fail_releasing_hold(port, file_too_large);
        }
        if (index >= length) {
            return;
        }
        const int value = read_byte_at(file, index);
        if (value == byte_past_end) {
            return;  // the file shrank between measuring and reading
        }
        if (value == byte_unreadable) {
            fail_releasing_hold(port, file_read_failure);
        }
        const auto byte = static_cast<std::uint8_t>(value);
        send_byte(port, byte);
        await_confirmation(port, byte, index);
    }
}

}  // namespace

void run_eeprom_writer(int argc, char** argv) {
    hold_standard_streams();
    make_console_output_immediate();
    say(banner_text);
    if (argc < 3) {
        const char* invocation_name = argc > 0 && argv[0] != nullptr ? argv[0] : "eeprom-writer";
        std::printf(usage_format, information_address, invocation_name, invocation_name);
        std::exit(0);
    }

    const std::string port_as_typed = argv[1];
    upper_case_in_place(argv[1]);
    const port_handle port = open_serial_port(argv[1], port_as_typed.c_str());
    std::FILE* file = open_eeprom_file_or_fail(port, argv[eeprom_file_argument]);
    write_eeprom_file(port, file);
    close_serial_port(port);
    std::exit(0);
}
