// The simulator as its users run it: as an ordinary user, which root is not, and the programs
// on its port likewise. Run as root, the tests drop to nobody for both; otherwise they already
// are such a user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern const std::string sim;  // quillbox-sim

// `argv`, run as the ordinary user.
std::vector<std::string> as_ordinary_user(std::vector<std::string> argv);

// Runs `body` in a child process as the ordinary user and returns what it returned, or -1 when
// it ran past `limit_seconds` (it is then killed).
int run_as_ordinary_user(const std::function<int()>& body, double limit_seconds = 30);

// Runs `body` in a child process with a private mount of /dev/pts (a new devpts instance, its
// ptmx at /dev/ptmx), so that what it does to terminals reaches no program outside, nor do theirs
// reach it. Returns what `body` returned, -1 when it ran past `limit_seconds`, or
// no_private_terminals when the system gives no such mount (not root, no namespaces).
int in_private_terminals(const std::function<int()>& body, double limit_seconds = 60);
constexpr int no_private_terminals = 125;

// The pseudo-terminal the port link `port` points at now; empty when it is no link.
std::string line_behind(const std::string& port);

// Waits until the link `port` points at another line than `line`, which the simulator does as
// soon as a transfer takes `line`; false past `limit_seconds`.
bool link_moved_on(const std::string& port, const std::string& line, double limit_seconds = 10);

// Opens `port` raw at 115,200 bit/s 8N1, as the tool does; -1 when it cannot.
int open_raw(const std::string& port);

// Reads `fd` until `count` bytes have come or `limit_seconds` have passed; returns them.
std::string read_bytes(int fd, std::size_t count, double limit_seconds = 10);

// The frame the rule gives for the n-th data byte of a transfer.
std::string frame(std::uint32_t n, std::uint8_t byte);

// The simulator's stderr read until `text` has come `times` times; false past `limit_seconds`.
bool log_shows(int err_fd, std::string& log, const std::string& text, std::size_t times = 1,
               double limit_seconds = 10);
