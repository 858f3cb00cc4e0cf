// Serving the device's side of the line: reading data bytes, answering them, and telling where
// one transfer ends and the next begins.
//
// Words used here:
//   line       what the device is reached by: a pseudo-terminal, or with --port a serial port.
//   far end    the programs that hold a pseudo-terminal's slave open. The kernel reports their
//              last close, whoever they were and however many, as a hang-up of the master, and
//              reports no open at all: the hang-up is the one fact this file relies on.
//   free line  the pseudo-terminal the port link points at, on which nothing has shown yet.
//   busy line  the pseudo-terminal of the transfer being served. A transfer takes the free line
//              when its first data byte or its hang-up shows, and the link moves on at once to a
//              fresh next line. No program can open a busy line by the link after that, so its
//              last close stays to be seen, however late the simulator looks (a program that
//              closes and opens again meets the next line, never the old one once more), and each
//              program meets a line of its own, with no frame and no hold left over; only the
//              settings carry over, as on a serial port.
//   next line  the line the link points at while a transfer is busy. Programs may open it at
//              once; what they write waits there, unread, until the busy line has hung up, and
//              is then the next transfer: the device serves one transfer at a time, in turn.
//   pending    data bytes read and not yet answered: one frame goes out at a time, and the next
//              byte waits for it, as on the device.
//   due frame  the answer to the last byte stored, sent when the pacing says.
//
// States of a pseudo-terminal: a free line alone (no transfer) -> a busy line and a next line (a
// transfer) -> at the busy line's hang-up it is closed and the next line is the free line. A
// program that opened the free line just before the link moved on shares the transfer, as it
// would share a port it opened before the first byte.
// --port: one line, which shows no open or close: a data byte begins a transfer and a second in
// which nothing crosses the line ends it.
#include "sim/serve.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "sim/command.h"
#include "sim/line.h"
#include "sim/pacing.h"
#include "sim/port_link.h"
#include "sim/stop.h"
#include "sim/terminal.h"
#include "sim/transfer.h"

namespace {

constexpr std::int64_t idle_end_ns = 1000000000;  // --port: a quiet line ends a transfer
constexpr int longest_wait_ms = 1000;             // a wait with nothing due still ends
constexpr std::int64_t near_ns = 2000000;  // closer than this, a frame is slept out, not polled
constexpr int image_not_saved = 3;         // the exit status when the last save failed

// What one round of serving came to.
enum class outcome { go_on, stop, command_ended, hung_up, line_failed };

struct server {
    server(const options& o, device_state& d, image_file& i)
        : opts(o), device(d), image(i), pty(o.port_path.empty()), pace(pacing_of(o)) {}

