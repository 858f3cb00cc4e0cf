#include "link/write_confirmation.h"

#include <cstdio>
#include <cstdlib>

#include "link/messages.h"

namespace {

// The message comes first: a failure to close follows it with a message of its own.
[[noreturn]] void fail_and_close(port_handle port, const char* message) {
    say(message);
    discard_unsent_output(port);
    close_serial_port(port);
    std::exit(1);
}

}  // namespace

std::uint32_t frame_address(const std::uint8_t* frame) {
    return static_cast<std::uint32_t>(frame[0]) | static_cast<std::uint32_t>(frame[1]) << 8 |
           static_cast<std::uint32_t>(frame[2]) << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
}

bool frame_matches(const std::uint8_t* frame, std::uint8_t byte, std::int32_t index) {
    return frame_address(frame) == static_cast<std::uint32_t>(index) && frame[4] == byte;
}

void format_progress_line(std::int32_t address, char* line, std::size_t size) {
    std::snprintf(line, size, progress_format, static_cast<double>(address) * progress_per_address);
}

void await_confirmation(port_handle port, std::uint8_t byte, std::int32_t index) {
    const std::int64_t deadline = monotonic_milliseconds() + answer_timeout_ms;

    // Every byte of the frame is gathered before anything is checked, so a frame is never cut
    // short and the next one starts where the device means it to. The wait comes first: right
    // after the byte went out, nothing can be there yet.
    std::uint8_t frame[frame_size];
    int count = 0;
    while (count < frame_size) {
        // Past the deadline the port gets one last look: a tool held longer than the bound
        // (stopped, starved, on a paused machine) finds the frame that came in time waiting in the
        // queue.
        const bool in_time = wait_for_input(port, deadline);
        const int received = receive_bytes(port, &frame[count], frame_size - count);
        if (received == port_lost || (!in_time && count + received < frame_size)) {
            fail_and_close(port, no_answer);
        }
        count += received;
        if (!in_time) {
            // A whole frame that the wait never reported: another program changed the line under
            // us. Set it up again, so that only this frame waited out the bound.
            restore_line_settings(port);
        }
    }

    if (!frame_matches(frame, byte, index)) {
        fail_and_close(port, implausible_answer);
    }

    char line[64];
    format_progress_line(index, line, sizeof line);
    say(line);
}
