// What terminals do differently on this system. Each system has its own source, picked by the
// build: terminal_linux.cpp, or terminal_bsd.cpp for macOS and the BSDs.
#pragma once

#include <termios.h>

// The bit rate a termios speed stands for, or -1 when the system names no such speed.
long bits_per_second(speed_t speed);

// What a look at the master of a pseudo-terminal shows of its far end, the programs that hold
// its slave open.
enum class far_end {
    unknown,  // nobody has shown to hold it yet, or somebody holds it
    gone,     // the last program that held it has closed it: the kernel's hang-up
};

// Looks at `master` without waiting. `seen_held` is where a system that shows an open only as the
// end of a hang-up keeps what the last look saw.
far_end look_at_far_end(int master, bool& seen_held);

// Whether poll may wait on `master` for input and the hang-up: where a master nobody has opened
// yet polls as hung up, not before a program has been seen to hold it.
bool master_pollable(bool seen_held);

// How long a wait may last before the far end is looked at again, in milliseconds; -1 where the
// kernel wakes poll at the hang-up.
int far_end_look_ms(bool seen_held);
