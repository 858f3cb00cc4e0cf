// The simulator's command line: what it takes, and each bad value refused with status 2 and a
// message that states the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sim/options.h"
#include "tests/expectations.h"
#include "tests/process_helpers.h"
#include "tests/sim/sim_process.h"

namespace {

// Shared by the --latency-us and --jitter-us messages; 3600000000 microseconds is 3600 seconds
// times 1000000, one hour, so 3600000001 is the first value refused.
const std::string delay_limit = "a whole number of microseconds from 0 to 3600000000 (an hour)";
// 18446744073709551615 is the largest unsigned 64-bit value; the same phrase bounds --seed and a
// fault's INDEX, and 18446744073709551616 is one past it.
const std::string number_limit = "a whole number from 0 to 18446744073709551615";

// The kinds as the tests' model lists them.
std::string kinds_listed() {
    std::string kinds;
    for (const std::string& kind : fault_kinds) {
        // The separator goes only between kinds, so kinds "a" and "b" give "a, b" with no leading
        // comma.
        kinds += (kinds.empty() ? "" : ", ") + kind;
    }
    return kinds;
}

// A function, not a constant: the model's list may not be there yet when constants are made.
std::string fault_limit() {
    // The message repeats the whole list of kinds, so any kind added to the model changes every
    // expected fault message here.
    return "use KIND@INDEX or KIND@INDEX/TRANSFER with KIND one of " + kinds_listed() + ", INDEX " +
           number_limit + ", and TRANSFER from 1";
}

// Gives parse_options the argc and argv that main would get, with the program name at argv[0];
// `args` is taken by value so that data() yields writable char pointers that live until the call
// returns.
bool parse(std::vector<std::string> args, options& out, std::string& error) {
    args.insert(args.begin(), "quillbox-sim");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // The terminating null pointer is in argv but not in argc, as with main.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(args.size()), argv.data(), out, error);
}

// Each bad line pairs its arguments with the exact message expected, checked once against
// parse_options and once against the running program.
struct bad_line {
    std::vector<std::string> args;
    std::string message;
};

// Both the "--name value" and "--name=value" forms appear, and values such as " 7", "+3" and "1.5"
// are refused even where a lenient integer parser would accept them.
std::vector<bad_line> bad_lines() {
    return {
        {{"--latency-us", "3600000001"},
         "--latency-us needs " + delay_limit + ", not '3600000001'"},
        {{"--latency-us=-1"}, "--latency-us needs " + delay_limit + ", not '-1'"},
        {{"--jitter-us", "1.5"}, "--jitter-us needs " + delay_limit + ", not '1.5'"},
        {{"--jitter-us", " 7"}, "--jitter-us needs " + delay_limit + ", not ' 7'"},
        // Once bounded without a word by the latency's hour.
        {{"--seed", "18446744073709551616"},
         "--seed needs " + number_limit + ", not '18446744073709551616'"},
        {{"--seed=+3"}, "--seed needs " + number_limit + ", not '+3'"},
        {{"--fault", "echo"}, "'echo' is not a fault; " + fault_limit()},
        {{"--fault", "shout@3"}, "'shout@3' is not a fault; " + fault_limit()},
        {{"--fault", "echo@-1"}, "'echo@-1' is not a fault; " + fault_limit()},
        {{"--fault", "hangup@18446744073709551616"},
         "'hangup@18446744073709551616' is not a fault; " + fault_limit()},
        {{"--fault", "echo@5/0"}, "'echo@5/0' is not a fault; " + fault_limit()},
        {{"--fault", "echo@5/"}, "'echo@5/' is not a fault; " + fault_limit()},
        {{"--fault", "echo@/2"}, "'echo@/2' is not a fault; " + fault_limit()},
        {{"--fault", "echo@5/2x"}, "'echo@5/2x' is not a fault; " + fault_limit()},
        {{"--fault", "echo5@1"}, "'echo5@1' is not a fault; " + fault_limit()},
        {{"--image"}, "--image needs a value"},
        {{"--stats="}, "--stats needs a value"},
        {{"--line-rate=yes"}, "--line-rate takes no value"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--speed", "9600"}, "unknown option '--speed'"},
        {{"eeprom.img"}, "unexpected argument 'eeprom.img'"},
        {{"--"}, "'--' must be followed by a COMMAND"},
        {{"--link="}, "--link needs a value"},
        // A serial port is reached by its own name; no link stands for it.
        {{"--port", "/dev/ttyS1", "--link", "port"},
         "--link names a pseudo-terminal's port; --port serves a serial port by its own name"},
    };
}

TEST(options, each_bad_value_is_refused_with_its_limit) {
    for (const bad_line& line : bad_lines()) {
        options out;
        std::string error;
        // The message is streamed only to tell which case failed.
        EXPECT_FALSE(parse(line.args, out, error)) << line.message;
        EXPECT_EQ(error, line.message);
    }
}

// The program adds its name before the message and a hint line after it, and prints nothing on
// stdout.
TEST(options, the_program_ends_with_status_2_and_the_message) {
    for (const bad_line& line : bad_lines()) {
        std::vector<std::string> argv = line.args;
        argv.insert(argv.begin(), sim);
        const run_result result = run_process(argv, 10);
        EXPECT_EQ(result.status, 2) << line.message;
        // Exact equality: any other line on stderr fails the case.
        EXPECT_EQ(result.err,
                  "quillbox-sim: " + line.message + "\nTry 'quillbox-sim --help' for more.\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST(options, values_up_to_the_limits_are_taken) {
    options out;
    std::string error;
    // Each numeric option at its upper bound, fault indexes at 0 and at the maximum, and options
    // after "--" that must reach the COMMAND untouched.
    ASSERT_TRUE(parse({"--latency-us=3600000000",
                       "--jitter-us",
                       "0",
                       "--seed",
                       "18446744073709551615",
                       "--fault",
                       "echo@0",
                       "--fault=hangup@18446744073709551615",
                       "--fault",
                       "address@5/18446744073709551615",
                       "--line-rate",
                       "--image",
                       "e.img",
                       "--port=/dev/ttyS1",
                       "--stats",
                       "s.txt",
                       "--",
                       "tool",
                       "{}",
                       "--seed"},
                      out, error))
        << error;
    EXPECT_EQ(out.latency_us, 3600000000);
    EXPECT_EQ(out.jitter_us, 0);
    // The seed's maximum is one past the latency limit, so it must be held in a wider range than
    // the delays.
    EXPECT_EQ(out.seed, 18446744073709551615U);
    ASSERT_EQ(out.faults.size(), 3U);
    EXPECT_EQ(out.faults[0].kind, fault_kind::echo);
    EXPECT_EQ(out.faults[0].index, 0U);
    EXPECT_EQ(out.faults[0].transfer, 0U);  // every transfer
    EXPECT_EQ(out.faults[1].kind, fault_kind::hangup);
    EXPECT_EQ(out.faults[1].index, 18446744073709551615U);
    EXPECT_EQ(out.faults[2].kind, fault_kind::address);
    EXPECT_EQ(out.faults[2].index, 5U);
    EXPECT_EQ(out.faults[2].transfer, 18446744073709551615U);
    EXPECT_TRUE(out.line_rate);
    EXPECT_EQ(out.image_path, "e.img");
    EXPECT_EQ(out.port_path, "/dev/ttyS1");
    EXPECT_EQ(out.stats_path, "s.txt");
    // Everything after "--" is kept verbatim, "{}" and "--seed" included, rather than parsed as
    // options.
    EXPECT_EQ(out.command, (std::vector<std::string>{"tool", "{}", "--seed"}));

    // A fresh options object, since --link together with --port is one of the refused lines.
    options linked;
    ASSERT_TRUE(parse({"--link", "here/quillbox"}, linked, error)) << error;
    EXPECT_EQ(linked.link_path, "here/quillbox");
}

// Each fault kind the model knows is one the simulator takes, at every transfer or at one.
TEST(options, every_kind_of_the_model_is_taken) {
    for (const std::string& kind : fault_kinds) {
        // "@3" without a transfer and "@3/2" with one; transfer 1 is the lowest taken, so 2 is a
        // plain valid value.
        for (const std::string& text : {kind + "@3", kind + "@3/2"}) {
            options out;
            std::string error;
            EXPECT_TRUE(parse({"--fault", text}, out, error)) << text << ": " << error;
        }
    }
}

// The names after "--" in `text`, as "--name"; a manual page writes each hyphen as "\-".
std::set<std::string> long_options_in(std::string text) {
    // Erasing only the backslash turns "\-\-seed" into "--seed"; the search resumes at the kept
    // hyphen, which cannot start another "\-".
    for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) {
        text.erase(at, 1);
    }
    std::set<std::string> names;
    // At least two letters, starting and ending with a letter: "--" alone and trailing hyphens are
    // not taken as names.
    const std::regex option("--[a-z][a-z-]*[a-z]");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), option);
         m != std::sregex_iterator(); ++m) {
        names.insert(m->str());
    }
    return names;
}

