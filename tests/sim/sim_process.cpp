/*
 * Runs quillbox-sim and the programs on its port as an ordinary user, in forked children that one
 * waiter reaps, killing any that outlast their limit. It also opens the port raw at 115,200 bit/s,
 * reads it against a deadline, and builds the five-byte frames the simulator answers with. Stderr
 * checks go through read_until, which keeps what it has read in the caller's string.
 */
#include "tests/sim/sim_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#if SYSTEM_IS_LINUX
#include <sched.h>
#include <sys/mount.h>
#endif
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "tests/process_helpers.h"

const std::string sim = QUILLBOX_SIM_PATH;

std::vector<std::string> as_ordinary_user(std::vector<std::string> argv) {
    if (dropping_privileges()) {
        // Only when dropping_privileges() holds is the setpriv prefix added for uid and gid 65534;
        // otherwise argv comes back unchanged.
        argv.insert(argv.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    return argv;
}

namespace {

// Waits for the child `pid`: what it returned, or -1 (killed) past `limit_seconds`.
int wait_for_child(pid_t pid, double limit_seconds) {
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(limit_seconds * 1000));
    int status = 0;
    // Polls every 5 ms without blocking. Past the limit, the blocking waitpid after SIGKILL reaps
    // the child so none is left behind. A death by signal maps to 128 plus its number, so SIGTERM
    // (15) gives 143.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        poll(nullptr, 0, 5);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#if SYSTEM_IS_LINUX
bool mount_private_terminals() {
    // Order matters: a new mount namespace, then / made recursively private so the new devpts
    // stays out of the parent's namespace, then the new devpts instance, then its ptmx bound over
    // /dev/ptmx. The first failing step ends the chain.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                 "newinstance,ptmxmode=0666,mode=0620") == 0 &&
           mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) == 0;
}
#else
bool mount_private_terminals() {
    return false;
}
#endif

}  // namespace

int run_as_ordinary_user(const std::function<int()>& body, double limit_seconds) {
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        if (!become_ordinary_user()) {
            // 126 tells a failed switch of user apart from what body returns.
            _exit(126);
        }
        _exit(body());
    }
    return wait_for_child(pid, limit_seconds);
}

int in_private_terminals(const std::function<int()>& body, double limit_seconds) {
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        if (!mount_private_terminals()) {
            _exit(no_private_terminals);
        }
        // Stays 1 when body throws; the message goes to stderr. _exit skips atexit handlers and
        // the flushing of stdio buffers the child shares with the parent.
        int result = 1;
        try {
            result = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        _exit(result);
    }
    return wait_for_child(pid, limit_seconds);
}

std::string line_behind(const std::string& port) {
    char buffer[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from n. It returns -1 for anything
    // that is not a link, which gives the empty string.
    const ssize_t n = readlink(port.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool link_moved_on(const std::string& port, const std::string& line, double limit_seconds) {
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(limit_seconds * 1000));
    while (line_behind(port) == line) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        poll(nullptr, 0, 1);
    }
    return true;
}

int open_raw(const std::string& port) {
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    cfmakeraw(&t);
    // cfmakeraw leaves these input flags and CSTOPB alone. Clearing CSTOPB gives one stop bit;
    // CLOCAL ignores the modem lines and CREAD turns on the receiver.
    t.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY | INPCK);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetospeed(&t, B115200);
    cfsetispeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

std::string read_bytes(int fd, std::size_t count, double limit_seconds) {
    std::string seen;
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(limit_seconds * 1000));
    while (seen.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limit - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The time left is worked out again on each round. A timeout or poll error ends the loop
        // early, so the result may be shorter than count.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[64];
        // Reading no more than is still needed leaves later bytes queued for the next call.
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - seen.size()));
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

std::string frame(std::uint32_t n, std::uint8_t byte) {
    // n in four little-endian bytes, then the data byte: n = 1 with 'a' gives 01 00 00 00 61.
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
            static_cast<char>(n >> 24), static_cast<char>(byte)};
}

bool log_shows(int err_fd, std::string& log, const std::string& text, std::size_t times,
               double limit_seconds) {
    return read_until(err_fd, log, text, times, limit_seconds);
}
