// The line the Quillbox sits on: a pseudo-terminal, or a real serial port.
#pragma once

#include <string>

struct termios;

// Sets FD_CLOEXEC and O_NONBLOCK on the line `fd` (`name` for messages). Reads happen only
// after poll, and a write must not block for good on a far end that stopped reading. Returns
// false with a message in `error` when either cannot be set.
[[nodiscard]] bool set_line_flags(int fd, const std::string& name, std::string& error);

// Opens a fresh pseudo-terminal whose slave side is left with bad settings (cooked, echoing,
// 7E2 at 9600 bit/s; on BSD systems, which reset it when it is next opened, their cooked
// defaults), so the tool has to set the line up itself. The settings are made through the master:
// an open of the slave here would end in a close, which the master would report as a hang-up.
// Returns false with a message in `error` on failure.
bool open_pseudo_terminal(int& master, std::string& slave_path, std::string& error);

// Puts the settings the far end left on the line `from` onto the fresh line `to`, whose settings
// were `to_as_made` when it was opened, unless a program has set `to` up since: a serial port
// keeps its settings from one program to the next, and so does the port behind the link.
void carry_settings_over(int from, int to, const termios& to_as_made);

// Opens a real serial port raw at 115,200 bit/s 8N1.
bool open_real_port(const std::string& path, int& fd, std::string& error);

// What is wrong with `t` for the Quillbox, e.g. "speed 9600, ECHO set"; empty when nothing is.
// Only flags that can change a byte, given the other flags, count.
std::string line_settings_problems(const termios& t);

// Prints the problems of the slave's settings, as seen through the master, if there are any.
void check_line_settings(int master);
