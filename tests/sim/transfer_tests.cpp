// How the simulator tells transfers on its pseudo-terminal apart: each program's run alone,
// however late the simulator looks; no byte lost, whatever comes after it; and the port left as the
// next program needs it, however the last one went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/process_helpers.h"
#include "tests/sim/sim_process.h"

namespace {

std::string image_in(const std::string& path) {
    return read_file(path);
}

// A simulator serving an image as the ordinary user, with its log at hand.
struct served {
    scratch_directory dir;
    std::string image = dir.file("eeprom.img");
    serving_process device;
    std::string log;

    explicit served(const std::vector<std::string>& options = {}) {
        give_to_ordinary_user(dir.path);
        std::vector<std::string> argv = {sim, "--image", image};
        argv.insert(argv.end(), options.begin(), options.end());
        device = start_serving(as_ordinary_user(argv));
    }

    // Stops the simulator as asked and keeps the rest of its log.
    run_result stop(int signal = SIGTERM) {
        run_result ended = stop_process(device.process, signal);
        log += ended.err;
        return ended;
    }
};

// Waits until the process is stopped, as /proc tells.
bool stopped(pid_t pid) {
    for (int look = 0; look < 1000; ++look) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t state = text.rfind(')');
        if (state != std::string::npos && text.compare(state + 2, 1, "T") == 0) {
            return true;
        }
        poll(nullptr, 0, 5);
    }
    return false;
}

// The simulator stopped across one program's close and the next one's open: it sees both when
// it runs again, and the second program's byte is byte 0 of a transfer of its own.
TEST(transfers, a_close_and_an_open_while_the_simulator_is_stopped_are_two_transfers) {
    served s;
    const int first = open_raw(s.device.port);
    ASSERT_GE(first, 0);
    ASSERT_EQ(write(first, "a", 1), 1);
    ASSERT_EQ(read_bytes(first, 5), frame(0, 'a'));

    kill(s.device.process.pid, SIGSTOP);
    ASSERT_TRUE(stopped(s.device.process.pid));
    close(first);
    const int second = open_raw(s.device.port);
    ASSERT_GE(second, 0);
    ASSERT_EQ(write(second, "b", 1), 1);
    kill(s.device.process.pid, SIGCONT);
    EXPECT_EQ(read_bytes(second, 5), frame(0, 'b'));
    close(second);

    ASSERT_TRUE(log_shows(s.device.process.err_fd, s.log, "port closed after 1 data bytes", 2));
    EXPECT_EQ(s.stop().status, 0);
    EXPECT_EQ(image_in(s.image)[0], 'b');
    EXPECT_EQ(count_of(s.log, "port closed after"), 2U) << s.log;
}

// A program that writes a byte and closes at once, and a stop right after: the byte is stored
// by the rule, the transfer accounted for, and the image saved with it.
TEST(transfers, a_byte_written_and_closed_at_once_survives_a_stop_right_after) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        served s;
        const int fd = open_raw(s.device.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "Q", 1), 1);
        close(fd);
        const run_result ended = s.stop();
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(image_in(s.image).substr(0, 2), "Q\xFF");
        EXPECT_NE(s.log.find("port closed after 1 data bytes"), std::string::npos) << s.log;
    }
}

// A far end that leaves echo on sends each frame back, as its terminal would over a wire: the
// device takes the echo as data, as a Quillbox on the wire would, and says that ECHO is set.
TEST(transfers, frames_a_far_end_echoes_come_back_as_data_as_over_a_wire) {
    served s;
    const int fd = open_raw(s.device.port);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_lflag |= ECHO;
    // Control bytes come back as themselves, not drawn as ^@.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    ASSERT_EQ(write(fd, "Q", 1), 1);
    // The terminal echoes the frame as it takes it in, before anyone reads it.
    ASSERT_EQ(read_bytes(fd, 5), frame(0, 'Q'));
    close(fd);
    ASSERT_TRUE(log_shows(s.device.process.err_fd, s.log, "port closed after"));
    EXPECT_EQ(s.stop().status, 0);
    EXPECT_EQ(image_in(s.image).substr(0, 6), "Q" + frame(0, 'Q'));
    EXPECT_NE(s.log.find("line settings are off: ECHO set"), std::string::npos) << s.log;
}

// The lines of `log` other than `usual`, to show what went wrong among a thousand.
std::string lines_other_than(const std::string& log, const std::string& usual) {
    std::istringstream lines(log);
    std::string other;
    for (std::string line; std::getline(lines, line);) {
        other += line == usual ? "" : line + "\n";
    }
    return other;
}

