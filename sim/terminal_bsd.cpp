#include <poll.h>

#include "sim/terminal.h"

// BSD speeds are the rates themselves (B9600 is 9600), any rate the driver takes included.
static_assert(B9600 == 9600 && B230400 == 230400, "termios speeds are not bit rates here");

namespace {

// How often the far end is looked at while nobody has been seen to hold the slave. A master
// nobody holds polls as hung up here, so poll cannot wait for the first open.
constexpr int look_ms = 20;

}  // namespace

long bits_per_second(speed_t speed) {
    return static_cast<long>(speed);
}

// A hang-up that ends shows an open; a hang-up after that, the last close. A program that opens
// and closes between two looks is seen only by what it wrote.
far_end look_at_far_end(int master, bool& seen_held) {
    pollfd p{master, POLLIN, 0};
    bool hung_up = poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
    // Input left by a far end that came and went between two looks shows it was there.
    if (!hung_up || (p.revents & POLLIN)) {
        seen_held = true;
        return far_end::unknown;
    }
    return seen_held ? far_end::gone : far_end::unknown;
}

bool master_pollable(bool seen_held) {
    return seen_held;
}

int far_end_look_ms(bool seen_held) {
    return seen_held ? -1 : look_ms;
}
