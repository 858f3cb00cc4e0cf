// When answers go out: after --latency-us and --jitter-us, and with --line-rate one byte time
// apart, as a real line would carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "sim/device.h"
#include "sim/options.h"

struct pacing {
    std::int64_t latency_us = 0;
    std::int64_t jitter_us = 0;
    bool line_rate = false;
    std::mt19937_64 jitter;             // seeded from --seed: the same seed, the same delays
    std::int64_t wake_lateness_ns = 0;  // how late a sleep tends to return
};

pacing pacing_of(const options& opts);

// The monotonic clock, in nanoseconds.
std::int64_t now_ns();

// A frame on its way out: its bytes, how many have gone, and when the next is due.
struct outgoing_frame {
    std::uint8_t bytes[6] = {};
    std::size_t length = 0;
    std::size_t sent = 0;
    std::int64_t first_due_ns = 0;
    std::int64_t step_ns = 0;  // between one byte and the next; 0: all at once
};

bool frame_pending(const outgoing_frame& f);

// When the next byte of the frame is due.
std::int64_t next_due_ns(const outgoing_frame& f);

// Makes `f` the frame of answer `a` to a data byte read at `read_ns`.
void plan_frame(pacing& p, outgoing_frame& f, const answer& a, std::int64_t read_ns);

// Sleeps until `target_ns`, a moment close at hand, aiming early by how late sleeps have been
// returning; a stop request cuts it short.
void sleep_until(pacing& p, std::int64_t target_ns);

enum class write_result { done, blocked, failed };

// Writes what of `f` is due by now to the non-blocking line `fd`.
write_result write_due(outgoing_frame& f, int fd);
