// The port programs name, a link to a pseudo-terminal of the transfer's own, and what the world
// around it may do: other terminals opened and closed by the thousand while the simulator is
// stopped, programs that close the port at the same instant, two programs that start at once.
// Those run in a private /dev/pts, since a flood in the machine's would reach every terminal
// program on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/process_helpers.h"
#include "tests/sim/sim_process.h"

namespace {

// One run of a program that keeps the protocol: byte out, its frame back. True when the frame is
// byte 0's of a transfer of its own.
bool one_byte_run(const std::string& port, std::uint8_t byte) {
    const int fd = open_raw(port);
    const bool answered =
        fd >= 0 && write(fd, &byte, 1) == 1 && read_bytes(fd, 5) == frame(0, byte);
    if (fd >= 0) {
        close(fd);
    }
    return answered;
}

// The simulator, ended with the scope whatever happened.
struct simulator {
    serving_process device;
    explicit simulator(const std::vector<std::string>& argv) : device(start_serving(argv)) {}

    // Stops it as asked; its whole stderr.
    std::string stop(const std::string& log = "") {
        return log + stop_process(device.process, SIGTERM).err;
    }
};

TEST(port, each_transfer_meets_a_line_of_its_own_behind_the_same_path) {
    std::string log;
    std::string folder;
    std::string path;
    {
        simulator s(as_ordinary_user({sim}));
        path = s.device.port;
        folder = path.substr(0, path.rfind('/'));
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << path;
        // Nobody else can plant or replace anything beside it.
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0022, 0U) << folder;

        std::vector<std::string> lines;
        for (std::uint8_t byte : {'x', 'y', 'z'}) {
            const std::string line = line_behind(path);
            lines.push_back(line);
            const int fd = open_raw(path);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, &byte, 1), 1);
            ASSERT_EQ(read_bytes(fd, 5), frame(0, byte));
            // Taken by the transfer: whoever comes now meets another line.
            EXPECT_NE(line_behind(path), line);
            close(fd);
            ASSERT_TRUE(log_shows(s.device.process.err_fd, log, "port closed after 1 data bytes",
                                  lines.size()));
        }
        EXPECT_NE(lines[0], lines[1]);
        EXPECT_NE(lines[1], lines[2]);
        log = s.stop(log);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << log;
    EXPECT_FALSE(std::filesystem::exists(folder)) << log;
}

// The settings a program leaves on the port are there for the next one, as a serial port keeps
// them from one open to the next (stty before a program that sets only the speed), though each
// meets a line of its own; the first meets settings no tool could use as they are.
TEST(port, the_settings_a_program_leaves_are_there_for_the_next) {
    simulator s(as_ordinary_user({sim}));
    std::string log;
    const auto settings_seen = [&s](termios& t) {
        const int fd = open(s.device.port.c_str(), O_RDWR | O_NOCTTY);
        const bool read = fd >= 0 && tcgetattr(fd, &t) == 0;
        if (fd >= 0) {
            close(fd);
        }
        return read;
    };
    termios first{};
    ASSERT_TRUE(settings_seen(first));
    EXPECT_TRUE(first.c_lflag & ECHO);
    EXPECT_EQ(cfgetospeed(&first), static_cast<speed_t>(B9600));
    ASSERT_TRUE(log_shows(s.device.process.err_fd, log, "port closed after 0 data bytes"));

    for (std::uint8_t byte : {'s', 't'}) {
        const int fd = open_raw(s.device.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &byte, 1), 1);
        ASSERT_EQ(read_bytes(fd, 5), frame(0, byte));
        close(fd);
        ASSERT_TRUE(log_shows(s.device.process.err_fd, log, "port closed after 1 data bytes",
                              byte == 's' ? 1 : 2));
        termios next{};
        ASSERT_TRUE(settings_seen(next));
        EXPECT_FALSE(next.c_lflag & (ECHO | ICANON));
        EXPECT_FALSE(next.c_iflag & (IXON | ICRNL));
        EXPECT_EQ(cfgetospeed(&next), static_cast<speed_t>(B115200));
    }
}

// --link puts the port where the user says: into nothing, or over a link that leads nowhere (one
// that a killed simulator left), never over a file; and it is gone at the end.
TEST(port, a_named_link_goes_where_nothing_else_is) {
    scratch_directory dir;
    give_to_ordinary_user(dir.path);
    write_file(dir.file("taken"), "keep me");
    std::filesystem::create_symlink("/nonexistent/quillbox", dir.file("stale"));
    const run_result refused =
        run_process(as_ordinary_user({sim, "--link", dir.file("taken"), "--", "true"}), 10);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(dir.file("taken") + " exists"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(dir.file("taken")), "keep me");

    for (const char* name : {"new", "stale"}) {
        SCOPED_TRACE(name);
        const std::string port = dir.file(name);
        // No frame, which the shell's cooked terminal would echo back as data.
        const run_result run = run_process(
            as_ordinary_user({sim, "--link", port, "--fault", "silence@0", "--", "sh", "-c",
                              R"(test "$1" = "$2" && test -L "$1" && printf q > "$1")", "sh", "{}",
                              port}),
            10);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("port closed after 1 data bytes"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(port)));
    }
}

