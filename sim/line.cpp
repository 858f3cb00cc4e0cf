#include "sim/line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/terminal.h"

namespace {

bool has(tcflag_t flags, tcflag_t wanted) {
    return (flags & wanted) == wanted;
}

bool always(const termios& /*t*/) {
    return true;
}

bool canonical(const termios& t) {
    return has(t.c_lflag, ICANON);
}

// Erase is echoed only in canonical mode with echo on.
bool canonical_echo(const termios& t) {
    return has(t.c_lflag, ICANON | ECHO);
}

// The newline after a kill is echoed with echo on, and on BSD under ECHONL too.
bool canonical_echo_or_newline_echo(const termios& t) {
    return canonical(t) && (has(t.c_lflag, ECHO) || has(t.c_lflag, ECHONL));
}

bool output_stops_on_xoff(const termios& t) {
    return has(t.c_iflag, IXON);
}

bool carriage_returns_kept(const termios& t) {
    return !has(t.c_iflag, IGNCR);
}

bool breaks_kept(const termios& t) {
    return !has(t.c_iflag, IGNBRK);
}

// OPOST alone changes nothing; which of the flags under it translate bytes varies by system.
bool output_flags_under_opost(const termios& t) {
    return (t.c_oflag & ~static_cast<tcflag_t>(OPOST)) != 0;
}

struct forbidden_flag {
    tcflag_t termios::*field;
    tcflag_t flag;
    const char* name;
    bool (*can_change_bytes)(const termios& t);  // given the other flags
};

// Each flag that must be clear for raw binary transfer, in the order they are reported. A flag
// is reported only where it can change a byte, given the others: ECHOE, ECHOK, ECHONL and IXANY
// do nothing once ICANON, ECHO and IXON are off.
const forbidden_flag forbidden_flags[] = {
    {&termios::c_lflag, ICANON, "ICANON", always},
    {&termios::c_lflag, ECHO, "ECHO", always},
    {&termios::c_lflag, ECHOE, "ECHOE", canonical_echo},
    {&termios::c_lflag, ECHOK, "ECHOK", canonical_echo_or_newline_echo},
    {&termios::c_lflag, ECHONL, "ECHONL", canonical},
    {&termios::c_lflag, ISIG, "ISIG", always},
    // BSD takes literal-next and discard characters under IEXTEN even without ICANON.
    {&termios::c_lflag, IEXTEN, "IEXTEN", always},
    {&termios::c_iflag, IXON, "IXON", always},
    {&termios::c_iflag, IXOFF, "IXOFF", always},
    {&termios::c_iflag, IXANY, "IXANY", output_stops_on_xoff},
    {&termios::c_iflag, ICRNL, "ICRNL", carriage_returns_kept},
    {&termios::c_iflag, INLCR, "INLCR", always},
    {&termios::c_iflag, IGNCR, "IGNCR", always},
    {&termios::c_iflag, ISTRIP, "ISTRIP", always},
    // A UART reports framing errors under INPCK, parity or not.
    {&termios::c_iflag, INPCK, "INPCK", always},
    {&termios::c_iflag, PARMRK, "PARMRK", always},
    {&termios::c_iflag, BRKINT, "BRKINT", breaks_kept},
    {&termios::c_oflag, OPOST, "OPOST", output_flags_under_opost},
};

std::string speed_text(speed_t speed) {
    long rate = bits_per_second(speed);
    return rate >= 0 ? std::to_string(rate) : "code " + std::to_string(speed);
}

void add_problem(std::string& problems, const std::string& problem) {
    if (!problems.empty()) {
        problems += ", ";
    }
    problems += problem;
}

std::string failure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool set_line_flags(int fd, const std::string& name, std::string& error) {
    // The COMMAND must not hold the line: the far end of a pty would never see a hang-up.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        error = failure("cannot set FD_CLOEXEC on", name);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = failure("cannot set O_NONBLOCK on", name);
        return false;
    }
    return true;
}

