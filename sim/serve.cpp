#include "sim/serve.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "sim/command.h"
#include "sim/files.h"
#include "sim/input_split.h"
#include "sim/line.h"
#include "sim/pacing.h"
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

// The serving of one line: the device on it and each job's own state.
struct server {
    server(const options& o, device_state& d, int line, const std::string& p)
        : opts(o), device(d), fd(line), pty(o.port_path.empty()), path(p), pace(pacing_of(o)) {}

    const options& opts;
    device_state& device;
    int fd;
    bool pty;
    const std::string& path;
    port_watch watch;
    int holders = 0;                     // programs that hold the slave open, as the watch has told
    bool wrote_unread = false;           // the open transfer wrote bytes not read yet
    std::deque<std::uint8_t> unhandled;  // read, not yet answered: one frame goes out at a time
    // Read while the open transfer was not told to have written: data whose news is on its way,
    // or the terminal's echo of our frames. A write told before the close makes them data.
    std::vector<std::uint8_t> unclaimed;
    outgoing_frame frame;
    bool hang_up_after_frame = false;
    bool blocked = false;  // the far end does not read; the frame waits for room
    transfer_record transfer;
    pacing pace;
    command_run command;
};

// Returns false, with a message, when the image could not be saved.
bool save_image_now(const server& s) {
    std::string error;
    if (!s.opts.image_path.empty() && !save_image(s.opts.image_path, s.device.image, error)) {
        std::fprintf(stderr, "quillbox-sim: cannot save the image: %s\n", error.c_str());
        return false;
    }
    return true;
}

void begin_transfer(server& s) {
    start_transfer(s.device);
    open_transfer(s.transfer);
}

// A transfer ends while serving goes on: the image is saved for whoever looks at it next.
void end_transfer(server& s, const char* why) {
    s.frame = outgoing_frame{};
    s.blocked = false;
    // The account comes last: whoever waits for it finds the port free and the image saved.
    if (s.pty) {
        tidy_after_transfer(s.watch);
    }
    save_image_now(s);
    close_transfer(s.transfer, why, s.opts.stats_path);
}

outcome line_lost(const server& s) {
    std::fprintf(stderr, "quillbox-sim: lost the line %s: %s\n", s.path.c_str(),
                 std::strerror(errno));
    return outcome::line_failed;
}

// Stores a byte; returns its answer, which the caller sends or, with nobody to read it, drops.
answer take_byte(server& s, std::uint8_t byte) {
    if (s.device.data_bytes == 0 && s.pty) {
        check_line_settings(s.fd);
    }
    std::int64_t read_ns = now_ns();
    note_byte_read(s.transfer, read_ns);
    return receive_data_byte(s.device, byte);
}

// Bytes of a far end that has gone: stored by the same rule, answered to nobody. Returns false
// when the device hangs up at one of them.
bool store_unanswered(server& s, const std::uint8_t* bytes, std::size_t count) {
    bool hang_up = false;
    for (std::size_t i = 0; i < count; ++i) {
        hang_up = take_byte(s, bytes[i]).hang_up || hang_up;
        note_byte_handled(s.transfer, s.device.data_bytes, now_ns());
        if (hang_up) {
            break;
        }
    }
    return !hang_up;
}

bool store_unhandled(server& s) {
    std::vector<std::uint8_t> left(s.unhandled.begin(), s.unhandled.end());
    s.unhandled.clear();
    // The frame due is dropped, but not the hang-up that was to follow it.
    bool hang_up = frame_pending(s.frame) && s.hang_up_after_frame;
    if (frame_pending(s.frame)) {
        note_byte_handled(s.transfer, s.device.data_bytes, now_ns());
        s.frame = outgoing_frame{};
    }
    return !hang_up && store_unanswered(s, left.data(), left.size());
}

// Reads all the input there is. A read of an empty master first waits for what the kernel is
// still passing over from the slave, so this holds every byte written before the last close
// that the watch has told of.
outcome read_input(server& s, std::vector<std::uint8_t>& input) {
    std::uint8_t buffer[256];
    for (;;) {
        ssize_t n = read(s.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A pty master whose slave is closed reads EIO once it is empty.
        if (n == 0 || (n < 0 && (errno == EAGAIN || (s.pty && errno == EIO)))) {
            return outcome::go_on;
        }
        if (n < 0) {
            return line_lost(s);
        }
        input.insert(input.end(), buffer, buffer + n);
    }
}

// One transfer seen in a look at the port.
struct seen_transfer {
    bool begun_before;  // it was open before the look
    bool wrote;
    bool closed;
};

// The transfers that the news of the watch shows, in order, from the one open before them.
std::vector<seen_transfer> transfers_seen(server& s, const std::vector<port_event>& events) {
    std::vector<seen_transfer> seen;
    if (s.transfer.open) {
        seen.push_back({true, s.wrote_unread, false});
    }
    for (port_event e : events) {
        if (e == port_event::opened && s.holders++ == 0) {
            seen.push_back({false, false, false});
        } else if (e == port_event::wrote && !seen.empty() && !seen.back().closed) {
            seen.back().wrote = true;
        } else if (e == port_event::closed && s.holders > 0 && --s.holders == 0 && !seen.empty()) {
            seen.back().closed = true;
        }
    }
    return seen;
}

// Input that no program wrote: the terminal's echo of frames, which a cooked far end makes even
// after it has gone, since our own file keeps the terminal's input side running.
void report_echoes(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) {
        std::fprintf(stderr,
                     "quillbox-sim: %zu bytes came that no program wrote: echoes of frames, "
                     "not data\n",
                     bytes.size());
    }
    bytes.clear();
}

