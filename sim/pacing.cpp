#include "sim/pacing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "sim/stop.h"

namespace {

constexpr std::int64_t byte_time_ns = 86806;  // 10 bits at 115,200 bit/s

}  // namespace

pacing pacing_of(const options& opts) {
    return {opts.latency_us, opts.jitter_us, opts.line_rate, std::mt19937_64(opts.seed), 0};
}

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool frame_pending(const outgoing_frame& f) {
    return f.sent < f.length;
}

std::int64_t next_due_ns(const outgoing_frame& f) {
    return f.first_due_ns + static_cast<std::int64_t>(f.sent) * f.step_ns;
}

void plan_frame(pacing& p, outgoing_frame& f, const answer& a, std::int64_t read_ns) {
    std::copy(a.bytes, a.bytes + a.length, f.bytes);
    f.length = a.length;
    f.sent = 0;
    std::int64_t delay_us = p.latency_us;
    if (p.jitter_us > 0) {
        delay_us += std::uniform_int_distribution<std::int64_t>(0, p.jitter_us)(p.jitter);
    }
    f.first_due_ns = read_ns + delay_us * 1000;
    f.step_ns = 0;
    // The data byte is complete one byte time after it was read; each frame byte then takes one.
    if (p.line_rate) {
        f.first_due_ns += 2 * byte_time_ns;
        f.step_ns = byte_time_ns;
    }
}

// Relative sleeps, each to what is left, so no system needs a sleep until a given time. The
// kernel wakes us late (timer slack, a busy host), so aim early by the lateness seen so far; one
// long stall is not typical.
void sleep_until(pacing& p, std::int64_t target_ns) {
    std::int64_t aim_ns = target_ns - p.wake_lateness_ns;
    std::int64_t left_ns = aim_ns - now_ns();
    if (left_ns <= 0) {
        return;
    }
    while (left_ns > 0 && !stop_requested()) {
        timespec t{static_cast<time_t>(left_ns / 1000000000),
                   static_cast<long>(left_ns % 1000000000)};
        nanosleep(&t, nullptr);
        left_ns = aim_ns - now_ns();
    }
    std::int64_t late_ns = std::min<std::int64_t>(now_ns() - aim_ns, 300000);
    p.wake_lateness_ns += (late_ns - p.wake_lateness_ns) / 8;
}

write_result write_due(outgoing_frame& f, int fd) {
    std::size_t end = f.step_ns == 0 ? f.length : f.sent + 1;
    while (f.sent < end) {
        ssize_t n = write(fd, f.bytes + f.sent, end - f.sent);
        if (n > 0) {
            f.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && errno == EAGAIN ? write_result::blocked : write_result::failed;
        }
    }
    return write_result::done;
}
