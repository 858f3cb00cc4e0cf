#include "tests/device_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

const std::string tool = EEPROM_WRITER_PATH;
const std::string sim = QUILLBOX_SIM_PATH;

namespace {

// The build's command line for `args`, each "{}" in them replaced by `port`.
std::vector<std::string> command_for(const tool_build& build, const std::vector<std::string>& args,
                                     const std::string& port) {
    std::vector<std::string> argv = build.command;
    for (std::string arg : args) {
        for (auto at = arg.find("{}"); at != std::string::npos;
             at = arg.find("{}", at + port.size())) {
            arg.replace(at, 2, port);
        }
        argv.push_back(arg);
    }
    return argv;
}

// The tool's stderr goes to a file: a program's helpers (Wine's) may outlive it and hold a pipe
// open for ever.
int open_for_stderr(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path);
    }
    return fd;
}

run_result finish_logged(spawned_process& tool_process, const std::string& err_path,
                         double limit_seconds) {
    run_result result = finish_process(tool_process, limit_seconds);
    result.err = read_file(err_path);
    return result;
}

}  // namespace

const tool_build native_build{{tool}};
const tool_build command_line{{}};

device_session start_device(const scratch_directory& dir,
                            const std::vector<std::string>& sim_options, run_as who) {
    device_session session;
    session.image_path = dir.file("eeprom.img");
    session.tool_err_path = dir.file("tool.err");
    std::vector<std::string> argv = {sim, "--image", session.image_path};
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    session.device = start_serving(argv, 10, who);
    return session;
}

void start_tool(device_session& session, const tool_build& build,
                const std::vector<std::string>& args, int stdout_fd, run_as who) {
    const bool names_port = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return arg.find("{}") != std::string::npos;
    });
    const std::vector<std::string> argv =
        command_for(build, args, names_port ? build.port_name(session.device.port) : "");
    const int err_fd = open_for_stderr(session.tool_err_path);
    session.tool = spawn_process(argv, stdout_fd, err_fd, who);
    close(err_fd);
}

run_result finish_tool(device_session& session, sent what, std::string& device_log,
                       double limit_seconds) {
    run_result result = finish_logged(session.tool, session.tool_err_path, limit_seconds);
    // The device notices the close a moment after it happens, and some builds (Wine's) close the
    // port a moment after they have gone: its account is complete only once it has given it.
    if (what == sent::data) {
        const std::size_t accounts = count_of(device_log, " data bytes\n");
        read_until(session.device.process.err_fd, device_log, " data bytes\n", accounts + 1, 30);
    }
    return result;
}

device_run stop_device(device_session& session) {
    device_run run;
    run.device_log = stop_process(session.device.process, SIGTERM).err;
    run.image = read_file(session.image_path);
    return run;
}

device_run finish_run(device_session& session, sent what, double limit_seconds) {
    std::string device_log;
    const run_result tool_run = finish_tool(session, what, device_log, limit_seconds);
    device_run run = stop_device(session);
    run.tool = tool_run;
    run.device_log = device_log + run.device_log;
    return run;
}

device_run run_on_device(const scratch_directory& dir, const tool_build& build,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& sim_options, sent what) {
    device_session session = start_device(dir, sim_options);
    start_tool(session, build, args);
    return finish_run(session, what);
}

run_result run_alone(const scratch_directory& dir, const tool_build& build,
                     const std::vector<std::string>& args) {
    const std::string err_path = dir.file("alone.err");
    const int err_fd = open_for_stderr(err_path);
    spawned_process process =
        spawn_process(command_for(build, args, "{}"), -1, err_fd, run_as::ordinary_user);
    close(err_fd);
    return finish_logged(process, err_path, 60);
}

expected_run as_printed_by(const tool_build& build, const expected_run& expected) {
    return build.text_mode ? in_text_mode(expected) : expected;
}

void expect_output(const run_result& result, const expected_run& expected,
                   const std::string& context) {
    EXPECT_EQ(result.out, expected.out) << context << "; the tool's stderr: " << result.err;
    EXPECT_EQ(result.status, expected.status) << context;
}

