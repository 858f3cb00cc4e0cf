#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/terminal.h"

namespace {

struct speed_name {
    speed_t speed;
    long bits_per_second;
};

// Linux speeds are codes, not rates.
const speed_name speeds[] = {
    {B0, 0},           {B50, 50},         {B75, 75},         {B110, 110},         {B134, 134},
    {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},         {B1200, 1200},
    {B1800, 1800},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},       {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
    {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
};

std::string failure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The folder of the slave, watched as well only so that its copy of each event sits between two
// of the slave's own: inotify merges an event into the one queued just before it when the two
// are alike, and two opens in a row must count as two.
std::string folder_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

}  // namespace

long bits_per_second(speed_t speed) {
    for (const speed_name& s : speeds) {
        if (s.speed == speed) {
            return s.bits_per_second;
        }
    }
    return -1;
}

// inotify tells of every open and close of the slave's device node, in order, however late we
// look. We hold a file of the slave too: it keeps the master from hanging up between transfers,
// so poll can sleep, and it lets us clear what a far end left on the terminal.
bool start_watch(port_watch& w, int /*master*/, const std::string& slave_path, std::string& error) {
    // Opened before the watch begins, so our own open is no event.
    w.slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (w.slave < 0) {
        error = failure("cannot open", slave_path);
        return false;
    }
    w.notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.notify_fd < 0) {
        error = failure("cannot watch", slave_path);
        return false;
    }
    const std::uint32_t opens_and_closes = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
    w.slave_watch =
        inotify_add_watch(w.notify_fd, slave_path.c_str(), opens_and_closes | IN_MODIFY);
    if (w.slave_watch < 0 ||
        inotify_add_watch(w.notify_fd, folder_of(slave_path).c_str(), opens_and_closes) < 0) {
        error = failure("cannot watch", slave_path);
        return false;
    }
    return true;
}

int watch_wait_ms(const port_watch& /*w*/, int longest_ms) {
    return longest_ms;
}

bool master_pollable(const port_watch& /*w*/) {
    return true;
}

void read_port_events(port_watch& w, int /*master*/, std::vector<port_event>& events) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(w.notify_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        for (ssize_t at = 0; at < n;) {
            inotify_event e{};
            std::memcpy(&e, buffer + at, sizeof e);
            at += static_cast<ssize_t>(sizeof e + e.len);
            if (e.wd != w.slave_watch) {
                continue;
            }
            if (e.mask & IN_OPEN) {
                events.push_back(port_event::opened);
            }
            if (e.mask & IN_MODIFY) {
                events.push_back(port_event::wrote);
            }
            if (e.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                events.push_back(port_event::closed);
            }
        }
    }
}

void tidy_after_transfer(port_watch& w) {
    // A far end killed while it held the port exclusive leaves the flag on the terminal, which
    // our file keeps alive; the same user's next open would be refused.
    ioctl(w.slave, TIOCNXCL);
    // Master and slave are two terminals here, each with its own queues: frames nobody read
    // wait in the slave's input queue, which our file keeps from being dropped.
    tcflush(w.slave, TCIFLUSH);
}

void stop_watch(port_watch& w) {
    for (int* fd : {&w.notify_fd, &w.slave}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}
