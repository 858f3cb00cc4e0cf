/*
 * Turns quillbox-sim's argv into an options struct and builds the --help text, both from the one
 * table of option rows. parse_options makes a getopt_long table from the rows, gives each row the
 * value 256 plus its place, resets getopt's state, and passes each option's value to its row's
 * lambda, which parses and stores it or writes a refusal into `error`. Numbers go through
 * parse_whole_number, and faults are matched against fault_table as KIND@INDEX[/TRANSFER]. After
 * the options, the arguments left must be a COMMAND after "--", or nothing.
 */
#include "sim/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// This is 3,600,000,000 us; it bounds both --latency-us and --jitter-us, and delay_range names it
// in their refusals.
constexpr std::uint64_t max_delay_us = 3600ULL * 1000000;  // an hour; more is surely a typo
constexpr std::uint64_t max_whole_number = std::numeric_limits<std::uint64_t>::max();

// A whole number from `low` to `limit`, in digits alone (strtoull would take a sign or blanks).
bool parse_whole_number(const std::string& text, std::uint64_t limit, std::uint64_t& out,
                        std::uint64_t low = 0) {
    // Digits alone are checked first, so "-1", which strtoull would wrap to a huge value, and " 5"
    // are refused here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // strtoull sets ERANGE on overflow and leaves errno alone otherwise, so errno must start at 0;
    // "99999999999999999999" overflows a 64-bit value and is refused.
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // On any refusal `out` keeps its old value.
    if (errno == ERANGE || value > limit || value < low) {
        return false;
    }
    out = value;
    return true;
}

std::string delay_range() {
    return "a whole number of microseconds from 0 to " + std::to_string(max_delay_us) +
           " (an hour)";
}

std::string whole_number_range() {
    return "a whole number from 0 to " + std::to_string(max_whole_number);
}

// "NAME needs WHAT, not 'VALUE'"
std::string refusal(const std::string& name, const std::string& what, const std::string& value) {
    return name + " needs " + what + ", not '" + value + "'";
}

// "KIND@INDEX" or "KIND@INDEX/TRANSFER", e.g. "echo@3" or "echo@3/2".
bool parse_fault(const std::string& text, fault& out) {
    // Trace of "echo@3/2": at is 4, slash is 6, index is substr(5, 1), "3", and the transfer is
    // "2", which must be at least 1. Without a slash, index is everything after '@'; "echo@"
    // leaves it empty, and parse_whole_number refuses it.
    std::size_t at = text.find('@');
    if (at == std::string::npos) {
        return false;
    }
    std::size_t slash = text.find('/', at);
    std::string index = text.substr(at + 1, slash == std::string::npos ? slash : slash - at - 1);
    if (slash != std::string::npos &&
        !parse_whole_number(text.substr(slash + 1), max_whole_number, out.transfer, 1)) {
        return false;
    }
    // The transfer is parsed before the kind is looked up, so a bad transfer refuses even a known
    // kind; with no slash, out.transfer keeps what the caller set, 0 from fault f{}.
    for (const fault_kind_row& row : fault_table) {
        // The kind must equal the whole text before '@', so a name that is only a prefix of it
        // does not match.
        if (text.compare(0, at, row.name) == 0 && std::strlen(row.name) == at) {
            out.kind = row.kind;
            return parse_whole_number(index, max_whole_number, out.index);
        }
    }
    return false;
}

std::string fault_refusal(const std::string& value) {
    std::string kinds;
    for (const fault_kind_row& row : fault_table) {
        // A comma goes before every name but the first.
        kinds += kinds.empty() ? "" : ", ";
        kinds += row.name;
    }
    return "'" + value + "' is not a fault; use KIND@INDEX or KIND@INDEX/TRANSFER with KIND one " +
           "of " + kinds + ", INDEX " + whole_number_range() + ", and TRANSFER from 1";
}

using taker = bool (*)(options& out, const std::string& name, const std::string& value,
                       std::string& error);

