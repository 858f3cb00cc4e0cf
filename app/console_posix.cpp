#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/console.h"
#include "link/messages.h"

void hold_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // open() takes the lowest free number, which is this one.
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
            fail(no_null_device);
        }
    }
    // The default action of SIGPIPE ends the process at the next flush, with bytes unwritten and
    // no word said; ignored, the print fails with EPIPE and the run goes on.
    std::signal(SIGPIPE, SIG_IGN);
}

void make_console_output_immediate() {
    if (isatty(STDOUT_FILENO) != 0) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
}