// The bytes of transfer `i` of a look: its share of the input, after what was read earlier
// and is now known to be its data.
std::vector<std::uint8_t> bytes_of(server& s, const seen_transfer& t, bool first,
                                   const std::uint8_t* share, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    if (first && t.begun_before && t.wrote) {
        bytes.swap(s.unclaimed);
    }
    bytes.insert(bytes.end(), share, share + count);
    return bytes;
}

// Gives each transfer its bytes, then begins, serves and ends them in order. With `final`
// (a stop) nothing more is answered.
outcome apply_look(server& s, const std::vector<seen_transfer>& seen,
                   std::vector<std::uint8_t>& input, bool final) {
    if (seen.empty()) {
        report_echoes(input);
        return outcome::go_on;
    }
    std::vector<bool> wrote;
    wrote.reserve(seen.size());
    for (const seen_transfer& t : seen) {
        wrote.push_back(t.wrote);
    }
    const std::vector<std::size_t> shares = split_input(wrote, input.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i].begun_before) {
            report_echoes(s.unclaimed);
            begin_transfer(s);
        }
        std::vector<std::uint8_t> bytes =
            bytes_of(s, seen[i], i == 0, input.data() + at, shares[i]);
        at += shares[i];
        if (seen[i].closed || final) {
            if (!store_unhandled(s) || !store_unanswered(s, bytes.data(), bytes.size())) {
                return outcome::hung_up;
            }
        } else {
            s.unhandled.insert(s.unhandled.end(), bytes.begin(), bytes.end());
        }
        if (seen[i].closed) {
            report_echoes(s.unclaimed);
            end_transfer(s, "port closed");
        }
    }
    // Bytes no transfer was told to write: the open one's, once it is, or echoes.
    if (at < input.size()) {
        s.unclaimed.insert(s.unclaimed.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                           input.end());
        if (!s.transfer.open || final) {
            report_echoes(s.unclaimed);
        }
    }
    return outcome::go_on;
}

constexpr int most_rereads = 16;  // a writer that never pauses must not hold a look for ever

// Reads the input, and the news again, until news and input agree: a read of the news that
// finds nothing new after a read of the input. Every byte written before any of the news read
// is then in `input`, and so is the open of whoever wrote the rest of it.
outcome read_until_settled(server& s, std::vector<port_event>& events,
                           std::vector<std::uint8_t>& input) {
    for (int reread = 0; reread < most_rereads; ++reread) {
        if (read_input(s, input) != outcome::go_on) {
            return outcome::line_failed;
        }
        std::size_t known = events.size();
        read_port_events(s.watch, s.fd, events);
        if (events.size() == known) {
            break;
        }
    }
    return outcome::go_on;
}

// What the watch has to tell, and the input that goes with it.
outcome look_at_port(server& s, bool final) {
    std::vector<port_event> events;
    read_port_events(s.watch, s.fd, events);
    bool closes = std::find(events.begin(), events.end(), port_event::closed) != events.end();
    // While a frame is due the next byte waits where it is, unless its far end has gone.
    if (!final && !closes && frame_pending(s.frame)) {
        std::vector<seen_transfer> seen = transfers_seen(s, events);
        s.wrote_unread = s.wrote_unread || (!seen.empty() && seen.back().wrote);
        return outcome::go_on;
    }
    std::vector<std::uint8_t> input;
    if (read_until_settled(s, events, input) != outcome::go_on) {
        return outcome::line_failed;
    }
    std::vector<seen_transfer> seen = transfers_seen(s, events);
    s.wrote_unread = false;
    return apply_look(s, seen, input, final);
}