// Shared by --latency-us and --jitter-us; the value is bounded as unsigned by max_delay_us before
// the cast, so it always fits in int64_t.
bool take_delay(std::int64_t& to, const std::string& name, const std::string& value,
                std::string& error) {
    std::uint64_t us = 0;
    if (!parse_whole_number(value, max_delay_us, us)) {
        error = refusal(name, delay_range(), value);
        return false;
    }
    to = static_cast<std::int64_t>(us);
    return true;
}

// One row per option: it is parsed, and listed in --help, from here alone.
struct option_row {
    const char* name;
    const char* value;  // the value's name in the help; nullptr: it takes none
    const char* help;
    taker take;
};

// The order here is both the order of --help and each row's getopt value; help must stay the last
// row, since help_row and -h depend on it.
constexpr option_row option_rows[] = {
    {"image", "FILE", "the EEPROM image, kept between runs",
     [](options& out, const std::string&, const std::string& value, std::string&) {
         out.image_path = value;
         return true;
     }},
    {"fault", "KIND@INDEX[/TRANSFER]", "misbehave at byte INDEX (of transfer TRANSFER)",
     [](options& out, const std::string&, const std::string& value, std::string& error) {
         fault f{};
         if (!parse_fault(value, f)) {
             error = fault_refusal(value);
             return false;
         }
         out.faults.push_back(f);
         return true;
     }},
    {"latency-us", "N", "wait N us before each frame (up to an hour)",
     [](options& out, const std::string& name, const std::string& value, std::string& error) {
         return take_delay(out.latency_us, name, value, error);
     }},
    {"jitter-us", "N", "wait up to N us more, at random",
     [](options& out, const std::string& name, const std::string& value, std::string& error) {
         return take_delay(out.jitter_us, name, value, error);
     }},
    {"seed", "N", "seed of the jitter (default 1)",
     [](options& out, const std::string& name, const std::string& value, std::string& error) {
         if (!parse_whole_number(value, max_whole_number, out.seed)) {
             error = refusal(name, whole_number_range(), value);
             return false;
         }
         return true;
     }},
    {"line-rate", nullptr, "take the byte times of 115,200 bit/s 8N1",
     [](options& out, const std::string&, const std::string&, std::string&) {
         out.line_rate = true;
         return true;
     }},
    {"link", "PATH", "the port's path: a link made there",
     [](options& out, const std::string&, const std::string& value, std::string&) {
         out.link_path = value;
         return true;
     }},
    {"port", "PATH", "serve a real serial port, not a pty",
     [](options& out, const std::string&, const std::string& value, std::string&) {
         out.port_path = value;
         return true;
     }},
    {"stats", "FILE", "write each transfer's timing to FILE",
     [](options& out, const std::string&, const std::string& value, std::string&) {
         out.stats_path = value;
         return true;
     }},
    {"help", nullptr, "show this text and exit (also -h)",
     [](options& out, const std::string&, const std::string&, std::string&) {
         out.help = true;
         return true;
     }},
};

constexpr int row_count = sizeof option_rows / sizeof option_rows[0];
constexpr int help_row = row_count - 1;
// getopt_long's value for each row: its place, past any character, so that '?' and ':' stay
// apart from them.
constexpr int first_value = 256;

// Each entry's flag is nullptr, so getopt_long returns the row's value; the all-zero entry ends
// the table, as getopt_long requires.
std::vector<::option> getopt_table() {
    std::vector<::option> table;
    table.reserve(row_count + 1);
    for (int i = 0; i < row_count; ++i) {
        table.push_back({option_rows[i].name,
                         option_rows[i].value != nullptr ? required_argument : no_argument, nullptr,
                         first_value + i});
    }
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// getopt_long keeps its place between calls; each parse starts afresh.
void restart_getopt() {
#ifdef __GLIBC__
    // glibc reinitialises getopt fully when optind is 0; other systems need optreset set as well.
    optind = 0;
#else
    optreset = 1;
    optind = 1;
#endif
}

// '?', ':' and any other value outside the rows give nullptr, which parse_options reports as a
// refusal.
const option_row* row_of_value(int value) {
    if (value == 'h') {
        return &option_rows[help_row];
    }
    int i = value - first_value;
    return i >= 0 && i < row_count ? &option_rows[i] : nullptr;
}

// What getopt_long refused, said our way.
std::string refusal_of(int got, char** argv) {
    // optopt holds the value of the option getopt_long refused; when it names no row, the message
    // quotes argv[optind - 1], the argument just passed.
    const option_row* row = row_of_value(optopt);
    std::string name = row != nullptr ? std::string("--") + row->name : "";
    if (got == ':') {
        return name + " needs a value";
    }
    if (row != nullptr) {
        return name + " takes no value";
    }
    return "unknown option '" + std::string(argv[optind - 1]) + "'";
}

}  // namespace

