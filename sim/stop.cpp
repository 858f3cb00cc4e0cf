#include "sim/stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

volatile std::sig_atomic_t stop_flag = 0;
// The write end of the pipe a handler wakes the loop through, so that poll need not look
// around on a timer; the read end stays with the loop.
int wake_pipe[2] = {-1, -1};

void wake() {
    int saved = errno;
    // A full pipe already wakes the loop.
    ssize_t ignored = write(wake_pipe[1], "x", 1);
    (void)ignored;
    errno = saved;
}

void request_stop(int /*signal*/) {
    stop_flag = 1;
    wake();
}

void note_child(int /*signal*/) {
    wake();
}

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool make_wake_pipe() {
    if (pipe(wake_pipe) != 0) {
        return false;
    }
    return std::all_of(std::begin(wake_pipe), std::end(wake_pipe), [](int fd) {
        int flags = fcntl(fd, F_GETFL);
        return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
               fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
    });
}

}  // namespace

bool install_signal_handlers() {
    if (!make_wake_pipe()) {
        return false;
    }
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    // No SA_RESTART: a wait must return so the loop sees the request.
    stop.sa_flags = 0;
    for (int signal : stop_signals) {
        sigaction(signal, &stop, nullptr);
    }
    struct sigaction child {};
    child.sa_handler = note_child;
    sigemptyset(&child.sa_mask);
    child.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &child, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return true;
}

bool stop_requested() {
    return stop_flag != 0;
}

int wake_fd() {
    return wake_pipe[0];
}

void clear_wakes() {
    char buffer[64];
    while (read(wake_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

void restore_default_signals() {
    // An ignored signal would stay ignored across exec.
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
}
