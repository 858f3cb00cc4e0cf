// What terminals do differently on this system. Each system has its own source, picked by the
// build: terminal_linux.cpp, or terminal_bsd.cpp for macOS and the BSDs.
#pragma once

#include <termios.h>

#include <string>
#include <vector>

// The bit rate a termios speed stands for, or -1 when the system names no such speed.
long bits_per_second(speed_t speed);

// What another program did to the slave of our pseudo-terminal, in the order it did it.
enum class port_event { opened, wrote, closed };

// How the simulator learns of the opens, writes and closes of its pseudo-terminal's slave.
struct port_watch {
    int notify_fd = -1;  // polls readable when there is news; -1 where there is no such thing
    int slave = -1;      // our own file of the slave, where the system needs one
    int slave_watch = -1;
    bool held = false;  // where only a hang-up shows: whether the far end held it at the last look
};

// Starts watching the slave `slave_path` of `master`. Returns false with a message in `error`.
bool start_watch(port_watch& w, int master, const std::string& slave_path, std::string& error);

// How long the loop may wait for news when nothing else is due, in milliseconds: where the
// system tells of no open, the watch has to look.
int watch_wait_ms(const port_watch& w, int longest_ms);

// Whether the master may be polled for input: where a master with no far end polls as hung up
// at once, only while the far end holds the slave.
bool master_pollable(const port_watch& w);

// Appends what happened since the last call, in order.
void read_port_events(port_watch& w, int master, std::vector<port_event>& events);

// After the last holder of the slave has closed it: what a far end that went, however it went,
// left on the terminal is cleared, so that the next program meets the port as the first did.
void tidy_after_transfer(port_watch& w);

// Ends the watch and lets go of the slave.
void stop_watch(port_watch& w);