bool parse_options(int argc, char** argv, options& out, std::string& error) {
    const std::vector<::option> table = getopt_table();
    restart_getopt();
    // With opterr at 0, getopt_long prints nothing itself; every message comes from refusal_of.
    opterr = 0;
    const char* last_value = nullptr;
    for (;;) {
        // '+': stop at the first argument that is no option; ':': report a missing value.
        int got = getopt_long(argc, argv, "+:h", table.data(), nullptr);
        if (got == -1) {
            break;
        }
        const option_row* row = row_of_value(got);
        if (row == nullptr) {
            error = refusal_of(got, argv);
            return false;
        }
        std::string name = std::string("--") + row->name;
        // An empty value, as in --image "", is refused just like a missing one.
        std::string value = optarg != nullptr && row->value != nullptr ? optarg : "";
        if (row->value != nullptr && value.empty()) {
            error = name + " needs a value";
            return false;
        }
        // The value's pointer, not its text, is kept, so that in "--image -- x" the "--" taken as
        // the image is not mistaken for the separator.
        last_value = row->value != nullptr ? optarg : nullptr;
        if (!row->take(out, name, value, error)) {
            return false;
        }
    }
    // Both set is refused here, since each option names a different kind of line.
    if (!out.link_path.empty() && !out.port_path.empty()) {
        error =
            "--link names a pseudo-terminal's port; --port serves a serial port by its own name";
        return false;
    }
    // "--" ends the options, unless it was an option's value.
    bool separator =
        optind > 1 && std::strcmp(argv[optind - 1], "--") == 0 && argv[optind - 1] != last_value;
    if (separator) {
        out.command.assign(argv + optind, argv + argc);
        if (out.command.empty()) {
            error = "'--' must be followed by a COMMAND";
            return false;
        }
    } else if (optind < argc) {
        // With '+', getopt_long stops at the first argument that is not an option; a leftover
        // beginning with '-', such as a lone "-", is called an unknown option, anything else an
        // unexpected argument.
        error = std::string(argv[optind]).rfind('-', 0) == 0
                    ? "unknown option '" + std::string(argv[optind]) + "'"
                    : "unexpected argument '" + std::string(argv[optind]) + "'";
        return false;
    }
    return true;
}

std::string usage_text() {
    std::string text =
        "Usage: quillbox-sim [OPTIONS] [-- COMMAND [ARGS...]]\n"
        "A Quillbox on a pseudo-terminal: prints its path, or runs COMMAND, {} the path.\n"
        "\n"
        "Options:\n";
    for (const option_row& row : option_rows) {
        std::string left = std::string("  --") + row.name;
        if (row.value != nullptr) {
            left += std::string(" ") + row.value;
        }
        // The left column is padded to 32 characters, with at least one space after a longer name
        // so its help never touches it.
        left.resize(std::max<std::size_t>(left.size() + 1, 32), ' ');
        text += left + row.help + "\n";
    }
    text += "\nFault kinds:\n";
    for (const fault_kind_row& row : fault_table) {
        std::string left = std::string("  ") + row.name;
        left.resize(14, ' ');
        text += left + row.help + "\n";
    }
    text += "\nSee the manual page quillbox-sim(1) for the whole of it.\n";
    return text;
}
