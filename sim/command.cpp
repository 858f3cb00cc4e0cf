/*
 * Runs a COMMAND as a child process with the port name put in for "{}", then tracks its end.
 * start_command fills the command_run; command_ended checks it without blocking and
 * wait_for_command waits for it, and both record the end by setting pid to -1 so the child is
 * reaped once.
 */
#include "sim/command.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "sim/stop.h"

namespace {

int exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        // As shells report it: a child killed by SIGTERM (15) gives 143.
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

void note_end(command_run& run, int status) {
    run.pid = -1;
    run.ended = true;
    run.status = status;
}

}  // namespace

bool start_command(const std::vector<std::string>& command, const std::string& port,
                   command_run& run) {
    std::vector<std::string> args = command;
    for (std::string& arg : args) {
        // The search resumes after the inserted port, so a port containing "{}" is not expanded
        // again; "--dev={}" with port "/dev/pts/3" becomes "--dev=/dev/pts/3".
        for (std::size_t at = arg.find("{}"); at != std::string::npos;
             at = arg.find("{}", at + port.size())) {
            arg.replace(at, 2, port);
        }
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "quillbox-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        restore_default_signals();
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "quillbox-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // _exit skips the parent's atexit handlers and the stdio buffers copied into the child;
        // 127 reaches the parent as the status of a command that could not run.
        _exit(127);
    }
    run.pid = pid;
    return true;
}

bool command_ended(command_run& run) {
    int status;
    if (run.pid > 0 && waitpid(run.pid, &status, WNOHANG) == run.pid) {
        note_end(run, exit_status_of(status));
    }
    return run.ended;
}

int wait_for_command(command_run& run) {
    bool forwarded = false;
    // The handlers wake the poll below when the COMMAND ends or a stop is asked for; the pipe
    // keeps the news of a signal that came between a look and the wait.
    while (run.pid > 0) {
        if (stop_requested() && !forwarded) {
            // Sent only once; the loop then waits for the child to end.
            kill(run.pid, SIGTERM);
            forwarded = true;
        }
        int status;
        pid_t r = waitpid(run.pid, &status, WNOHANG);
        if (r == run.pid) {
            note_end(run, exit_status_of(status));
        } else if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "quillbox-sim: lost the COMMAND: %s\n", std::strerror(errno));
            note_end(run, 1);
        } else {
            pollfd p{wake_fd(), POLLIN, 0};
            // The one-second bound makes the loop look at waitpid again even when no wake arrives.
            poll(&p, 1, 1000);
            clear_wakes();
        }
    }
    return run.status;
}
