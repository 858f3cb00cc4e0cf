// Preloaded into the tool: a driver that refuses every line setting, as one that cannot do
// 115,200 bit/s does. Such a driver cannot be had on a pseudo-terminal, which takes any setting.
#include <termios.h>

#include <cerrno>

extern "C" int tcsetattr(int /*fd*/, int /*when*/, const termios* /*settings*/) {
    errno = EINVAL;
    return -1;
}
