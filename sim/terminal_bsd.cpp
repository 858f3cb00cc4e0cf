#include <poll.h>

#include "sim/terminal.h"

// BSD speeds are the rates themselves (B9600 is 9600), any rate the driver takes included.
static_assert(B9600 == 9600 && B230400 == 230400, "termios speeds are not bit rates here");

namespace {

// How often the watch looks while nobody holds the slave. There is no news of an open here,
// only a master that stops reporting a hang-up.
constexpr int look_ms = 20;

}  // namespace

long bits_per_second(speed_t speed) {
    return static_cast<long>(speed);
}

// These systems tell of no open or close of a device node: a close shows only as the master's
// hang-up, and an open as its end. A close and an open between two looks are not seen.
bool start_watch(port_watch& w, int /*master*/, const std::string& /*slave_path*/,
                 std::string& /*error*/) {
    w.held = false;
    return true;
}

int watch_wait_ms(const port_watch& w, int longest_ms) {
    return w.held ? longest_ms : look_ms;
}

bool master_pollable(const port_watch& w) {
    return w.held;
}

void read_port_events(port_watch& w, int master, std::vector<port_event>& events) {
    pollfd p{master, POLLIN, 0};
    bool hung_up = poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
    if (w.held == hung_up) {
        w.held = !hung_up;
        events.push_back(hung_up ? port_event::closed : port_event::opened);
    }
    if (w.held && (p.revents & POLLIN)) {
        events.push_back(port_event::wrote);
    }
}

// The slave's last close has already flushed both queues and ended exclusive use, and the next
// open resets the settings: nothing is left to clear.
void tidy_after_transfer(port_watch& /*w*/) {}

void stop_watch(port_watch& /*w*/) {}