void expect_run(const device_run& run, const expected_run& expected, const std::string& data,
                const std::string& context) {
    expect_output(run.tool, expected, context);
    EXPECT_EQ(image_difference(run.image, image_after(data.substr(0, expected.sent))), "")
        << context;
    EXPECT_EQ(run.device_log.find("line settings are off"), std::string::npos)
        << context << ": " << run.device_log;
    // A run that sends nothing may open and close the port before the device looks.
    if (expected.sent > 0) {
        EXPECT_NE(run.device_log.find(device_report(expected.device_end, expected.sent)),
                  std::string::npos)
            << context << ": " << run.device_log;
    }
}

const target native_target{"native", native_build};

namespace {

// TOOL_PORT and DEVICE_PORT, or nothing.
std::vector<std::string> hardware_ports() {
    std::string named;
    if (const char* ports = std::getenv("QUILLBOX_TEST_PORTS")) {
        named = ports;
    } else if (const char* file = std::getenv("QUILLBOX_TEST_PORTS_FILE")) {
        named = read_file(file);
        named = named.substr(0, named.find('\n'));
    }
    const std::size_t comma = named.find(',');
    if (comma == std::string::npos) {
        return {};
    }
    return {named.substr(0, comma), named.substr(comma + 1)};
}

// Throws away what an earlier row left queued in either direction, as a user resets the line.
void drain(const std::string& port) {
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        tcflush(fd, TCIOFLUSH);
        close(fd);
    }
}

// The native build on TOOL_PORT; the simulator serves DEVICE_PORT, drained before each test.
target hardware() {
    target t;
    t.name = "hardware";
    t.build.command = {tool};
    t.build.port_name = [](const std::string&) { return hardware_ports().at(0); };
    t.unavailable = [] {
        return hardware_ports().empty()
                   ? std::string("no ports: set QUILLBOX_TEST_PORTS=TOOL_PORT,DEVICE_PORT")
                   : std::string();
    };
    t.device_options = [] { return std::vector<std::string>{"--port", hardware_ports().at(1)}; };
    t.closed_word = "line idle for 1 s; transfer ended";
    t.prepare = [] {
        for (const std::string& port : hardware_ports()) {
            drain(port);
        }
    };
    t.required_in_ci = false;
    return t;
}

}  // namespace

const target hardware_target = hardware();

std::string unavailable_here(const target& t) {
    std::string why = t.unavailable();
    if (!why.empty() && t.required_in_ci && every_test_must_run()) {
        ADD_FAILURE() << "CI is \"true\": the target " << t.name << " has to run, but " << why;
    }
    return why;
}

std::vector<target_row> rows_on(const target& t) {
    std::vector<target_row> rows;
    for (auto table : {writing_rows, fault_rows}) {
        for (device_row& c : table()) {
            rows.push_back({&t, std::move(c)});
        }
    }
    return rows;
}

std::string row_test_name(const target_row& r) {
    std::string name;
    for (const char c : r.row.name) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        } else if (c == '@') {
            name += "_at_";
        } else if (c == '/') {
            name += "_of_";
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}

void check_row(const target_row& r) {
    const target& t = *r.on;
    const device_row& c = r.row;
    scratch_directory dir;
    write_file(dir.file("data.bin"), c.data);
    std::vector<std::string> options = t.device_options();
    options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
    const device_run run =
        run_on_device(dir, t.build, {"{}", t.build.file_name(dir.file("data.bin"))}, options,
                      c.expected.sent > 0 ? sent::data : sent::nothing);
    expected_run expected = as_printed_by(t.build, c.expected);
    if (expected.device_end == "port closed") {
        expected.device_end = t.closed_word;
    }
    expect_run(run, expected, c.data, t.name + ": " + c.name);
}

void check_usage(const tool_build& build) {
    scratch_directory dir;
    // The program names itself by the path that started it, as the build's system writes paths.
    const std::string invocation = build.file_name(build.command.back());
    const expected_run usage = as_printed_by(build, {banner + usage_text(invocation), 0, 0, ""});
    const run_result alone = run_alone(dir, build, {});
    expect_output(alone, usage, "no arguments");
    EXPECT_EQ(alone.err, "") << "no arguments";

    const device_run with_port = run_on_device(dir, build, {"{}"}, {}, sent::nothing);
    expect_run(with_port, usage, "", "the port alone");
    EXPECT_EQ(with_port.tool.err, "") << "the port alone";
}