// The simulator's own checks in a private /dev/pts: each returns 0, or the number of what failed
// with a line on stderr.
int failed(int code, const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return code;
}

// Another terminal opened and closed `count` times, as any program on the machine may.
void open_and_close_other_terminals(int count) {
    for (int i = 0; i < count; ++i) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            if (master >= 0) {
                close(master);
            }
            continue;
        }
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave >= 0) {
            close(slave);
        }
        close(master);
    }
}

void expect_in_private_terminals(const std::function<int()>& body) {
    const int result = in_private_terminals(body, 120);
    if (result == no_private_terminals) {
        GTEST_SKIP() << "no private /dev/pts here (needs root and mount namespaces)";
    }
    EXPECT_EQ(result, 0) << "see the stderr above; -1: ran past its time";
}

// While the simulator is stopped, the last program closes the port, thousands of other terminals
// open and close (more than an event queue of the whole /dev/pts would hold), and the next program
// opens the port and writes its byte. When the simulator runs again, that byte is byte 0 of a
// transfer of its own, and every later run is right too.
TEST(port, a_flood_of_other_terminals_while_the_simulator_is_stopped_leaves_the_next_run_right) {
    expect_in_private_terminals([] {
        constexpr int rounds = 3;
        simulator s(as_ordinary_user({sim}));
        const std::string port = s.device.port;
        int held = open_raw(port);
        if (held < 0 || write(held, "a", 1) != 1 || read_bytes(held, 5) != frame(0, 'a')) {
            return failed(1, "the first run was not answered");
        }
        std::string log;
        for (int round = 0; round < rounds; ++round) {
            kill(s.device.process.pid, SIGSTOP);
            close(held);
            open_and_close_other_terminals(12000);
            held = open_raw(port);
            const auto byte = static_cast<std::uint8_t>('b' + round);
            if (held < 0 || write(held, &byte, 1) != 1) {
                return failed(2, "the port could not be opened while the simulator was stopped");
            }
            kill(s.device.process.pid, SIGCONT);
            if (read_bytes(held, 5) != frame(0, byte)) {
                return failed(3, "round " + std::to_string(round) + ": not byte 0 of its own");
            }
        }
        close(held);
        for (std::uint8_t byte = 0; byte < 20; ++byte) {
            if (!one_byte_run(port, byte)) {
                return failed(4, "a later run was not answered as byte 0");
            }
        }
        if (!log_shows(s.device.process.err_fd, log, "port closed after 1 data bytes",
                       rounds + 21)) {
            return failed(5, "not every run was accounted for:\n" + log);
        }
        return 0;
    });
}

// `count` processes as the ordinary user, each running `body` with its number once the pipe `go`
// reads as closed: all of them at one instant. Returns their pids.
std::vector<pid_t> start_released(int count, const int go[2],
                                  const std::function<int(int index)>& body) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char released;
            _exit(become_ordinary_user() && read(go[0], &released, 1) == 0 ? body(i) : 126);
        }
        pids.push_back(pid);
    }
    return pids;
}

// The statuses of `pids`, in order.
std::vector<int> statuses_of(const std::vector<pid_t>& pids) {
    std::vector<int> statuses;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return statuses;
}

// One of two holders of the port, in a child of its own: it opens the port, says so on `told`,
// waits for `write_go` when it is the first (index 0), then writes a byte and says when its frame
// came, and closes the port at `close_go`. Its exit status: 0 when all went right.
int hold_then_close(int index, const std::string& port, int told, int write_go, int close_go) {
    const int fd = become_ordinary_user() ? open_raw(port) : -1;
    char go = 0;
    bool ok = fd >= 0 && write(told, "o", 1) == 1;
    if (ok && index == 0) {
        ok = read(write_go, &go, 1) == 1 && write(fd, "p", 1) == 1 &&
             read_bytes(fd, 5) == frame(0, 'p') && write(told, "a", 1) == 1;
    }
    return read(close_go, &go, 1) == 1 && ok ? 0 : 1;
}