    const options& opts;
    device_state& device;
    image_file& image;
    bool pty;
    int line = -1;           // the free or busy pseudo-terminal's master, or the serial port
    bool seen_held = false;  // what look_at_far_end keeps of the line
    int next_line = -1;      // while a pseudo-terminal is busy: the line the link points at
    std::string next_path;
    termios next_as_made{};  // the next line's settings when it was opened
    port_link link;          // a pseudo-terminal's path for programs
    std::string name;        // what programs open: the link, or the serial port
    std::deque<std::uint8_t> pending;
    outgoing_frame frame;
    bool hang_up_after_frame = false;
    bool blocked = false;  // the far end does not read; the frame waits for room
    transfer_record transfer;
    pacing pace;
    command_run command;
};

// Returns false, with a message, when the image could not be saved.
bool save_image_now(server& s) {
    std::string error;
    if (!s.image.path.empty() && !save_image(s.image, s.device.image, error)) {
        std::fprintf(stderr, "quillbox-sim: cannot save the image: %s\n", error.c_str());
        return false;
    }
    return true;
}

outcome line_lost(const server& s, const std::string& why) {
    std::fprintf(stderr, "quillbox-sim: lost the line %s: %s\n", s.name.c_str(), why.c_str());
    return outcome::line_failed;
}

// A transfer takes the free line, and the link moves on to a fresh one.
outcome begin_transfer(server& s) {
    start_transfer(s.device);
    open_transfer(s.transfer);
    std::string error;
    if (!s.pty) {
        return outcome::go_on;
    }
    if (open_pseudo_terminal(s.next_line, s.next_path, error) &&
        tcgetattr(s.next_line, &s.next_as_made) != 0) {
        error =
            std::string("cannot read the settings of ") + s.next_path + ": " + std::strerror(errno);
    }
    if (!error.empty() || !point_port_link(s.link, s.next_path, error)) {
        return line_lost(s, error);
    }
    return outcome::go_on;
}

// The busy line has hung up: it goes, and the next line is the free one, set up as the far end
// left the port.
void free_the_port(server& s) {
    carry_settings_over(s.line, s.next_line, s.next_as_made);
    close(s.line);
    s.line = s.next_line;
    s.next_line = -1;
    s.seen_held = false;
}

// A transfer ends while serving goes on. The account comes last: whoever waits for it finds the
// port free and the image saved.
void end_transfer(server& s, const char* why) {
    s.frame = outgoing_frame{};
    s.blocked = false;
    if (s.pty) {
        free_the_port(s);
    }
    save_image_now(s);
    close_transfer(s.transfer, why, s.opts.stats_path);
}

// Stores a data byte by the device's rule and works out its answer, which the caller sends or,
// with nobody to read it, drops.
answer store_byte(server& s, std::uint8_t byte) {
    note_byte_read(s.transfer, now_ns());
    return receive_data_byte(s.device, byte);
}

// Stores the pending bytes of a far end that has gone, answering none; the due frame is dropped,
// but not the hang-up that was to follow it. Returns false when the device hangs up.
bool store_pending_unanswered(server& s) {
    bool hang_up = frame_pending(s.frame) && s.hang_up_after_frame;
    if (frame_pending(s.frame)) {
        note_byte_handled(s.transfer, s.device.data_bytes, now_ns());
        s.frame = outgoing_frame{};
    }
    while (!hang_up && !s.pending.empty()) {
        hang_up = store_byte(s, s.pending.front()).hang_up;
        s.pending.pop_front();
        note_byte_handled(s.transfer, s.device.data_bytes, now_ns());
    }
    s.pending.clear();
    return !hang_up;
}

// What reading all there is of the line came to.
enum class read_end { drained, far_end_gone, failed };

// Reads all the input there is into `input`. A read of a pseudo-terminal's master whose slave
// has been closed by all first waits for what the kernel is still passing over, and then fails
// with EIO: every byte written before the last close is in `input` by then.
read_end read_input(server& s, std::vector<std::uint8_t>& input, std::string& error) {
    std::uint8_t buffer[256];
    for (;;) {
        ssize_t n = read(s.line, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return read_end::drained;
        }
        if (s.pty && (n == 0 || (n < 0 && errno == EIO))) {
            return read_end::far_end_gone;
        }
        if (n <= 0) {
            error = n == 0 ? "end of file" : std::strerror(errno);
            return read_end::failed;
        }
        input.insert(input.end(), buffer, buffer + n);
    }
}

// The first data byte of a transfer: the far end has set the line up by now, if it ever will.
void check_settings_at_first_byte(server& s, const std::vector<std::uint8_t>& input) {
    if (s.pty && !input.empty() && s.pending.empty() && s.device.data_bytes == 0) {
        check_line_settings(s.line);
    }
}

// Looks at a pseudo-terminal: its input, and whether its far end has gone. With `final` (a stop)
// everything read is stored unanswered.
outcome look_at_pseudo_terminal(server& s, bool final) {
    bool hung_up = look_at_far_end(s.line, s.seen_held) == far_end::gone;
    // While a frame is due the next byte waits where it is, unless its far end has gone.
    if ((!final && !hung_up && frame_pending(s.frame)) ||
        (!hung_up && !master_pollable(s.seen_held))) {
        return outcome::go_on;
    }
    std::vector<std::uint8_t> input;
    std::string error;
    read_end end = read_input(s, input, error);
    if (end != read_end::failed && !s.transfer.open && (hung_up || !input.empty())) {
        if (begin_transfer(s) != outcome::go_on) {
            return outcome::line_failed;
        }
        // Only a hang-up seen once the link has moved on is sure to be the last: a program may
        // have opened the line again between the look and the move.
        end = read_input(s, input, error);
    }
    if (end == read_end::failed) {
        return line_lost(s, error);
    }
    check_settings_at_first_byte(s, input);
    s.pending.insert(s.pending.end(), input.begin(), input.end());
    if (end == read_end::far_end_gone || (final && s.transfer.open)) {
        if (!store_pending_unanswered(s)) {
            return outcome::hung_up;
        }
    }
    if (end == read_end::far_end_gone) {
        end_transfer(s, "port closed");
    }
    return outcome::go_on;
}

// When the line last carried something either way: a late frame keeps the transfer going, or a
// device that answers after more than the idle time would split every transfer (--port).
std::int64_t last_traffic_ns(const server& s) {
    return std::max(s.transfer.last_read_ns, s.transfer.answered_ns);
}

// --port: a real line shows no open or close, only bytes and silence.
outcome look_at_serial_port(server& s) {
    if (frame_pending(s.frame)) {
        return outcome::go_on;
    }
    std::vector<std::uint8_t> input;
    std::string error;
    if (read_input(s, input, error) == read_end::failed) {
        return line_lost(s, error);
    }
    if (!input.empty() && !s.transfer.open) {
        begin_transfer(s);
    }
    s.pending.insert(s.pending.end(), input.begin(), input.end());
    if (s.transfer.open && s.pending.empty() && now_ns() - last_traffic_ns(s) >= idle_end_ns) {
        end_transfer(s, "line idle for 1 s; transfer ended");
    }
    return outcome::go_on;
}

// The next pending byte is stored and gets its frame planned.
outcome answer_next(server& s) {
    while (!frame_pending(s.frame) && !s.pending.empty() && s.transfer.open) {
        answer a = store_byte(s, s.pending.front());
        s.pending.pop_front();
        plan_frame(s.pace, s.frame, a, s.transfer.last_read_ns);
        s.hang_up_after_frame = a.hang_up;
        if (!frame_pending(s.frame)) {
            note_byte_handled(s.transfer, s.device.data_bytes, now_ns());
            if (a.hang_up) {
                return outcome::hung_up;
            }
        }
    }
    return outcome::go_on;
}

// Sends what of the frame is due.
outcome send_due(server& s) {
    if (!frame_pending(s.frame) || next_due_ns(s.frame) > now_ns()) {
        return outcome::go_on;
    }
    write_result r = write_due(s.frame, s.line);
    s.blocked = r == write_result::blocked;
    if (r == write_result::failed) {
        // A real port that fails is lost; a pty frame nobody can take is the far end's to miss.
        if (!s.pty) {
            return line_lost(s, std::strerror(errno));
        }
        s.frame = outgoing_frame{};
    }
    if (!frame_pending(s.frame)) {
        note_byte_handled(s.transfer, s.device.data_bytes, now_ns());
        if (s.hang_up_after_frame) {
            return outcome::hung_up;
        }
    }
    return outcome::go_on;
}

// How long poll may wait: until the frame is due, the line goes idle (--port), or the far end is
// to be looked at (where the kernel wakes nobody at an open); at most longest_wait_ms.
int poll_timeout_ms(const server& s) {
    // Bytes already read wait for no news.
    if (!frame_pending(s.frame) && !s.pending.empty() && s.transfer.open) {
        return 0;
    }
    std::int64_t wait_ns = std::int64_t{longest_wait_ms} * 1000000;
    if (frame_pending(s.frame) && !s.blocked) {
        wait_ns = std::min(wait_ns, next_due_ns(s.frame) - now_ns() - near_ns / 2);
    }
    if (!s.pty && s.transfer.open && !frame_pending(s.frame)) {
        wait_ns = std::min(wait_ns, last_traffic_ns(s) + idle_end_ns - now_ns());
    }
    if (s.pty && far_end_look_ms(s.seen_held) >= 0) {
        wait_ns = std::min(wait_ns, std::int64_t{far_end_look_ms(s.seen_held)} * 1000000);
    }
    return static_cast<int>(std::max<std::int64_t>(wait_ns, 0) / 1000000);
}

// Sleeps until something happens: a signal, input, the hang-up, room for a frame, or the time
// something is due.
outcome wait_for_news(server& s) {
    if (frame_pending(s.frame) && !s.blocked && next_due_ns(s.frame) - now_ns() < near_ns) {
        // Too close for poll's milliseconds: slept out, then sent.
        sleep_until(s.pace, next_due_ns(s.frame));
        return outcome::go_on;
    }
    pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {s.line, 0, 0}};
    if (s.blocked) {
        fds[1].events = POLLOUT;
    } else if (!frame_pending(s.frame)) {
        fds[1].events = POLLIN;
    }
    // Asked for nothing, a master still reports its hang-up, which ends a frame's wait too.
    if (s.pty && !master_pollable(s.seen_held)) {
        fds[1].fd = -1;
    }
    int r = poll(fds, 2, poll_timeout_ms(s));
    if (r < 0 && errno != EINTR) {
        return line_lost(s, std::strerror(errno));
    }
    clear_wakes();
    if (!s.pty && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        return line_lost(s, std::strerror(EIO));
    }
    return outcome::go_on;
}

