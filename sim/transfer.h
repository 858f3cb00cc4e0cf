// The bookkeeping of a transfer: whether one is open, its timing, and the account given when it
// ends (a line on stderr, and with --stats the figures in a file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct transfer_record {
    bool open = false;
    std::uint64_t data_bytes = 0;
    std::int64_t first_read_ns = 0;      // when the first data byte was read
    std::int64_t last_read_ns = 0;       // when the last one was
    std::int64_t answered_ns = 0;        // when the last frame was written (or the byte handled)
    std::vector<double> turnarounds_us;  // frame written to next data byte read
};

void open_transfer(transfer_record& t);

// A data byte read at `read_ns`; it is the transfer's first while no byte has been handled.
void note_byte_read(transfer_record& t, std::int64_t read_ns);

// The byte has been handled (answered or not) at `answered_ns`; `data_bytes` have come in all.
void note_byte_handled(transfer_record& t, std::uint64_t data_bytes, std::int64_t answered_ns);

// The "key value" lines of the stats file.
std::string stats_text(const transfer_record& t);

// Ends the transfer: a line on stderr that names `why` (none when it is nullptr), and its timing
// into `stats_path` when that is not empty.
void close_transfer(transfer_record& t, const char* why, const std::string& stats_path);