// A thousand one-byte runs back to back, each by an ordinary user: every one is answered as
// byte 0 of its own transfer, and the log shows a thousand one-byte transfers.
TEST(transfers, a_thousand_one_byte_runs_back_to_back_are_a_thousand_transfers) {
    constexpr int runs = 1000;
    served s;
    const std::string port = s.device.port;
    const int failed_at = run_as_ordinary_user(
        [&port] {
            for (int run = 0; run < runs; ++run) {
                const int fd = open_raw(port);
                const auto byte = static_cast<std::uint8_t>(run);
                const bool answered =
                    fd >= 0 && write(fd, &byte, 1) == 1 && read_bytes(fd, 5) == frame(0, byte);
                if (fd >= 0) {
                    close(fd);
                }
                if (!answered) {
                    return 1 + run % 250;
                }
            }
            return 0;
        },
        120);
    EXPECT_EQ(failed_at, 0) << "a run failed (its number mod 250, plus 1)";
    ASSERT_TRUE(log_shows(s.device.process.err_fd, s.log, "port closed after", runs, 30))
        << lines_other_than(s.log, "quillbox-sim: port closed after 1 data bytes");
    s.stop();
    EXPECT_EQ(count_of(s.log, "port closed after 1 data bytes\n"), std::size_t{runs});
    EXPECT_EQ(count_of(s.log, "port closed after"), std::size_t{runs});
}

// A program killed while it held the port exclusively, with frames it never read: the same
// ordinary user's next run opens the port and reads its own frame, not the stale ones.
TEST(transfers, a_program_killed_mid_transfer_leaves_the_port_as_it_found_it) {
    served s;
    const std::string port = s.device.port;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        const int fd = open_raw(port);
        if (fd < 0 || ioctl(fd, TIOCEXCL) != 0 || write(fd, "xyz", 3) != 3) {
            _exit(1);
        }
        // Holds on until all three frames wait unread in its queue.
        int queued = 0;
        for (int look = 0; look < 2000 && queued < 15; ++look) {
            poll(nullptr, 0, 5);
            ioctl(fd, FIONREAD, &queued);
        }
        ssize_t told = write(ready[1], queued >= 15 ? "y" : "n", 1);
        (void)told;
        poll(nullptr, 0, 30000);
        _exit(0);
    }
    close(ready[1]);
    const std::string said = read_bytes(ready[0], 1, 15);
    close(ready[0]);
    kill(killed, SIGKILL);
    int status = 0;
    waitpid(killed, &status, 0);
    ASSERT_EQ(said, "y") << "the frames never reached the first program";
    ASSERT_TRUE(log_shows(s.device.process.err_fd, s.log, "port closed after 3 data bytes"));

    const int next = run_as_ordinary_user([&port] {
        const int fd = open_raw(port);
        if (fd < 0) {
            return 2;
        }
        const bool own_frame = write(fd, "n", 1) == 1 && read_bytes(fd, 5) == frame(0, 'n');
        close(fd);
        return own_frame ? 0 : 3;
    });
    EXPECT_NE(next, 2) << "the port was refused: the exclusive flag was left set";
    EXPECT_NE(next, 3) << "the next run read frames that were not its own";
    EXPECT_EQ(next, 0);
}

// An answer due in an hour does not hold the simulator once its far end has gone: it accounts
// for the transfer, saves the image, and serves the next one.
TEST(transfers, an_answer_not_yet_due_when_the_far_end_goes_holds_nothing) {
    served s({"--latency-us", "3600000000"});
    for (const char* byte : {"1", "2"}) {
        const std::string line = line_behind(s.device.port);
        const int fd = open_raw(s.device.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, byte, 1), 1);
        // What a program that waits for its answer knows by then: the simulator has taken the
        // byte, and whoever opens the port next meets a line of its own.
        ASSERT_TRUE(link_moved_on(s.device.port, line));
        close(fd);
    }
    ASSERT_TRUE(log_shows(s.device.process.err_fd, s.log, "port closed after 1 data bytes", 2))
        << s.log;
    EXPECT_EQ(s.stop().status, 0);
    EXPECT_EQ(image_in(s.image)[0], '2');
}

// Wakeups of the simulator, as the kernel counts its voluntary context switches.
long wakeups(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

// An idle simulator sleeps: fewer than five wakeups in a second, before any transfer and after
// one. It waits for the kernel's news of its own line alone, so other terminals do not wake it.
TEST(transfers, an_idle_simulator_sleeps) {
    if (access("/proc/self/status", R_OK) != 0) {
        GTEST_SKIP() << "needs /proc/PID/status to count wakeups";
    }
    served s;
    for (int transfers = 0; transfers < 2; ++transfers) {
        if (transfers == 1) {
            const int fd = open_raw(s.device.port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "w", 1), 1);
            ASSERT_EQ(read_bytes(fd, 5), frame(0, 'w'));
            close(fd);
            ASSERT_TRUE(log_shows(s.device.process.err_fd, s.log, "port closed after"));
        }
        const long before = wakeups(s.device.process.pid);
        poll(nullptr, 0, 1000);
        const long after = wakeups(s.device.process.pid);
        ASSERT_GE(before, 0);
        // A simulator that polled would wake hundreds of times.
        EXPECT_LT(after - before, 5) << "after " << transfers << " transfers";
    }
}

}  // namespace