// One round of serving.
outcome serve_round(server& s) {
    if (stop_requested()) {
        return outcome::stop;
    }
    outcome o = s.pty ? look_at_pseudo_terminal(s, false) : look_at_serial_port(s);
    if (o == outcome::go_on) {
        o = answer_next(s);
    }
    if (o == outcome::go_on) {
        o = send_due(s);
    }
    if (o != outcome::go_on) {
        return o;
    }
    // The COMMAND may end without ever opening the port, so look in both states.
    if (!s.transfer.open && command_ended(s.command)) {
        return outcome::command_ended;
    }
    return wait_for_news(s);
}

// Ends the serving: what is still on its way in, the lines and the link, the transfer still open
// (`why` names its end), the image, the COMMAND.
int finish(server& s, int status_without_command, const char* why) {
    if (why == nullptr && s.pty && s.line >= 0) {
        // Bytes that came before the stop are the device's, whatever came after.
        if (look_at_pseudo_terminal(s, true) == outcome::hung_up) {
            why = "hung up";
        }
    } else if (why == nullptr && s.transfer.open && !store_pending_unanswered(s)) {
        why = "hung up";
    }
    // First, so that the far end of a pty sees the hang-up at once.
    for (int* fd : {&s.line, &s.next_line}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    remove_port_link(s.link);
    if (s.transfer.open) {
        close_transfer(s.transfer, why, s.opts.stats_path);
    }
    bool saved = save_image_now(s);
    int status = s.opts.command.empty() ? status_without_command : wait_for_command(s.command);
    // An image lost is a failure, whatever the COMMAND made of its run.
    return saved ? status : image_not_saved;
}

// Opens the line and names it: a fresh pseudo-terminal behind the port link, or the serial port.
bool open_line(server& s) {
    std::string error;
    bool ok;
    if (s.pty) {
        std::string path;
        ok = open_pseudo_terminal(s.line, path, error) &&
             make_port_link(s.link, s.opts.link_path, path, error);
        s.name = s.link.path;
    } else {
        s.name = s.opts.port_path;
        ok = open_real_port(s.name, s.line, error);
    }
    if (!ok) {
        std::fprintf(stderr, "quillbox-sim: %s\n", error.c_str());
    }
    return ok;
}

}  // namespace

int serve(const options& opts, device_state& device, image_file& image) {
    server s(opts, device, image);
    if (!open_line(s)) {
        if (s.line >= 0) {
            close(s.line);
        }
        return 2;
    }
    if (opts.command.empty()) {
        // Alone on stdout, so a script can `read path`.
        std::printf("%s\n", s.name.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "quillbox-sim: a Quillbox is listening on %s; press Ctrl-C to stop\n",
                     s.name.c_str());
    } else {
        std::fprintf(stderr, "quillbox-sim: serving on %s\n", s.name.c_str());
        if (!start_command(opts.command, s.name, s.command)) {
            close(s.line);
            remove_port_link(s.link);
            return 2;
        }
    }
    for (;;) {
        switch (serve_round(s)) {
            case outcome::go_on:
                break;
            case outcome::stop:
            case outcome::command_ended:
                return finish(s, 0, nullptr);
            case outcome::hung_up:
                return finish(s, 0, "hung up");
            case outcome::line_failed:
                return finish(s, 1, nullptr);
        }
    }
}
