// Runs of a build of the tool (this system's, or the Windows .exe under Wine) against the
// simulator, and the checks of such a run against the model in tests/expectations.h: shared by
// the end-to-end, Wine and soak tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/expectations.h"
#include "tests/process_helpers.h"

extern const std::string tool;  // the eeprom-writer of this build tree
extern const std::string sim;   // quillbox-sim

// A build of the tool, and how the tests start it.
struct tool_build {
    std::vector<std::string> command;  // what starts it; its arguments follow
    // The name by which the build reaches the device's port, a pseudo-terminal; it may make the
    // port reachable first. A build of this system names it as this system does.
    std::function<std::string(const std::string& device_port)> port_name =
        [](const std::string& device_port) { return device_port; };
    // The name by which the build reaches a file of this system.
    std::function<std::string(const std::string& path)> file_name = [](const std::string& path) {
        return path;
    };
    bool text_mode = false;  // its standard output writes each "\n" as "\r\n"
};

// The tool of this build tree, run as it is.
extern const tool_build native_build;
// Arguments that are a whole command line, which runs the tool itself (under flock or sh, say).
extern const tool_build command_line;

// Whether the tool is to send the device data. Only then is the device sure to see the port open
// and to account for the transfer, so only then is its account awaited.
enum class sent { nothing, data };

// What a run gave.
struct device_run {
    run_result tool;         // stdout (what reached the screen, when it went to one), the
                             // tool's stderr, its status and how long it ran
    std::string device_log;  // the simulator's stderr
    std::string image;       // the EEPROM afterwards
};

// A simulator serving on a pseudo-terminal, and a run of the tool on it, for tests that act
// while the run goes on.
// Both processes are the session's: what a test that stopped early (a failed ASSERT) left running
// ends with it, so that no simulator serves on after it.
struct device_session {
    serving_process device;  // device.port is the path of the port the tool opens
    std::string image_path;
    owned_process tool;
    std::string tool_err_path;
};

// Starts a simulator as `who`; its image goes into `dir`.
device_session start_device(const scratch_directory& dir,
                            const std::vector<std::string>& sim_options = {},
                            run_as who = run_as::ordinary_user);

// Starts `build` with `args` on the device, as `who`; "{}" in them stands for the port. Standard
// output goes to `stdout_fd` when one is given, to a pipe otherwise.
void start_tool(device_session& session, const tool_build& build,
                const std::vector<std::string>& args, int stdout_fd = -1,
                run_as who = run_as::ordinary_user);

// Waits for the tool, killing it after `limit_seconds`; with sent::data, then for the device's
// account of the transfer, which goes into `device_log`. The device serves on, ready for the next
// run.
run_result finish_tool(device_session& session, sent what, std::string& device_log,
                       double limit_seconds = 60);

// Stops the device, which saves its image: the run's device log (what is left of it) and image.
device_run stop_device(device_session& session);

// finish_tool, then stop_device.
device_run finish_run(device_session& session, sent what, double limit_seconds = 60);

// start_device, start_tool and finish_run in one.
device_run run_on_device(const scratch_directory& dir, const tool_build& build,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& sim_options = {}, sent what = sent::data);

// Runs `build` with `args` and no device, as the ordinary user.
run_result run_alone(const scratch_directory& dir, const tool_build& build,
                     const std::vector<std::string>& args);

// What `build` prints for `expected`: in text mode, when the build writes in it.
expected_run as_printed_by(const tool_build& build, const expected_run& expected);

// Checks standard output and status.
void expect_output(const run_result& result, const expected_run& expected,
                   const std::string& context);

// Checks a run against what it must give: standard output, status, the first `expected.sent`
// bytes of `data` stored and nothing else, no complaint from the device about the line settings
// and, when data flowed, the device's account of the transfer.
void expect_run(const device_run& run, const expected_run& expected, const std::string& data,
                const std::string& context);

// A build of the tool on the line it reaches its device by: each shared row runs on every target.
struct target {
    std::string name;  // the first part of its rows' names: native, wine, hardware
    tool_build build;
    // Why the target cannot run here (no ports named, say), or empty.
    std::function<std::string()> unavailable = [] { return std::string(); };
    // The simulator's options that put the device where the build reaches it.
    std::function<std::vector<std::string>()> device_options = [] {
        return std::vector<std::string>();
    };
    // The simulator's word for a transfer the tool ended by closing the port: a real line shows no
    // close, only silence.
    std::string closed_word = "port closed";
    // Readies the target before each test: drains what an earlier test left on a real line, makes
    // what the build runs in. A failure in it fails the test.
    std::function<void()> prepare = [] {};
    // Whether a CI run (CI=true) has to run it: real ports are there only where someone named
    // them.
    bool required_in_ci = true;
};

// The native build on the simulator's pseudo-terminal.
extern const target native_target;

// Two real ports joined by a null-modem cable, QUILLBOX_TEST_PORTS=TOOL_PORT,DEVICE_PORT: the
// native build on the first, the simulator (--port) on the second. Without that variable, the
// ports named in the file that QUILLBOX_TEST_PORTS_FILE names (a linked pair of
// pseudo-terminals, in the test command); without either, it is unavailable.
extern const target hardware_target;

// Why `t` cannot run here, or empty. Under CI=true, for a target required there, that is also a
// failure, so that the skip that follows cannot pass unseen.
std::string unavailable_here(const target& t);

// One shared row on one target: a test of its own.
struct target_row {
    const target* on;
    device_row row;
};

// Every shared row (writing_rows and fault_rows) on `t`.
std::vector<target_row> rows_on(const target& t);

// The test's name for a row: its name in letters, digits and underscores.
std::string row_test_name(const target_row& r);

// Writes the row's file, runs the target's build on it against the simulator and checks the run.
void check_row(const target_row& r);

// The checks of tests/shared_suites.cpp, which every build of the tool passes.

// Too few arguments: `build` prints its usage text, which names it as it was started, and ends
// with status 0; given a device's port alone, it sends the device nothing.
void check_usage(const tool_build& build);

// An EEPROM file that cannot be opened (missing, a folder) ends the run before any byte is sent.
void check_files_that_cannot_be_opened(const tool_build& build);

// Files whose size says 0 though they hold bytes (/proc/version): refused before any byte is
// sent, never taken for an empty file.
void check_files_without_a_size(const tool_build& build);

// Bytes already waiting in the port's receive queue when the run begins are not purged: they are
// read as the first frame, and the run ends as implausible after the first data byte.
void check_leftover_bytes_are_read_as_the_first_frame(const tool_build& build);

// EEPROM files named in scripts beyond any one code page (Japanese, Greek) reach the device whole.
void check_file_names_in_any_script(const tool_build& build);

// A reader of standard output that has quit (a pipe into head, a log viewer closed) costs the text,
// never the run: every byte reaches the device and the status is that of the write.
void check_a_reader_that_quits_costs_text_never_the_run(const tool_build& build);

// Whether every test that can run here has to (CI=true): a skip is then a failure.
bool every_test_must_run();

// Why `program`, a command from the Debian package `package` that the test command installs
// there, cannot be run here, or empty. On Linux under CI=true, where every test has to run, a
// missing one is also a failure, so that the skip that follows cannot pass unseen.
std::string missing_linux_command(const std::string& program, const std::string& package);

// missing_linux_command for the commands of util-linux (flock, losetup), which Linux has and
// macOS has not.
std::string missing_util_linux_command(const std::string& program);
