// Running the real programs from tests: spawn, collect stdout/stderr and the exit status, with a
// time limit so that a hang fails the test instead of stalling the suite.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/scratch_folder.h"

struct run_result {
    std::string out;
    std::string err;
    int status = -1;      // exit status, 128 + signal when killed, -1 when it ran past the limit
    double seconds = -1;  // from the start to the exit, to about 10 ms
};

// A child and the read ends of its pipes. It moves and never copies: two copies of one child would
// both wait for it, and an owned_process copied into a plain one would end the child under it.
struct spawned_process {
    pid_t pid = -1;
    int out_fd = -1;  // read end of the child's stdout, -1 when stdout went elsewhere
    int err_fd = -1;  // likewise for stderr
    std::chrono::steady_clock::time_point started;

    spawned_process() = default;
    spawned_process(spawned_process&& other) noexcept;  // leaves `other` with no child
    spawned_process& operator=(spawned_process&& other) noexcept;
    spawned_process(const spawned_process&) = delete;
    spawned_process& operator=(const spawned_process&) = delete;
    ~spawned_process() = default;
};

// Who a program the tests start runs as. Users are not root, and root passes every permission
// the kernel checks (an exclusive hold on a terminal among them), so the programs run as an
// ordinary user wherever a test is about what users meet.
enum class run_as {
    caller,         // whoever runs the tests
    ordinary_user,  // "nobody" when the tests run as root; the caller otherwise
};

// Whether run_as::ordinary_user means another account than the caller's: the tests run as root.
bool dropping_privileges();

// In a child just forked: takes on the ordinary user's account when the tests run as root (nothing
// to do otherwise). False when that fails; the child should then end at once.
bool become_ordinary_user();

// Hands `path` to the account that run_as::ordinary_user runs as, so that programs started so can
// write there (a scratch directory, say). Nothing to do when that is the caller.
void give_to_ordinary_user(const std::string& path);

// Starts argv[0] (searched in PATH) with stdin from /dev/null, as `who`. stdout and stderr go to
// `stdout_fd` and `stderr_fd` when they are given, to pipes otherwise.
spawned_process spawn_process(const std::vector<std::string>& argv, int stdout_fd = -1,
                              int stderr_fd = -1, run_as who = run_as::caller);

// Reads the child's pipes until it has exited and they are closed; kills its process group
// after `limit_seconds`. Leaves child.pid at -1.
run_result finish_process(spawned_process& child, double limit_seconds = 60);

// spawn_process and finish_process in one.
run_result run_process(const std::vector<std::string>& argv, double limit_seconds = 60);

// How often `part` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& part);

// Reads `fd` into `seen` until `wanted` has appeared in it `times` times. False when the writers
// are gone or `limit_seconds` have passed first.
bool read_until(int fd, std::string& seen, const std::string& wanted, std::size_t times = 1,
                double limit_seconds = 30);

// Reads `fd` into `seen` until its writers are gone (a pseudo-terminal's reads as an error). False
// when `limit_seconds` have passed first.
bool read_to_end(int fd, std::string& seen, double limit_seconds = 30);

// A child that its scope owns, the one owner of a child the tests have: one still running when
// the scope ends (a failed ASSERT left it) is asked to stop with SIGTERM, so that it can tidy up
// after itself, and its process group is killed if it has not ended within 10 s. It moves, and
// then the one moved from owns nothing.
struct owned_process : spawned_process {
    owned_process() = default;
    owned_process(spawned_process&& child) noexcept;  // NOLINT(google-explicit-constructor)
    owned_process(owned_process&& other) noexcept;
    owned_process& operator=(owned_process&& other) noexcept;
    owned_process(const owned_process&) = delete;
    owned_process& operator=(const owned_process&) = delete;
    ~owned_process();
};

// Sends the child `signal` and waits for it to end, killing its process group after
// `limit_seconds`: how it ended.
run_result stop_process(spawned_process& child, int signal, double limit_seconds = 10);

// A program that serves a port and names it on the first line of its stdout, as quillbox-sim
// does without a COMMAND.
struct serving_process {
    owned_process process;
    std::string port;
};

// Starts `argv` and reads the port's name. When the program ends or names none within
// `limit_seconds`, it is stopped and this throws, with what it said on stderr: a run against a
// port that was never there would only show the tool's failure to open it.
serving_process start_serving(const std::vector<std::string>& argv, double limit_seconds = 10,
                              run_as who = run_as::caller);

// The scratch folder, belonging to the account that run_as::ordinary_user runs as, so that the
// programs under test can keep their files there.
struct scratch_directory : scratch_folder {
    scratch_directory() {
        give_to_ordinary_user(path);
    }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);

// Bytes that no test's expectations could produce by accident: a fixed pseudo-random sequence.
std::string pseudo_random_bytes(std::size_t count, std::uint32_t seed);