// The part of the README about the simulator.
std::string readme_on_the_simulator() {
    const std::string readme = read_file(std::string(PROJECT_SOURCE_DIR) + "/README.md");
    const std::size_t start = readme.find("## The simulator");
    // Ends at the next second-level heading; with none after it, find gives npos and substr takes
    // the rest of the file.
    return readme.substr(start, readme.find("\n## ", start + 1) - start);
}

// --help, the manual page and the README name the same options and fault kinds: the help one
// line for each, the manual page every one of them, the README none that is not there.
TEST(options, help_manual_and_readme_agree) {
    const run_result help = run_process({sim, "--help"}, 10);
    ASSERT_EQ(help.status, 0);
    // Its hyphens are unescaped the same way so that the ".B kind" searches below match plain
    // text.
    std::string manual = read_file(std::string(PROJECT_SOURCE_DIR) + "/man/quillbox-sim.1.in");
    for (std::size_t at = manual.find("\\-"); at != std::string::npos;
         at = manual.find("\\-", at)) {
        manual.erase(at, 1);
    }
    const std::string readme = readme_on_the_simulator();
    ASSERT_FALSE(manual.empty());
    ASSERT_FALSE(readme.empty());

    const std::set<std::string> in_help = long_options_in(help.out);
    // Help and manual must name exactly the same set; the README may name fewer but none beyond
    // it.
    EXPECT_EQ(long_options_in(manual), in_help);
    for (const std::string& name : long_options_in(readme)) {
        EXPECT_EQ(in_help.count(name), 1U) << name << " is in the README but not in --help";
    }
    for (const std::string& name : in_help) {
        // A line starting with two spaces and the name is how --help lists an option, so a count
        // of 1 means one line of its own.
        EXPECT_EQ(count_of(help.out, "\n  " + name), 1U) << name << ": not one line of its own";
    }
    for (const std::string& kind : fault_kinds) {
        // The trailing space keeps a kind from matching a longer kind that begins with it.
        EXPECT_EQ(count_of(help.out, "\n  " + kind + " "), 1U) << kind;
        // \% keeps groff from hyphenating the name.
        EXPECT_TRUE(manual.find(".B " + kind + "\n") != std::string::npos ||
                    manual.find(".B \\%" + kind + "\n") != std::string::npos)
            << kind;
        EXPECT_NE(readme.find("`" + kind), std::string::npos) << kind;
    }
    for (const std::string& line : {std::string("Usage:"), std::string("Options:")}) {
        EXPECT_NE(help.out.find(line), std::string::npos);
    }
    std::size_t longest = 0;
    // Each line is measured from its start to the next newline; 80 is the width of a standard
    // terminal.
    for (std::size_t start = 0, end; start < help.out.size(); start = end + 1) {
        end = help.out.find('\n', start);
        longest = std::max(longest, end - start);
    }
    EXPECT_LE(longest, 80U) << "a line of --help wider than a terminal";
}

}  // namespace
