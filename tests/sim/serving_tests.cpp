// What quillbox-sim does around the device: a real serial port (a pseudo-terminal's slave here,
// driven from its master), the line rate, the stats file, and the COMMAND it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/process_helpers.h"
#include "tests/sim/sim_process.h"

namespace {

// A pseudo-terminal whose slave stands for a real serial port, left with the system's cooked
// settings: the simulator must make it raw.
struct wired_port {
    int master = -1;
    std::string slave;

    wired_port() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        slave = ptsname(master);
        give_to_ordinary_user(slave);
    }
    ~wired_port() {
        if (master >= 0) {
            close(master);
        }
    }
    wired_port(const wired_port&) = delete;
    wired_port& operator=(const wired_port&) = delete;
};

// Bytes a cooked line would change, hold back or act on: CR and NL, the interrupt and
// end-of-file characters, XOFF, and a byte with the eighth bit set.
const std::string telling_bytes = "\r\n\x03\x04\x13\xFF";

TEST(port, a_real_port_is_served_raw_and_a_quiet_line_ends_the_transfer) {
    wired_port wire;
    ASSERT_GE(wire.master, 0);
    serving_process device = start_serving(as_ordinary_user({sim, "--port", wire.slave}));
    EXPECT_EQ(device.port, wire.slave);

    std::string log;
    for (int transfer = 0; transfer < 2; ++transfer) {
        for (std::size_t n = 0; n < telling_bytes.size(); ++n) {
            ASSERT_EQ(write(wire.master, &telling_bytes[n], 1), 1);
            EXPECT_EQ(
                read_bytes(wire.master, 5),
                frame(static_cast<std::uint32_t>(n), static_cast<std::uint8_t>(telling_bytes[n])))
                << "transfer " << transfer << ", byte " << n;
        }
        // A second of silence ends it; the next byte is byte 0 again.
        ASSERT_TRUE(log_shows(device.process.err_fd, log,
                              "line idle for 1 s; transfer ended after 6 data bytes",
                              static_cast<std::size_t>(transfer + 1)))
            << log;
    }
    EXPECT_EQ(stop_process(device.process, SIGTERM).status, 0);
}

// The figures of one transfer, as --stats writes them.
struct stats_figures {
    unsigned long data_bytes = 0;
    long active_us = -1;
    double median_us = -1;
    double p99_us = -1;
};

bool parse_stats(const std::string& text, stats_figures& out) {
    const std::regex form(
        "data_bytes ([0-9]+)\nactive_us ([0-9]+)\nturnaround_median_us ([0-9]+\\.[0-9])\n"
        "turnaround_p99_us ([0-9]+\\.[0-9])\n");
    std::smatch m;
    if (!std::regex_match(text, m, form)) {
        return false;
    }
    out = {std::stoul(m[1]), std::stol(m[2]), std::stod(m[3]), std::stod(m[4])};
    return true;
}

// 100 data bytes written at once: each takes at least the byte time of the data byte and five
// of its frame at 115,200 bit/s 8N1 with --line-rate, 86.8 us each. The stats file gives the
// transfer's figures either way.
TEST(stats, each_transfer_is_accounted_for_and_the_line_rate_is_kept) {
    constexpr std::size_t bytes = 100;
    constexpr long line_rate_floor_us = bytes * 6 * 1000000 / 115200 * 10;
    for (bool line_rate : {false, true}) {
        SCOPED_TRACE(line_rate ? "--line-rate" : "no line rate");
        scratch_directory dir;
        give_to_ordinary_user(dir.path);
        std::vector<std::string> argv = {sim, "--stats", dir.file("stats.txt")};
        if (line_rate) {
            argv.push_back("--line-rate");
        }
        serving_process device = start_serving(as_ordinary_user(argv));
        const int fd = open_raw(device.port);
        ASSERT_GE(fd, 0);
        const std::string data = pseudo_random_bytes(bytes, 31);
        ASSERT_EQ(write(fd, data.data(), bytes), static_cast<ssize_t>(bytes));
        const std::string frames = read_bytes(fd, 5 * bytes);
        close(fd);
        EXPECT_EQ(frames.substr(5 * (bytes - 1)),
                  frame(bytes - 1, static_cast<std::uint8_t>(data.back())));
        std::string log;
        ASSERT_TRUE(log_shows(device.process.err_fd, log, "port closed after 100 data bytes"));
        stop_process(device.process, SIGTERM);

        stats_figures figures;
        const std::string text = read_file(dir.file("stats.txt"));
        ASSERT_TRUE(parse_stats(text, figures)) << text;
        EXPECT_EQ(figures.data_bytes, bytes);
        EXPECT_LE(figures.median_us, figures.p99_us);
        if (line_rate) {
            EXPECT_GE(figures.active_us, line_rate_floor_us);
        } else {
            EXPECT_GT(figures.active_us, 0);
        }
    }
}

// Every stop signal reaches the COMMAND as SIGTERM; the simulator ends with the COMMAND's own
// status, which the COMMAND's trap sets.
TEST(command, a_stop_is_passed_on_to_the_command) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        spawned_process device = spawn_process(
            as_ordinary_user({sim, "--", "sh", "-c",
                              "trap 'kill $!; exit 7' TERM; echo trapped >&2; sleep 30 & wait"}));
        std::string log;
        // Until the trap is set, a TERM would end the shell with a status of its own.
        ASSERT_TRUE(log_shows(device.err_fd, log, "trapped"));
        kill(device.pid, signal);
        EXPECT_EQ(finish_process(device, 10).status, 7);
    }
}

// The hangup fault drops the line, and the simulator then waits for the COMMAND, whose status
// it ends with.
TEST(command, after_a_hang_up_the_command_is_waited_for) {
    scratch_directory dir;
    give_to_ordinary_user(dir.path);
    const run_result run = run_process(
        as_ordinary_user({sim, "--fault", "hangup@0", "--", "sh", "-c",
                          "printf x > \"$1\"; sleep 1; echo went on; exit 5", "sh", "{}"}),
        10);
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(run.out, "went on\n");
    EXPECT_NE(run.err.find("hung up after 1 data bytes"), std::string::npos) << run.err;
}

}  // namespace
