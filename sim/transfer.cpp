/*
 * Keeps the timing of one transfer: open_transfer clears the record, each data byte calls
 * note_byte_read and then note_byte_handled, and close_transfer reports on stderr and writes
 * stats_text's lines to a file. A turnaround runs from one byte's handling to the next byte's
 * read.
 */
#include "sim/transfer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/files.h"

namespace {

std::string one_decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

double median(const std::vector<double>& sorted) {
    std::size_t n = sorted.size();
    if (n == 0) {
        return 0;
    }
    // With 4 samples the median averages sorted[1] and sorted[2]; with 5 it is sorted[2].
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// Nearest rank: the smallest sample that at least 99 % of the samples do not exceed.
double p99(const std::vector<double>& sorted) {
    if (sorted.empty()) {
        return 0;
    }
    // For 150 samples, 0.99 × 150 = 148.5 rounds up to rank 149, index 148.
    auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(sorted.size())));
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

void open_transfer(transfer_record& t) {
    t = transfer_record{};
    t.open = true;
}

void note_byte_read(transfer_record& t, std::int64_t read_ns) {
    // data_bytes stays 0 until the first note_byte_handled, so only the first read sets
    // first_read_ns; each later read adds a turnaround.
    if (t.data_bytes == 0) {
        t.first_read_ns = read_ns;
    } else {
        t.turnarounds_us.push_back(static_cast<double>(read_ns - t.answered_ns) / 1000.0);
    }
    t.last_read_ns = read_ns;
}

void note_byte_handled(transfer_record& t, std::uint64_t data_bytes, std::int64_t answered_ns) {
    t.data_bytes = data_bytes;
    t.answered_ns = answered_ns;
}

std::string stats_text(const transfer_record& t) {
    std::vector<double> sorted = t.turnarounds_us;
    std::sort(sorted.begin(), sorted.end());
    // From the first read to the last handling; 0 while no byte has been handled.
    std::int64_t active_us = t.data_bytes == 0 ? 0 : (t.answered_ns - t.first_read_ns) / 1000;
    return "data_bytes " + std::to_string(t.data_bytes) + "\n" + "active_us " +
           std::to_string(active_us) + "\n" + "turnaround_median_us " +
           one_decimal(median(sorted)) + "\n" + "turnaround_p99_us " + one_decimal(p99(sorted)) +
           "\n";
}

void close_transfer(transfer_record& t, const char* why, const std::string& stats_path) {
    t.open = false;
    if (why != nullptr) {
        std::fprintf(stderr, "quillbox-sim: %s after %llu data bytes\n", why,
                     static_cast<unsigned long long>(t.data_bytes));
    }
    std::string error;
    // A failed write is only reported on stderr; the record is already closed.
    if (!stats_path.empty() && !replace_file(stats_path, stats_text(t), error)) {
        std::fprintf(stderr, "quillbox-sim: %s\n", error.c_str());
    }
}
