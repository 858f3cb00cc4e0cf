/*
 * Prints messages to standard output; fail then exits with status 1.
 */
#include "link/messages.h"

#include <cstdio>
#include <cstdlib>

void say(const char* message) {
    std::fputs(message, stdout);
}

void fail(const char* message) {
    say(message);
    std::exit(1);
}
