// The path programs name to reach the simulated port: a symbolic link to the pseudo-terminal that
// programs may open now. The simulator serves each transfer on a pseudo-terminal of its own and
// points the link at a fresh one as soon as a transfer takes the old, so the path stays the same
// while the line behind it changes.
#pragma once

#include <string>

struct port_link {
    std::string path;    // what the simulator prints and puts for "{}"
    std::string folder;  // the private folder made for it; empty when the user named the path
    std::string target;  // the pseudo-terminal it points at
};

// Makes the link at `named`, or where that is empty at "port" in a new folder of our own under
// $TMPDIR (or /tmp), where nobody else can plant or replace a file. A named path must not exist,
// unless as a link to nothing (one a simulator that was killed left). Returns false with a message
// in `error` on failure.
bool make_port_link(port_link& link, const std::string& named, const std::string& target,
                    std::string& error);

// Points the link at `target` in one step: a program that opens its path meets the old line or the
// new one, never nothing. Returns false with a message in `error` on failure.
bool point_port_link(port_link& link, const std::string& target, std::string& error);

// Removes the link, if it is still ours, and the folder made for it.
void remove_port_link(port_link& link);