void check_files_that_cannot_be_opened(const tool_build& build) {
    scratch_directory dir;
    std::filesystem::create_directory(dir.file("a-directory"));
    for (const std::string& path : {dir.file("missing.bin"), dir.file("a-directory")}) {
        const device_run run =
            run_on_device(dir, build, {"{}", build.file_name(path)}, {}, sent::nothing);
        expect_run(run, as_printed_by(build, failed_before_any_byte(not_found)), "", path);
    }
}

void check_files_without_a_size(const tool_build& build) {
    // Taken for empty, it would end in success with nothing written.
    const std::string path = "/proc/version";
    ASSERT_FALSE(read_file(path).empty()) << path << " should hold bytes here";
    scratch_directory dir;
    const device_run run =
        run_on_device(dir, build, {"{}", build.file_name(path)}, {}, sent::nothing);
    expect_run(run, as_printed_by(build, failed_before_any_byte(read_failure)), "", path);
}

void check_leftover_bytes_are_read_as_the_first_frame(const tool_build& build) {
    // A line of the test's own, no simulator: its far end, the pseudo-terminal's master, queues a
    // frame for address 7 before the tool opens the port, and then only listens.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string port = ptsname(master);
    // Raw before the bytes arrive, or the terminal would echo them back as they came in.
    const int slave = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(slave, &settings), 0);
    cfmakeraw(&settings);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);
    // The slave stays open, never read, so that the master reads as a line (not as an error)
    // before the tool opens the port and after it has closed it.
    const std::string leftover("\x07\x00\x00\x00\x00", 5);
    ASSERT_EQ(write(master, leftover.data(), leftover.size()), 5);

    scratch_directory dir;
    write_file(dir.file("data.bin"), "\x5A\x5B");
    const std::string err_path = dir.file("tool.err");
    const int err_fd = open_for_stderr(err_path);
    give_to_ordinary_user(port);
    spawned_process tool_process = spawn_process(
        command_for(build, {build.port_name(port), build.file_name(dir.file("data.bin"))}, ""), -1,
        err_fd, run_as::ordinary_user);
    close(err_fd);
    const run_result result = finish_logged(tool_process, err_path, 60);
    std::string received;
    read_until(master, received, "never", 1, 0.2);
    close(slave);
    close(master);
    expect_output(result, as_printed_by(build, failed_before_any_byte(implausible)), "");
    // On a pseudo-terminal the tool's discard of unsent output before it closes also reaches
    // what the far end has not read yet, so the byte may be gone; no other may have come.
    EXPECT_TRUE(received.empty() || received == "\x5A")
        << "only the first data byte may have gone out: " << received.size() << " bytes came";
}

void check_file_names_in_any_script(const tool_build& build) {
    // UTF-8, as file names are on the system the tests run on.
    for (const char* name : {"日本.bin", "εγγραφή.bin"}) {
        scratch_directory dir;
        const std::string data = pseudo_random_bytes(40, 24);
        write_file(dir.file(name), data);
        const device_run run = run_on_device(dir, build, {"{}", build.file_name(dir.file(name))});
        expect_run(run, as_printed_by(build, written(data.size())), data, name);
    }
}

void check_a_reader_that_quits_costs_text_never_the_run(const tool_build& build) {
    // Progress lines enough to fill the output buffer many times over.
    const std::string data = pseudo_random_bytes(2000, 40);
    scratch_directory dir;
    write_file(dir.file("data.bin"), data);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);  // gone before the first line comes
    ASSERT_EQ(fcntl(out[1], F_SETFD, FD_CLOEXEC), 0);
    device_session session = start_device(dir);
    start_tool(session, build, {"{}", build.file_name(dir.file("data.bin"))}, out[1]);
    close(out[1]);
    const device_run run = finish_run(session, sent::data);
    expected_run unread = written(data.size());
    unread.out = "";
    expect_run(run, unread, data, "standard output a pipe that nobody reads");
}

bool every_test_must_run() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string missing_util_linux_command(const std::string& program) {
    return missing_linux_command(program, "util-linux");
}

std::string missing_linux_command(const std::string& program, const std::string& package) {
    if (run_process({"sh", "-c", R"(command -v "$1" >/dev/null)", "sh", program}).status == 0) {
        return "";
    }
    std::string why = program + " (" + package + ") is not installed here";
    if (SYSTEM_IS_LINUX && every_test_must_run()) {
        ADD_FAILURE() << "CI is \"true\": on Linux this test has to run, but " << why;
    }
    return why;
}
