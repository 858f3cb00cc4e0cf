// The Quillbox itself: what it stores and what it answers for each data byte, including the
// faults it can be told to commit. No I/O here, so tests can drive it byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::size_t image_size = 131072;  // 128 KiB of EEPROM

enum class fault_kind { echo, address, msb_first, extra_byte, cut_short, silence, hangup };

// What a fault does to the answer. Faults at the same byte add up.
enum fault_effect : unsigned {
    wrong_echo = 1U << 0,        // echo XOR 0xFF
    next_address = 1U << 1,      // address n + 1
    reversed_address = 1U << 2,  // most significant byte first
    trailing_zero = 1U << 3,     // one byte 0x00 after the frame
    first_three = 1U << 4,       // only the first three bytes of the frame
    no_frame = 1U << 5,          // nothing at all
    drop_line = 1U << 6,         // the line goes down after whatever was sent; no frame unless
                                 // first_three asks for part of one
};

// One row per kind: its name on the command line, what it does, and its line of help.
struct fault_kind_row {
    fault_kind kind;
    unsigned effects;
    const char* name;
    const char* help;
};

// The size comes from the rows: a kind added is listed, parsed and helped everywhere at once.
inline constexpr fault_kind_row fault_table[] = {
    {fault_kind::echo, wrong_echo, "echo", "right address, wrong echo (data XOR 0xFF)"},
    {fault_kind::address, next_address, "address", "wrong address (n + 1), right echo"},
    {fault_kind::msb_first, reversed_address, "msb-first",
     "address sent most significant byte first"},
    {fault_kind::extra_byte, trailing_zero, "extra-byte", "the right frame, then one byte 0x00"},
    {fault_kind::cut_short, first_three, "cut-short", "the first 3 bytes of the right frame only"},
    {fault_kind::silence, no_frame, "silence", "no frame; later bytes are served as usual"},
    {fault_kind::hangup, drop_line, "hangup",
     "no frame (with cut-short, part of one); the device drops the line"},
};

// The row of `kind`.
const fault_kind_row& row_of(fault_kind kind);

// Misbehave at data byte `index` of transfer `transfer` (from 1), or of every transfer when
// `transfer` is 0.
struct fault {
    fault_kind kind;
    std::uint64_t index;
    std::uint64_t transfer = 0;
};

struct device_state {
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(image_size, 0xFF);
    std::vector<fault> faults;
    std::uint64_t transfers = 0;   // transfers begun; the number of the current one
    std::uint64_t data_bytes = 0;  // bytes received in this transfer; n of the next one
};

// What the device sends back for one data byte.
struct answer {
    std::uint8_t bytes[6];
    std::size_t length;  // 0 when it stays silent
    bool hang_up;        // the device drops the line after whatever it answered
};

// A transfer begins when the far end opens the line; numbering starts again at 0.
void start_transfer(device_state& device);

// Stores the n-th data byte of the transfer at n % image_size and says how to answer it.
answer receive_data_byte(device_state& device, std::uint8_t byte);