// One round: two holders, one transfer of one byte, both closing at one instant. Empty when it
// went right, otherwise what went wrong.
std::string close_at_one_instant(const std::string& port) {
    int told[2];
    int write_go[2];
    int close_go[2];
    if (pipe(told) != 0 || pipe(write_go) != 0 || pipe(close_go) != 0) {
        return "no pipe";
    }
    std::vector<pid_t> holders;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Only the test holds the writing ends: if it gives up, the reads end.
            for (int end : {told[0], write_go[1], close_go[1]}) {
                close(end);
            }
            _exit(hold_then_close(i, port, told[1], write_go[0], close_go[0]));
        }
        holders.push_back(pid);
    }
    for (int fd : {told[1], write_go[0], close_go[0]}) {
        close(fd);
    }
    const bool released = read_bytes(told[0], 2) == "oo" && write(write_go[1], "w", 1) == 1 &&
                          read_bytes(told[0], 1) == "a" && write(close_go[1], "cc", 2) == 2;
    for (int fd : {told[0], write_go[1], close_go[1]}) {
        close(fd);
    }
    return released && statuses_of(holders) == std::vector<int>{0, 0} ? "" : "the holders failed";
}

// Two programs hold the port, one writes and is answered, and both close it at one instant: the
// transfer ends once, and the next run is byte 0 of its own. Again and again.
TEST(port, two_programs_that_close_at_one_instant_leave_the_next_run_right) {
    expect_in_private_terminals([] {
        constexpr std::size_t rounds = 100;
        simulator s(as_ordinary_user({sim}));
        const std::string port = s.device.port;
        for (std::size_t round = 0; round < rounds; ++round) {
            if (const std::string wrong = close_at_one_instant(port); !wrong.empty()) {
                return failed(2, "round " + std::to_string(round) + ": " + wrong);
            }
            if (!one_byte_run(port, static_cast<std::uint8_t>(round))) {
                return failed(3, "round " + std::to_string(round) + ": the next run was wrong");
            }
        }
        std::string log;
        if (!log_shows(s.device.process.err_fd, log, "port closed after 1 data bytes",
                       2 * rounds)) {
            return failed(4, "not every transfer was accounted for:\n" + log);
        }
        return 0;
    });
}

constexpr int refused = 3;
constexpr int shared = 4;

// Takes the port as the tool does (asks whether it is held, then an advisory lock and exclusive
// use) and writes one byte. 0 when it was answered as byte 0 of its transfer; `refused` when the
// port was not to be had; `shared` when it was answered as a later byte of the transfer of a
// program that held the line already: one that opened it before the other's hold and took its
// lock after the other let go shares the line, as two programs share a serial port, and the
// device counts on. 1 when no right answer came: the program was cut off.
int take_as_the_tool_does(const std::string& port, int index) {
    const int fd = open_raw(port);
    if (fd < 0) {
        return refused;
    }
    int held = 0;
    if ((ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ioctl(fd, TIOCEXCL) != 0) {
        close(fd);
        return refused;
    }
    const auto byte = static_cast<std::uint8_t>('0' + index);
    const std::string answer = write(fd, &byte, 1) == 1 ? read_bytes(fd, 5) : "";
    ioctl(fd, TIOCNXCL);
    close(fd);
    if (answer == frame(0, byte)) {
        return 0;
    }
    return answer.size() == 5 && answer.back() == static_cast<char>(byte) && answer[0] != 0 ? shared
                                                                                            : 1;
}

// Two programs that start at one instant and take the port as the tool does: each is answered in
// a transfer of its own, refused at the open, or (having opened the line before the other's
// hold) answered as a later byte of a transfer they shared, never cut off by the other; and the
// next run is byte 0 of its own. Again and again.
TEST(port, two_programs_started_at_one_instant_leave_the_next_run_right) {
    expect_in_private_terminals([] {
        constexpr std::size_t rounds = 100;
        simulator s(as_ordinary_user({sim}));
        const std::string port = s.device.port;
        // Transfers of one byte: each program answered alone, and each run after a round.
        std::size_t one_byte_transfers = rounds;
        for (std::size_t round = 0; round < rounds; ++round) {
            int go[2];
            if (pipe(go) != 0) {
                return failed(1, "no pipe");
            }
            const std::vector<pid_t> pids = start_released(
                2, go, [&port](int index) { return take_as_the_tool_does(port, index); });
            close(go[0]);
            close(go[1]);
            const std::vector<int> statuses = statuses_of(pids);
            for (int status : statuses) {
                if (status != 0 && status != refused && status != shared) {
                    return failed(2, "round " + std::to_string(round) + ": a program was cut off");
                }
            }
            const auto answered =
                static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), 0));
            const bool sharing = std::count(statuses.begin(), statuses.end(), shared) > 0;
            one_byte_transfers += sharing ? 0 : answered;
            if (!one_byte_run(port, static_cast<std::uint8_t>(round))) {
                return failed(3, "round " + std::to_string(round) + ": the next run was wrong");
            }
        }
        std::string log;
        if (!log_shows(s.device.process.err_fd, log, "port closed after 1 data bytes",
                       one_byte_transfers)) {
            return failed(4, "not every transfer was accounted for:\n" + log);
        }
        return 0;
    });
}

}  // namespace
