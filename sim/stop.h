// Signals. A handler can only leave a flag behind and wake the loop; this is where both live.
#pragma once

// SIGINT, SIGTERM, SIGHUP and SIGQUIT ask the simulator to stop, which saves the image; SIGCHLD
// wakes the loop to look at the COMMAND. SIGPIPE is ignored, and so is SIGXFSZ: a file size
// limit must fail the save, not end the simulator half way through it. Returns false when the
// wake-up pipe cannot be made.
bool install_signal_handlers();

// True once a stop has been asked for.
bool stop_requested();

// A descriptor that polls readable after any of those signals; -1 before the handlers are in.
int wake_fd();

// Empties the wake-up pipe, once its news has been taken.
void clear_wakes();

// For a child about to run the COMMAND: the signal dispositions it would have had without us.
void restore_default_signals();
