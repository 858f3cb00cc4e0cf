#include "tests/process_helpers.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

// pipe and then FD_CLOEXEC rather than pipe2, which not every system has; the tests start
// children from one thread only, so no fork can come between the two.
void make_pipe(int ends[2]) {
    if (pipe(ends) != 0) {
        throw std::runtime_error("pipe failed");
    }
    for (int k = 0; k < 2; ++k) {
        if (fcntl(ends[k], F_SETFD, FD_CLOEXEC) != 0) {
            close(ends[0]);
            close(ends[1]);
            throw std::runtime_error("fcntl(FD_CLOEXEC) on a pipe failed");
        }
    }
}

struct account {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// The ordinary user's account: "nobody", which every system has, in the group that may use serial
// ports where the system has one (dialout on Debian), as a user who writes devices would be.
account ordinary_user() {
    const passwd* entry = getpwnam("nobody");
    if (entry == nullptr) {
        throw std::runtime_error("no user \"nobody\" to run the programs as");
    }
    account user{entry->pw_uid, entry->pw_gid, {}};
    for (const char* name : {"dialout", "uucp"}) {
        if (const group* serial = getgrnam(name)) {
            user.groups.push_back(serial->gr_gid);
        }
    }
    return user;
}

// Groups first, then the group, then the user: each later step takes the right to the earlier
// ones away.
bool become(const account& user) {
    return setgroups(user.groups.size(), user.groups.data()) == 0 && setgid(user.gid) == 0 &&
           setuid(user.uid) == 0;
}

}  // namespace

bool dropping_privileges() {
    return geteuid() == 0;
}

bool become_ordinary_user() {
    return !dropping_privileges() || become(ordinary_user());
}

void give_to_ordinary_user(const std::string& path) {
    if (dropping_privileges()) {
        const account user = ordinary_user();
        if (chown(path.c_str(), user.uid, user.gid) != 0) {
            throw std::runtime_error("cannot hand " + path + " to the ordinary user");
        }
    }
}

spawned_process spawn_process(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd,
                              run_as who) {
    const bool drop = who == run_as::ordinary_user && dropping_privileges();
    // Looked up before the fork: the child may call only what is safe there.
    const account user = drop ? ordinary_user() : account{0, 0, {}};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (stdout_fd < 0) {
        make_pipe(out_pipe);
    }
    if (stderr_fd < 0) {
        make_pipe(err_pipe);
    }

    spawned_process child;
    child.started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Its own process group, so that a kill reaches whatever it started too.
        setpgid(0, 0);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(stdout_fd >= 0 ? stdout_fd : out_pipe[1], STDOUT_FILENO);
        dup2(stderr_fd >= 0 ? stderr_fd : err_pipe[1], STDERR_FILENO);
        // What the test process inherited (a script's background job ignores SIGINT, say) must not
        // reach the programs under test: an interrupt has to end them as it would a user's.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            signal(sig, SIG_DFL);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
        }
        if (drop && !become(user)) {
            _exit(126);
        }
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Here too, so that the group is there before any kill of it, whichever runs first; once
    // the child has run exec this fails harmlessly, the child having done it itself.
    setpgid(pid, pid);
    child.pid = pid;
    if (stdout_fd < 0) {
        close(out_pipe[1]);
        child.out_fd = out_pipe[0];
    }
    if (stderr_fd < 0) {
        close(err_pipe[1]);
        child.err_fd = err_pipe[0];
    }
    return child;
}

namespace {

std::chrono::steady_clock::duration in_seconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// Reads what is there on `fd` into `sink`; closes it and sets it to -1 at its end.
void drain(int& fd, std::string& sink) {
    char buffer[65536];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
        sink.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
    }
}

// Reads what the child wrote to its pipes within about 10 ms.
void read_pipes(spawned_process& child, run_result& result) {
    // poll passes over negative descriptors: with no pipe left, this is a short pause.
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
    if (poll(fds, 2, 10) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                drain(i == 0 ? child.out_fd : child.err_fd, i == 0 ? result.out : result.err);
            }
        }
    }
}