bool open_pseudo_terminal(int& master, std::string& slave_path, std::string& error) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = failure("cannot open a", "pseudo-terminal");
        if (master >= 0) {
            close(master);
        }
        return false;
    }
    const char* name = ptsname(master);
    termios t;
    bool ok = name != nullptr;
    if (!ok) {
        error = failure("cannot name the", "pseudo-terminal");
    } else if (slave_path = name; !set_line_flags(master, "the master of " + slave_path, error)) {
        ok = false;
    } else if (tcgetattr(master, &t) != 0) {
        error = failure("cannot read the settings of", slave_path);
        ok = false;
    }
    if (ok) {
        // On Linux the settings belong to the slave and outlive its opens and closes, so the tool
        // meets a line it must fix.
        t.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN;
        t.c_iflag |= ICRNL | INLCR | IXON | IXOFF | IXANY | ISTRIP | INPCK | PARMRK | BRKINT;
        t.c_oflag |= OPOST | ONLCR;
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
        cfsetospeed(&t, B9600);
        cfsetispeed(&t, B9600);
        t.c_cc[VMIN] = 1;
        if (tcsetattr(master, TCSANOW, &t) != 0) {
            error = failure("cannot set up", slave_path);
            ok = false;
        }
    }
    if (!ok) {
        close(master);
        master = -1;
    }
    return ok;
}

namespace {

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

void carry_settings_over(int from, int to, const termios& to_as_made) {
    termios left;
    termios now;
    if (tcgetattr(from, &left) == 0 && tcgetattr(to, &now) == 0 && same_settings(now, to_as_made)) {
        tcsetattr(to, TCSANOW, &left);
    }
}

bool open_real_port(const std::string& path, int& fd, std::string& error) {
    // Without waiting for carrier, which a null-modem cable may not carry: the open of a port
    // without CLOCAL would wait for it for ever.
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = failure("cannot open", path);
        return false;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        error = failure("cannot read the settings of", path);
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetospeed(&t, B115200);
    cfsetispeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = failure("cannot set up", path);
        return false;
    }
    if (!set_line_flags(fd, path, error)) {
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    return true;
}

std::string line_settings_problems(const termios& t) {
    std::string problems;
    speed_t out_speed = cfgetospeed(&t);
    speed_t in_speed = cfgetispeed(&t);
    if (out_speed != B115200) {
        add_problem(problems, "speed " + speed_text(out_speed));
    }
    // An input speed of 0 means "the same as the output speed".
    if (in_speed != B115200 && in_speed != B0 && in_speed != out_speed) {
        add_problem(problems, "input speed " + speed_text(in_speed));
    }
    switch (t.c_cflag & CSIZE) {
        case CS8:
            break;
        case CS7:
            add_problem(problems, "CS7 set");
            break;
        case CS6:
            add_problem(problems, "CS6 set");
            break;
        default:
            add_problem(problems, "CS5 set");
            break;
    }
    if (t.c_cflag & PARENB) {
        add_problem(problems, "PARENB set");
    }
    if (t.c_cflag & CSTOPB) {
        add_problem(problems, "CSTOPB set");
    }
    if (!(t.c_cflag & CREAD)) {
        add_problem(problems, "CREAD clear");
    }
    for (const forbidden_flag& f : forbidden_flags) {
        if (has(t.*f.field, f.flag) && f.can_change_bytes(t)) {
            add_problem(problems, std::string(f.name) + " set");
        }
    }
    return problems;
}

void check_line_settings(int master) {
    termios t;
    if (tcgetattr(master, &t) != 0) {
        std::fprintf(stderr, "quillbox-sim: cannot read the line settings: %s\n",
                     std::strerror(errno));
        return;
    }
    std::string problems = line_settings_problems(t);
    if (!problems.empty()) {
        std::fprintf(stderr, "quillbox-sim: line settings are off: %s\n", problems.c_str());
    }
}