// The next byte read and not yet answered gets its frame planned.
outcome answer_next(server& s) {
    while (!frame_pending(s.frame) && !s.unhandled.empty() && s.transfer.open) {
        std::uint8_t byte = s.unhandled.front();
        s.unhandled.pop_front();
        answer a = take_byte(s, byte);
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
    write_result r = write_due(s.frame, s.fd);
    s.blocked = r == write_result::blocked;
    if (r == write_result::failed) {
        // A real port that fails is lost; a pty frame nobody can take is the far end's to miss.
        if (!s.pty) {
            return line_lost(s);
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

// When the line last carried something either way: a late frame keeps the transfer going, or a
// device that answers after more than the idle time would split every transfer (--port).
std::int64_t last_traffic_ns(const server& s) {
    return std::max(s.transfer.last_read_ns, s.transfer.answered_ns);
}

// How long the next wait may last: until the frame is due, or the line goes idle (--port).
int wait_ms(server& s) {
    std::int64_t wait_ns = std::int64_t{longest_wait_ms} * 1000000;
    // Bytes already read wait for no news.
    if (!frame_pending(s.frame) && !s.unhandled.empty() && s.transfer.open) {
        return 0;
    }
    if (frame_pending(s.frame) && !s.blocked) {
        wait_ns = std::min(wait_ns, next_due_ns(s.frame) - now_ns() - near_ns / 2);
    }
    if (!s.pty && s.transfer.open && !frame_pending(s.frame)) {
        wait_ns = std::min(wait_ns, last_traffic_ns(s) + idle_end_ns - now_ns());
    }
    int ms = static_cast<int>(std::max<std::int64_t>(wait_ns, 0) / 1000000);
    return s.pty ? watch_wait_ms(s.watch, ms) : ms;
}

// Waits for news: a signal, the watch, input, room for a frame, or the time something is due.
outcome wait_for_news(server& s) {
    if (frame_pending(s.frame) && !s.blocked && next_due_ns(s.frame) - now_ns() < near_ns) {
        // Too close for poll's milliseconds: slept out, then sent.
        sleep_until(s.pace, next_due_ns(s.frame));
        return outcome::go_on;
    }
    pollfd fds[3] = {{wake_fd(), POLLIN, 0}, {s.watch.notify_fd, POLLIN, 0}, {s.fd, 0, 0}};
    if (s.blocked) {
        fds[2].events = POLLOUT;
    } else if (!frame_pending(s.frame) && (!s.pty || master_pollable(s.watch))) {
        fds[2].events = POLLIN;
    }
    // poll passes over a negative descriptor, and one asked for nothing reports only errors.
    if (fds[2].events == 0) {
        fds[2].fd = -1;
    }
    int r = poll(fds, 3, wait_ms(s));
    if (r < 0 && errno != EINTR) {
        return line_lost(s);
    }
    clear_wakes();
    if (!s.pty && (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        errno = EIO;
        return line_lost(s);
    }
    return outcome::go_on;
}

// --port: a real line shows no open or close, only bytes and silence.
outcome look_at_serial_port(server& s) {
    if (frame_pending(s.frame)) {
        return outcome::go_on;
    }
    std::vector<std::uint8_t> input;
    if (read_input(s, input) != outcome::go_on) {
        return outcome::line_failed;
    }
    if (!input.empty() && !s.transfer.open) {
        begin_transfer(s);
    }
    s.unhandled.insert(s.unhandled.end(), input.begin(), input.end());
    if (s.transfer.open && s.unhandled.empty() &&
        now_ns() - last_traffic_ns(s) >= idle_end_ns) {
        end_transfer(s, "line idle for 1 s; transfer ended");
    }
    return outcome::go_on;
}

// One round of serving.
outcome serve_round(server& s) {
    if (stop_requested()) {
        return outcome::stop;
    }
    outcome o = s.pty ? look_at_port(s, false) : look_at_serial_port(s);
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

// Ends the serving: what is still on its way in, the line, the transfer still open (`why`
// names its end), the image, the COMMAND.
int finish(server& s, int status_without_command, const char* why) {
    if (why == nullptr && s.pty) {
        // Bytes that came before the stop are the device's, whatever came after.
        if (look_at_port(s, true) == outcome::hung_up) {
            why = "hung up";
        }
    } else if (why == nullptr && s.transfer.open) {
        store_unhandled(s);
    }
    // First, so that the far end of a pty sees the hang-up at once.
    close(s.fd);
    stop_watch(s.watch);
    if (s.transfer.open) {
        close_transfer(s.transfer, why, s.opts.stats_path);
    }
    bool saved = save_image_now(s);
    int status = s.opts.command.empty() ? status_without_command : wait_for_command(s.command);
    // An image lost is a failure, whatever the COMMAND made of its run.
    return saved ? status : image_not_saved;
}

}  // namespace

int serve(const options& opts, device_state& device, int fd, const std::string& path) {
    server s(opts, device, fd, path);
    std::string error;
    if (s.pty && !start_watch(s.watch, fd, path, error)) {
        std::fprintf(stderr, "quillbox-sim: %s\n", error.c_str());
        return 2;
    }
    if (opts.command.empty()) {
        // Alone on stdout, so a script can `read path`.
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "quillbox-sim: a Quillbox is listening on %s; press Ctrl-C to stop\n",
                     path.c_str());
    } else {
        std::fprintf(stderr, "quillbox-sim: serving on %s\n", path.c_str());
        if (!start_command(opts.command, path, s.command)) {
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