void close_pipes(spawned_process& child) {
    for (int* fd : {&child.out_fd, &child.err_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// run_result's status for a wait status.
int status_of(int wait_status, bool ran_past_limit) {
    if (ran_past_limit) {
        return -1;
    }
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

run_result finish_process(spawned_process& child, double limit_seconds) {
    // waitpid would take -1 for any child at all.
    if (child.pid <= 0) {
        throw std::logic_error("finish_process: this process was finished already");
    }
    run_result result;
    const auto limit = std::chrono::steady_clock::now() + in_seconds(limit_seconds);
    // What a killed child's own children may hold open is not worth waiting for past this.
    const auto give_up = limit + std::chrono::seconds(5);
    bool killed = false;
    bool ran_past_limit = false;
    bool exited = false;
    int status = 0;
    while (!exited || child.out_fd >= 0 || child.err_fd >= 0) {
        read_pipes(child, result);
        if (!exited) {
            const pid_t reaped = waitpid(child.pid, &status, WNOHANG);
            if (reaped == child.pid) {
                exited = true;
                result.seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - child.started)
                        .count();
            } else if (reaped < 0 && errno != EINTR) {
                throw std::runtime_error("waitpid failed");
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (!killed && now > limit) {
            killed = true;
            // Past the limit only if the child itself was still running; one that ended in time
            // keeps its status though its own children held the pipes.
            ran_past_limit = !exited;
            kill(-child.pid, SIGKILL);
        } else if (killed && now > give_up) {
            close_pipes(child);
            // A child that even SIGKILL has not ended (held in the kernel) is not waited for.
            if (!exited) {
                break;
            }
        }
    }
    result.status = status_of(status, ran_past_limit);
    child.pid = -1;  // reaped: nothing of it is left to kill
    return result;
}

run_result stop_process(spawned_process& child, int signal, double limit_seconds) {
    kill(child.pid, signal);
    return finish_process(child, limit_seconds);
}

spawned_process::spawned_process(spawned_process&& other) noexcept
    : pid(other.pid), out_fd(other.out_fd), err_fd(other.err_fd), started(other.started) {
    other.pid = -1;
    other.out_fd = -1;
    other.err_fd = -1;
}

spawned_process& spawned_process::operator=(spawned_process&& other) noexcept {
    if (this != &other) {
        pid = other.pid;
        out_fd = other.out_fd;
        err_fd = other.err_fd;
        started = other.started;
        other.pid = -1;
        other.out_fd = -1;
        other.err_fd = -1;
    }
    return *this;
}

owned_process::owned_process(spawned_process&& child) noexcept
    : spawned_process(std::move(child)) {}

owned_process::owned_process(owned_process&& other) noexcept : spawned_process(std::move(other)) {}

owned_process& owned_process::operator=(owned_process&& other) noexcept {
    if (this != &other) {
        owned_process ended(std::move(*this));  // ends what this owned, at the end of the block
        spawned_process::operator=(std::move(other));
    }
    return *this;
}

owned_process::~owned_process() {
    if (pid > 0) {
        kill(-pid, SIGTERM);
        try {
            finish_process(*this, 10);
        } catch (const std::exception&) {
            pid = -1;  // gone already
        }
    }
}

run_result run_process(const std::vector<std::string>& argv, double limit_seconds) {
    spawned_process child = spawn_process(argv);
    return finish_process(child, limit_seconds);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

namespace {

enum class read_end { wanted, writers_gone, time_out };

// Reads `fd` into `seen` until `wanted(seen)`, the writers are gone, or `limit_seconds` have
// passed.
read_end read_into(int fd, std::string& seen, double limit_seconds,
                   const std::function<bool(const std::string&)>& wanted) {
    const auto limit = std::chrono::steady_clock::now() + in_seconds(limit_seconds);
    while (!wanted(seen)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return read_end::time_out;
        }
        pollfd watch{fd, POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return read_end::time_out;
        }
        char buffer[4096];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A pseudo-terminal whose other side is closed reads as an error rather than an end.
        if (count <= 0) {
            return read_end::writers_gone;
        }
        seen.append(buffer, static_cast<std::size_t>(count));
    }
    return read_end::wanted;
}

}  // namespace

bool read_until(int fd, std::string& seen, const std::string& wanted, std::size_t times,
                double limit_seconds) {
    return read_into(fd, seen, limit_seconds, [&](const std::string& so_far) {
               return count_of(so_far, wanted) >= times;
           }) == read_end::wanted;
}

bool read_to_end(int fd, std::string& seen, double limit_seconds) {
    return read_into(fd, seen, limit_seconds, [](const std::string&) { return false; }) ==
           read_end::writers_gone;
}

serving_process start_serving(const std::vector<std::string>& argv, double limit_seconds,
                              run_as who) {
    serving_process serving{spawn_process(argv, -1, -1, who), ""};
    std::string said;
    if (!read_until(serving.process.out_fd, said, "\n", 1, limit_seconds)) {
        const run_result ended = stop_process(serving.process, SIGTERM);
        throw std::runtime_error(argv.at(0) + " named no port (status " +
                                 std::to_string(ended.status) + "); its stderr:\n" + ended.err);
    }
    serving.port = said.substr(0, said.find('\n'));
    return serving;
}

std::string read_file(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << contents;
}

std::string pseudo_random_bytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}
