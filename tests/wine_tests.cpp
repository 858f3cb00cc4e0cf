// The Windows build of eeprom-writer under Wine against quillbox-sim: exact stdout bytes, exit
// status, and the bytes the device stored. Standard output of the .exe is in text mode, so what
// it prints is checked in text mode (in_text_mode in tests/expectations.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/device_runs.h"
#include "tests/shared_suites.h"

namespace {

const std::string exe = EEPROM_WRITER_EXE_PATH;
const std::string wine = WINE_PATH;
const std::string wineserver = WINESERVER_PATH;

// Where the prefix keeps its DOS device names; set up once for the whole run.
std::string dosdevices;

// How Wine names a Unix path: the whole file system is drive Z:.
std::string dos_path(const std::string& unix_path) {
    std::string path = "Z:" + unix_path;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

// Runs `argv`, one of Wine's commands, as the user the tool runs as, with its stderr appended to
// `log`. Wine starts its helper processes on demand and they inherit that stderr and outlive the
// program, so a pipe there would never reach its end.
run_result run_logged(const std::vector<std::string>& argv, const std::string& log,
                      double limit_seconds = 60) {
    std::vector<std::string> shell = {"sh", "-c", R"(log=$1; shift; exec "$@" 2>>"$log")", "sh",
                                      log};
    shell.insert(shell.end(), argv.begin(), argv.end());
    spawned_process child = spawn_process(shell, -1, -1, run_as::ordinary_user);
    return finish_process(child, limit_seconds);
}

// One prefix for every test: making one takes seconds and hundreds of megabytes. CTest runs each
// test in a process of its own and names a prefix in the build tree for all of them
// (EEPROM_WRITER_WINE_PREFIX); the first process makes it, the others wait for it. Run by hand,
// the binary makes one of its own. Wine's server stays up a minute after its last program, so
// each run of the tool starts in a fraction of a second. Everything of Wine runs as the ordinary
// user, who owns the prefix: Wine takes a prefix only from its owner.
//
// The prefix is readied in each test's set-up, not in a global one: GoogleTest skips every test
// after a global set-up that failed, and a prefix that cannot be made must fail them instead.
class wine_prefix : public ::testing::Environment {
public:
    // Readies the prefix once in this process; a failure fails the test that asked.
    static void ready() {
        if (!readied) {
            make_ready();
            readied = !::testing::Test::HasFailure();
        }
    }

    static void make_ready() {
        std::string prefix;
        if (const char* shared = std::getenv("EEPROM_WRITER_WINE_PREFIX")) {
            prefix = shared;
        } else {
            own = std::make_unique<scratch_directory>();
            prefix = own->file("wine");
        }
        // Wine's home, which it writes to, is the prefix's folder.
        const std::string home = std::filesystem::path(prefix).parent_path().string();
        std::filesystem::create_directories(home);
        give_to_ordinary_user(home);
        setenv("HOME", home.c_str(), 1);
        setenv("WINEPREFIX", prefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        // No download prompts for components a console tool does not need.
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        // No window may open, whoever runs the tests.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        dosdevices = prefix + "/dosdevices";

        const int lock = open((prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        make_prefix(prefix, home + "/setup.log");
        // When a simulator closes its end, the server (whose controlling terminal the port
        // became) gets SIGHUP and dumps megabytes of its state to stderr: keep that out. Status
        // 2 means that it runs already.
        run_logged({"sh", "-c", R"(exec "$0" -p60 >/dev/null 2>&1)", wineserver}, "/dev/null");
        // The first program starts Wine's services, which keep its stderr: give them /dev/null.
        EXPECT_EQ(
            run_logged({"sh", "-c", R"(exec "$0" "$1" >/dev/null 2>&1)", wine, exe}, "/dev/null")
                .status,
            0)
            << "the .exe does not start under Wine";
        close(lock);
    }

    void TearDown() override {
        if (!link.empty()) {
            std::filesystem::remove(dosdevices + "/" + link);
        }
        if (own) {
            run_logged({"sh", "-c", R"(exec "$0" -k >/dev/null 2>&1)", wineserver}, "/dev/null");
            own.reset();
        }
    }

    // This process's own DOS device name for the device's port: tests side by side never share
    // one. Later calls point the same name at the new port.
    static std::string port_name(const std::string& device_port) {
        for (int number = 20 + getpid() % 200; link.empty(); ++number) {
            const std::string name = "com" + std::to_string(number);
            if (symlink(device_port.c_str(), (dosdevices + "/" + name).c_str()) == 0) {
                link = name;
                return "COM" + std::to_string(number);
            }
            if (errno != EEXIST || number > 255) {
                throw std::runtime_error("no free COM name in " + dosdevices);
            }
        }
        std::filesystem::remove(dosdevices + "/" + link);
        std::filesystem::create_symlink(device_port, dosdevices + "/" + link);
        return "COM" + link.substr(3);
    }

private:
    static void make_prefix(const std::string& prefix, const std::string& log) {
        const std::string made = prefix + "/.made-by-the-tests";
        if (std::filesystem::exists(made)) {
            return;
        }
        std::filesystem::create_directories(prefix);
        give_to_ordinary_user(prefix);
        ASSERT_EQ(run_logged({wine, "wineboot", "-i"}, log, 300).status, 0) << read_file(log);
        ASSERT_EQ(run_logged({wineserver, "-w"}, log, 300).status, 0) << read_file(log);
        // A fresh prefix links com1 to the host's first serial port; only the tests' own links
        // may exist, so that an unlinked name is a missing port.
        for (const auto& entry : std::filesystem::directory_iterator(dosdevices)) {
            if (entry.path().filename().string().rfind("com", 0) == 0) {
                std::filesystem::remove(entry.path());
            }
        }
        write_file(made, "");
    }

    static inline bool readied = false;
    static inline std::unique_ptr<scratch_directory> own;  // the prefix of a run by hand
    static inline std::string link;
};

[[maybe_unused]] ::testing::Environment* const prefix_environment =
    ::testing::AddGlobalTestEnvironment(new wine_prefix);

// Makes the DOS device `link` (e.g. "com5") name `target`.
void link_device(const std::string& link, const std::string& target) {
    const std::filesystem::path path = dosdevices + "/" + link;
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
}

void unlink_device(const std::string& link) {
    std::filesystem::remove(dosdevices + "/" + link);
}

// The .exe under Wine, which reaches the device by a COM name of this process's own.
tool_build exe_under_wine() {
    tool_build b;
    b.command = {wine, exe};
    b.port_name = wine_prefix::port_name;
    b.file_name = dos_path;
    b.text_mode = true;
    return b;
}

const tool_build wine_build = exe_under_wine();

target under_wine() {
    target t;
    t.name = "wine";
    t.build = wine_build;
    t.prepare = wine_prefix::ready;
    return t;
}

const target wine_target = under_wine();

// The suites of the tests of this build alone: each readies the prefix first.
class with_prefix : public ::testing::Test {
protected:
    void SetUp() override {
        wine_prefix::ready();
    }
};
class ports : public with_prefix {};
class eeprom_file : public with_prefix {};
class bounds : public with_prefix {};
class meddling : public with_prefix {};

TEST_F(ports, a_name_that_is_no_serial_port_ends_before_the_file_is_looked_at) {
    scratch_directory dir;
    write_file(dir.file("ordinary"), "not a port");
    struct {
        const char* port;
        const char* link;    // its DOS device name
        std::string target;  // what that links to, nothing when empty
    } const cases[] = {
        {"COM5", "com5", ""},
        {"COM6", "com6", dir.file("ordinary")},
        {"COM8", "com8", "/dev/null"},
    };
    for (const auto& c : cases) {
        if (!c.target.empty()) {
            link_device(c.link, c.target);
        }
        // The EEPROM file does not exist either: only the port message may appear.
        const run_result result =
            run_alone(dir, wine_build, {c.port, dos_path(dir.file("missing.bin"))});
        unlink_device(c.link);
        expect_output(result, in_text_mode(failed_before_any_byte(open_failure)), c.port);
    }
}

TEST_F(ports, every_form_of_a_port_name_reaches_its_device) {
    struct {
        const char* port;  // as typed
        const char* link;  // the DOS device it has to reach
    } const cases[] = {
        {"com7", "com7"},         // upper-cased by the tool
        {"com12", "com12"},       // above COM9 only the device namespace finds it
        {"\\\\.\\COM9", "com9"},  // already in the device namespace
    };
    const std::string data = pseudo_random_bytes(64, 7);
    for (const auto& c : cases) {
        scratch_directory dir;
        write_file(dir.file("data.bin"), data);
        device_session session = start_device(dir);
        link_device(c.link, session.device.port);
        start_tool(session, wine_build, {c.port, dos_path(dir.file("data.bin"))});
        const device_run run = finish_run(session, sent::data);
        unlink_device(c.link);
        expect_run(run, in_text_mode(written(data.size())), data, c.port);
    }
}

TEST_F(eeprom_file, a_device_as_the_file_is_refused_and_sends_nothing) {
    scratch_directory dir;
    // NUL opens and reads as empty, yet it is no file: it must not pass for an empty one.
    const device_run run = run_on_device(dir, wine_build, {"{}", "NUL"}, {}, sent::nothing);
    expect_run(run, in_text_mode(failed_before_any_byte(read_failure)), "", "NUL");
}

INSTANTIATE_TEST_SUITE_P(wine, rows, ::testing::ValuesIn(rows_on(wine_target)), row_name);
// Under Wine the usage names the program by its DOS path; names in any script pass beyond the
// ANSI code page that a narrow main and fopen would take them in; bytes waiting at the open
// catch a purge that every other test under Wine would pass.
INSTANTIATE_TEST_SUITE_P(wine, checks, ::testing::Values(&wine_target), target_name);

// The tool held longer than the answer bound while it waits for a frame that the device sends in
// time must take the frame waiting in the queue. Its wait reads the port and looks at the clock
// by turns, so a stop lands between the two almost always.
TEST_F(bounds, a_tool_held_past_the_answer_bound_takes_the_frame_that_came_in_time) {
    scratch_directory dir;
    const std::string data = pseudo_random_bytes(2, 23);
    write_file(dir.file("data.bin"), data);
    // Each answer comes 1.5 s after its byte, within the bound of 2 s. The tool is stopped 1 s
    // after it started, inside the wait for the first frame (a start of up to 1 s included), and
    // held for 3 s: when it goes on, the first byte's 2 s are over, and its frame has waited for
    // more than a second.
    device_session session = start_device(dir, {"--latency-us", "1500000"});
    start_tool(session, wine_build, {"{}", dos_path(dir.file("data.bin"))});
    usleep(1000000);
    ASSERT_EQ(kill(-session.tool.pid, SIGSTOP), 0);
    usleep(3000000);
    ASSERT_EQ(kill(-session.tool.pid, SIGCONT), 0);
    const device_run run = finish_run(session, sent::data);
    expect_run(run, in_text_mode(written(data.size())), data, "");
}

TEST_F(meddling, output_that_never_leaves_ends_the_run_like_a_missing_answer) {
    scratch_directory dir;
    const std::string data = pseudo_random_bytes(16, 14);
    write_file(dir.file("data.bin"), data);
    device_session session = start_device(dir);
    // Another program stops the port's output, as CTS held low would: a write without a bound
    // would never return. It holds the port until the run is over: the next program to open a
    // port nobody holds meets a fresh line.
    const int fd = open(session.device.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcflow(fd, TCOOFF), 0);
    start_tool(session, wine_build, {"{}", dos_path(dir.file("data.bin"))});
    const device_run run = finish_run(session, sent::nothing);
    close(fd);
    // The device stores every byte it receives: an erased image means none got through.
    expect_run(run, in_text_mode(failed_before_any_byte(no_answer)), data, "");
}

}  // namespace
