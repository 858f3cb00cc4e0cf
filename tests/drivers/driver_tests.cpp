// The real tool through real Linux serial drivers: a small Linux guest under QEMU runs a static
// build of eeprom-writer on an 8250 UART (uart.*) and on an FTDI USB serial adapter (usb.*) in an
// x86 guest, and on the PL011 of an arm64 guest (pl011.*), all emulated by QEMU, whose far ends
// are quillbox-sim processes on the host. Most ports have a simulator of their own, so each case
// is a transfer of its own: QEMU holds a port open for its whole life, and the simulator counts a
// transfer from open to close. A port that carries one case after another has its simulator on
// the far side of a linked pair, as on a real line, where a second of silence ends a transfer.
//
// One boot per driver runs every case of that driver (tests/drivers/init) and reports on the
// console; the tests here read that report, the simulators' images and messages, and QEMU's trace
// of the control requests the USB adapter received or of the PL011's registers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/device_runs.h"
#include "tests/shared_suites.h"

namespace {

const std::string pty_pair = PTY_PAIR_PATH;

constexpr std::size_t silence_fault_at = 50;
// Slows the first writer's answers down, so that the looks at the line and the second writers
// happen while it runs (256 bytes, about 2 s).
const std::vector<std::string> slow_device = {"--latency-us", "8000"};

// The shared rows that one simulator can serve one after another on an emulated port: those that
// differ from a plain device only in faults, which the simulator applies to one transfer each.
// Left out: answers late (a simulator's latency is one for all its transfers), a hang-up (on a
// real line the simulator ends there, and the rows after it with it), and files of more than
// 4 KiB (the guest runs under TCG, where 128 KiB take minutes).
std::vector<target_row> emulated_rows() {
    std::vector<target_row> kept;
    for (target_row& r : rows_on(native_target)) {
        bool faults_only = r.row.data.size() <= 4096;
        for (std::size_t k = 0; k < r.row.sim_options.size(); k += 2) {
            faults_only = faults_only && r.row.sim_options[k] == "--fault" &&
                          k + 1 < r.row.sim_options.size() &&
                          r.row.sim_options[k + 1].rfind("hangup", 0) != 0;
        }
        if (faults_only) {
            kept.push_back(std::move(r));
        }
    }
    return kept;
}

// The PL011 guest's rows, a wrong answer and a missing answer: its one line carries every row
// in turn, so it takes these two and leaves the rest of the shared rows to the x86 guest.
const std::vector<std::string> pl011_row_names = {"echo@5", "silence@3"};

// The shared rows that the guest of `bus` runs, one after another on one port.
std::vector<target_row> guest_rows(const std::string& bus) {
    std::vector<target_row> rows = emulated_rows();
    if (bus == "pl011") {
        std::vector<target_row> kept;
        for (const std::string& name : pl011_row_names) {
            for (const target_row& r : rows) {
                if (r.row.name == name) {
                    kept.push_back(r);
                }
            }
        }
        rows = kept;
    }
    return rows;
}

// The simulator's options for the rows in order: each row's faults for its own transfer. A row
// that sends nothing makes no transfer.
std::vector<std::string> emulated_rows_device(const std::vector<target_row>& rows) {
    std::vector<std::string> options;
    std::size_t transfer = 0;
    for (const target_row& r : rows) {
        transfer += r.row.expected.sent > 0 ? 1 : 0;
        for (std::size_t k = 1; k < r.row.sim_options.size(); k += 2) {
            options.insert(options.end(),
                           {"--fault", r.row.sim_options[k] + "/" + std::to_string(transfer)});
        }
    }
    return options;
}

// A cpio archive ("newc", as the kernel unpacks it after the guest's own) with the rows' files,
// /rows/N.bin, and /rows/list, their numbers in order.
std::string rows_archive(const std::vector<target_row>& rows) {
    std::string archive;
    const auto add = [&archive](const std::string& name, const std::string& data, unsigned mode) {
        char header[111];
        std::snprintf(header, sizeof header,
                      "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", 0U, mode, 0U,
                      0U, 1U, 0U, data.size(), 0U, 0U, 0U, 0U, name.size() + 1, 0U);
        archive += header;
        archive += name;
        archive += '\0';
        archive.append((4 - archive.size() % 4) % 4, '\0');
        archive += data;
        archive.append((4 - archive.size() % 4) % 4, '\0');
    };
    add("rows", "", 0040755);
    std::string list;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        add("rows/" + std::to_string(k) + ".bin", rows[k].row.data, 0100644);
        list += std::to_string(k) + "\n";
    }
    add("rows/list", list, 0100644);
    add("TRAILER!!!", "", 0);
    return archive;
}

struct guest_run {
    bool reported = false;
    int status = -1;
    double elapsed = -1;
    std::string out;
};

struct boot_record {
    std::string failure;  // why the boot itself went wrong; empty when it ran
    std::string console;
    std::string trace;
    std::vector<std::string> device_logs;  // the simulators' stderr, one per port
    std::vector<std::string> images;
    std::map<std::string, std::string> report;  // "CASE KEY" -> the rest of its line

    std::string value(const std::string& case_key) const {
        auto found = report.find(case_key);
        return found == report.end() ? "" : found->second;
    }

    guest_run run(const std::string& name) const {
        guest_run r;
        const std::string result = value(name + " status");
        r.reported = !result.empty();
        if (r.reported) {
            std::istringstream fields(result);
            std::string word;
            fields >> r.status >> word >> r.elapsed;
        }
        const std::string hex = value(name + " out");
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
            r.out += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
        }
        return r;
    }
};

// The "@@ CASE KEY VALUE" lines of the console; the "out" lines of a case join up in order.
std::map<std::string, std::string> parse_report(const std::string& console) {
    std::map<std::string, std::string> report;
    std::istringstream lines(console);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.rfind("@@ ", 0) != 0) {
            continue;
        }
        std::istringstream fields(line.substr(3));
        std::string name;
        std::string key;
        std::string rest;
        fields >> name >> key;
        std::getline(fields >> std::ws, rest);
        if (key == "out") {
            std::string hex;
            for (char c : rest) {
                if (c != ' ') {
                    hex += c;
                }
            }
            report[name + " out"] += hex;
        } else {
            report[name + " " + key] = rest;
        }
    }
    return report;
}

// One emulated port's far end: a simulator with these options, on a pseudo-terminal of its own;
// or, for a port that serves one transfer after another, on the far side of a linked pair, as on
// a real line (--port), where the second of silence between two runs tells them apart.
struct far_end {
    std::vector<std::string> options;
    bool real_line = false;
};

// How QEMU boots the guest that has the driver `bus`: the x86 guest for uart and usb, the arm64 one
// for pl011.
struct guest_machine {
    std::string dir;    // the kernel and the initramfs, or why they cannot be had (unavailable)
    std::string setup;  // the test that makes them
    // QEMU, the machine, its kernel and what carries the console, a chardev named "console".
    std::vector<std::string> qemu;
    std::string command_line;              // the kernel's, besides the console and the bus
    std::vector<std::string> trace;        // QEMU's trace events to record
    std::vector<std::string> trace_shown;  // what marks the trace lines that a failure prints
};

guest_machine machine_for(const std::string& bus) {
    if (bus == "pl011") {
        const std::string dir = ARM64_GUEST_DIR;
        // The virt machine's one PL011 is the line (-serial); a 16550 on its PCI bus, ttyS0,
        // is the console. The guest marks the trace by reading the PL011's registers itself,
        // which needs iomem=relaxed.
        return {dir,
                "drivers_pl011_setup",
                {QEMU_AARCH64_PATH, "-M", "virt", "-cpu", "cortex-a53", "-kernel",
                 dir + "/kernel/Image", "-device", "pci-serial,chardev=console"},
                "iomem=relaxed",
                {"pl011_write", "pl011_read"},
                // IBRD, FBRD, LCR_H, CR and IFLS written; UARTPeriphID0 read
                {"write addr 0x00000024", "write addr 0x00000028", "write addr 0x0000002c",
                 "write addr 0x00000030", "write addr 0x00000034", "read addr 0x00000fe0"}};
    }
    const std::string dir = GUEST_DIR;
    guest_machine machine{
        dir,
        "drivers_setup",
        {QEMU_PATH, "-kernel", dir + "/kernel/vmlinux", "-serial", "chardev:console"},
        "",
        {},
        {}};
    if (bus == "usb") {
        machine.qemu.insert(machine.qemu.end(), {"-device", "qemu-xhci,id=hc"});
        machine.trace = {"usb_serial_*"};
        // modem control requests, line settings
        machine.trace_shown = {"0x4001", "set_baud", "set_data"};
    }
    return machine;
}

// Boots the guest for `bus` with one simulator per port, in port order; the rows' files go into
// the guest.
boot_record boot_guest(const std::string& bus, const std::vector<far_end>& ports) {
    boot_record record;
    scratch_directory dir;
    const guest_machine machine = machine_for(bus);
    // The kernel unpacks archives one after another; each must start on a 4-byte boundary, and
    // it passes over the zeros that pad up to one.
    std::string initramfs = read_file(machine.dir + "/initramfs.gz");
    initramfs.append((4 - initramfs.size() % 4) % 4, '\0');
    write_file(dir.file("initramfs"), initramfs + rows_archive(guest_rows(bus)));
    std::vector<owned_process> devices;
    std::vector<std::string> qemu_argv = machine.qemu;
    qemu_argv.insert(qemu_argv.end(),
                     {"-accel", "tcg", "-m", "256", "-smp", "1", "-nodefaults", "-no-reboot",
                      "-display", "none", "-initrd", dir.file("initramfs"), "-append",
                      "console=ttyS0 quiet panic=-1 " + machine.command_line + " guest_bus=" + bus,
                      "-chardev", "file,id=console,path=" + dir.file("console.log")});
    for (const std::string& event : machine.trace) {
        qemu_argv.insert(qemu_argv.end(), {"-trace", event});
    }
    if (!machine.trace.empty()) {
        qemu_argv.insert(qemu_argv.end(), {"-D", dir.file("trace.log")});
    }
    std::vector<std::string> pairs;
    for (std::size_t port = 0; port < ports.size(); ++port) {
        std::vector<std::string> argv = {sim, "--image",
                                         dir.file("port" + std::to_string(port) + ".img")};
        argv.insert(argv.end(), ports[port].options.begin(), ports[port].options.end());
        std::string path;
        if (ports[port].real_line) {
            pairs.push_back(dir.file("pair" + std::to_string(port)));
            const run_result made = run_process({pty_pair, "start", pairs.back()});
            if (made.status != 0 || made.out.rfind("SKIPPED", 0) == 0) {
                record.failure = "no linked pair of pseudo-terminals: " + made.out + made.err;
                break;
            }
            argv.insert(argv.end(), {"--port", pairs.back() + "/device"});
        }
        try {
            serving_process device = start_serving(argv);
            devices.push_back(std::move(device.process));
            path = ports[port].real_line ? pairs.back() + "/tool" : device.port;
        } catch (const std::exception& e) {
            record.failure = e.what();
            break;
        }
        // QEMU's host serial backend sets speed and framing, not the rest: the line has to be
        // raw before QEMU opens it, or the simulator reports flags that are not the guest's.
        const run_result raw = run_process({"stty", "-F", path, "raw", "-echo", "-echoe", "-echok",
                                            "-echonl", "-iexten", "-onlcr"});
        if (raw.status != 0) {
            record.failure = "stty could not set " + path + " raw: " + raw.err;
            break;
        }
        const std::string id = "line" + std::to_string(port);
        qemu_argv.insert(qemu_argv.end(), {"-chardev", "serial,id=" + id + ",path=" + path});
        if (bus == "usb") {
            qemu_argv.insert(qemu_argv.end(),
                             {"-device", "usb-serial,bus=hc.0,port=" + std::to_string(port + 1) +
                                             ",chardev=" + id + ",always-plugged=on"});
        } else {
            qemu_argv.insert(qemu_argv.end(), {"-serial", "chardev:" + id});
        }
    }
    if (record.failure.empty()) {
        const run_result guest = run_process(qemu_argv, 240);
        if (guest.status != 0) {
            record.failure = "QEMU ended with status " + std::to_string(guest.status) + "\n" +
                             guest.out + guest.err;
        }
    }
    for (spawned_process& device : devices) {
        record.device_logs.push_back(stop_process(device, SIGTERM).err);
    }
    for (const std::string& pair : pairs) {
        run_process({pty_pair, "stop", pair});
    }
    for (std::size_t port = 0; port < devices.size(); ++port) {
        record.images.push_back(read_file(dir.file("port" + std::to_string(port) + ".img")));
    }
    record.console = read_file(dir.file("console.log"));
    if (!machine.trace.empty()) {
        record.trace = read_file(dir.file("trace.log"));
    }
    record.report = parse_report(record.console);
    return record;
}

// Why the guest for `bus` cannot run here, or empty.
std::string unavailable_reason(const std::string& bus) {
    const guest_machine machine = machine_for(bus);
    std::string reason = read_file(machine.dir + "/unavailable");
    if (!reason.empty()) {
        return reason;
    }
    if (access((machine.dir + "/initramfs.gz").c_str(), R_OK) != 0) {
        return "no guest in " + machine.dir + " (the test " + machine.setup + " makes it)";
    }
    return "";
}

class driver_boot : public ::testing::Test {
protected:
    static std::map<std::string, boot_record>& records() {
        static std::map<std::string, boot_record> all;
        return all;
    }

    static void boot_once(const std::string& bus, const std::vector<far_end>& ports) {
        if (unavailable_reason(bus).empty() && records().count(bus) == 0) {
            records()[bus] = boot_guest(bus, ports);
        }
    }

    virtual std::string bus() const = 0;

    const boot_record& record() const {
        return records().at(bus());
    }

    void SetUp() override {
        const std::string reason = unavailable_reason(bus());
        if (!reason.empty()) {
            if (every_test_must_run()) {
                FAIL() << "CI is \"true\": here the driver tests have to run, but " << reason;
            }
            GTEST_SKIP() << reason;
        }
        ASSERT_EQ(record().failure, "");
        ASSERT_EQ(record().report.count("guest finished"), 1U)
            << "the guest did not get to its end";
    }

    // A failed case shows what the guest and the devices said.
    void TearDown() override {
        if (!HasFailure() || records().count(bus()) == 0) {
            return;
        }
        const boot_record& r = record();
        std::cout << "---- what the guest shows and how to read it: tests/drivers/README.md ----\n"
                  << "---- guest console ----\n"
                  << r.console << "\n";
        for (std::size_t port = 0; port < r.device_logs.size(); ++port) {
            std::cout << "---- quillbox-sim on port " << port + 1 << " ----\n"
                      << r.device_logs[port];
        }
        if (!r.trace.empty()) {
            std::cout << "---- QEMU trace, modem control and line settings ----\n";
            const std::vector<std::string> shown = machine_for(bus()).trace_shown;
            std::istringstream lines(r.trace);
            std::string line;
            while (std::getline(lines, line)) {
                for (const std::string& mark : shown) {
                    if (line.find(mark) != std::string::npos) {
                        std::cout << line << "\n";
                        break;
                    }
                }
            }
        }
    }

    void expect_every_byte_run(const std::string& name, std::size_t port) {
        const guest_run run = record().run(name);
        ASSERT_TRUE(run.reported) << name;
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.out, written(256).out) << name;
        EXPECT_EQ(image_difference(record().images.at(port), image_after(every_byte_value())), "")
            << name;
    }

    // The settings and modem lines the driver reported for the tool's open port, mid-run.
    void expect_raw_line_with_dtr_off() {
        const std::string probe = record().value("plain probe");
        std::map<std::string, std::string> seen;
        std::istringstream words(probe);
        std::string word;
        while (words >> word) {
            const auto equals = word.find('=');
            if (equals != std::string::npos) {
                seen[word.substr(0, equals)] = word.substr(equals + 1);
            }
        }
        EXPECT_NE(probe.find("holder running"), std::string::npos)
            << "the tool was not running when the driver was asked: " << probe;
        const std::map<std::string, std::string> raw_115200_8n1 = {
            {"speed", "115200"}, {"csize", "8"}, {"parenb", "0"}, {"cstopb", "0"}, {"icanon", "0"},
            {"echo", "0"},       {"isig", "0"},  {"iexten", "0"}, {"opost", "0"},  {"ixon", "0"},
            {"ixoff", "0"},      {"icrnl", "0"}, {"inlcr", "0"},  {"igncr", "0"},  {"istrip", "0"},
            {"dtr", "0"},        {"cread", "1"}, {"clocal", "1"}};
        for (const auto& [flag, value] : raw_115200_8n1) {
            EXPECT_EQ(seen[flag], value) << flag << " in: " << probe;
        }
        // What QEMU passed on to the host side of each line: speed, data bits, parity, stop bits.
        for (const std::string& log : record().device_logs) {
            EXPECT_EQ(log.find("line settings are off"), std::string::npos) << log;
        }
    }

    // The UART driver's own account of the modem lines mid-run, read without opening the port.
    void expect_uart_lines_without_dtr() {
        const std::string lines = record().value("plain uart-lines");
        EXPECT_EQ(lines.find("DTR"), std::string::npos) << lines;
    }

    // Each of the second writers `names` is refused while the first goes on, which completes.
    void expect_second_writers_refused(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const guest_run second = record().run(name);
            EXPECT_TRUE(second.reported) << name;
            EXPECT_EQ(second.status, 1) << name;
            EXPECT_EQ(second.out, failed_before_any_byte(open_failure).out) << name;
        }
        EXPECT_EQ(record().value("plain after-second"), "holder running");
        EXPECT_EQ(record().run("plain").status, 0);
    }

    // A device that falls silent mid-file ends the run `name` within the answer bound; by default
    // the case silence, a port of its own whose device falls silent at byte silence_fault_at.
    void expect_silence_ends_the_run(const std::string& name = "silence",
                                     const expected_run& expected = written(
                                         256, {"silence@" + std::to_string(silence_fault_at)})) {
        const guest_run run = record().run(name);
        ASSERT_TRUE(run.reported) << name;
        EXPECT_EQ(run.status, expected.status);
        EXPECT_EQ(run.out, expected.out);
        EXPECT_LT(run.elapsed, answer_bound_seconds + slack_seconds);
    }

    // The guest's name for its run of the row named `name`.
    std::string row_run(const std::string& name) const {
        const std::vector<target_row> rows = guest_rows(bus());
        std::size_t index = 0;
        while (index < rows.size() && rows[index].row.name != name) {
            ++index;
        }
        return index < rows.size() ? "row-" + std::to_string(index) : "";
    }

    // One shared row, run by an ordinary user in the guest: exact output and status.
    void expect_row(const target_row& r) {
        const guest_run run = record().run(row_run(r.row.name));
        ASSERT_TRUE(run.reported) << r.row.name << ": the guest did not run it";
        EXPECT_EQ(run.status, r.row.expected.status) << r.row.name;
        EXPECT_EQ(run.out, r.row.expected.out) << r.row.name;
    }

    // The one simulator behind the rows' port counted each row that sent bytes as a transfer of
    // its own, in order, then the file `last` written whole if given, and holds what they stored,
    // each from address 0.
    void expect_rows_stored(std::size_t port, const std::string& last = "") {
        ASSERT_LT(port, record().device_logs.size());
        std::vector<device_row> transfers;
        for (const target_row& r : guest_rows(bus())) {
            transfers.push_back(r.row);
        }
        if (!last.empty()) {
            transfers.push_back({"the whole file", last, {}, written(last.size())});
        }
        const std::string& log = record().device_logs[port];
        std::string image(image_size, '\xFF');
        std::size_t at = 0;
        for (const device_row& c : transfers) {
            const expected_run& e = c.expected;
            if (e.sent == 0) {
                continue;
            }
            const std::string end =
                e.device_end == "port closed" ? hardware_target.closed_word : e.device_end;
            at = log.find(device_report(end, e.sent), at);
            ASSERT_NE(at, std::string::npos) << c.name << ": no account in order in\n" << log;
            image.replace(0, e.sent, c.data.substr(0, e.sent));
        }
        EXPECT_EQ(image_difference(record().images.at(port), image), "");
    }
};

// ---- ttyS1-3 on an 8250 UART; ttyS0 is the console ----
class uart : public driver_boot {
protected:
    static void SetUpTestSuite() {
        boot_once("uart", {{slow_device},
                           {emulated_rows_device(guest_rows("uart")), true},
                           {{"--fault", "silence@" + std::to_string(silence_fault_at)}}});
    }
    std::string bus() const override {
        return "uart";
    }
};

TEST_F(uart, every_byte_value_reaches_the_device_unchanged) {
    expect_every_byte_run("plain", 0);
}

TEST_F(uart, the_driver_has_the_line_raw_at_115200_8n1_with_dtr_off_while_the_tool_runs) {
    expect_raw_line_with_dtr_off();
    expect_uart_lines_without_dtr();
}

TEST_F(uart, a_second_writer_is_refused_while_the_first_goes_on) {
    // The user is stopped by TIOCEXCL; root's open passes TIOCEXCL, and asking for it stops root.
    expect_second_writers_refused({"second-user", "second-root"});
}

TEST_F(uart, a_missing_answer_ends_the_run_in_time) {
    expect_silence_ends_the_run();
}

TEST_F(uart, the_shared_rows_each_made_a_transfer_of_their_own) {
    expect_rows_stored(1);
}

class uart_rows : public uart, public ::testing::WithParamInterface<target_row> {};

TEST_P(uart_rows, run) {
    expect_row(GetParam());
}

INSTANTIATE_TEST_SUITE_P(emulated, uart_rows, ::testing::ValuesIn(guest_rows("uart")), row_name);

// Output that flow control holds back must not hold the close for the driver's closing wait
// (30 s): the run ends within the answer bound and a little more.
TEST_F(uart, hardware_flow_control_left_on_with_cts_low_ends_the_run_in_time) {
    const std::string lines = record().value("crtscts uart-lines");
    ASSERT_EQ(lines.find("CTS"), std::string::npos) << "CTS is up, so nothing is held: " << lines;
    const guest_run run = record().run("crtscts");
    ASSERT_TRUE(run.reported);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, failed_before_any_byte(no_answer).out);
    EXPECT_LT(run.elapsed, 6);
}

// ---- ttyUSB0-3, FTDI adapters on ports 1-4 of an xHCI controller ----
class usb : public driver_boot {
protected:
    static void SetUpTestSuite() {
        boot_once("usb", {{},
                          {slow_device},
                          {emulated_rows_device(guest_rows("usb")), true},
                          {{"--fault", "silence@" + std::to_string(silence_fault_at)}}});
    }
    std::string bus() const override {
        return "usb";
    }

    // QEMU's trace lines of the adapter the guest set to 1200 bit/s before the tool ran.
    std::vector<std::string> plain_adapter_trace() const {
        std::istringstream lines(record().trace);
        std::vector<std::string> all;
        std::string line;
        std::string device;
        while (std::getline(lines, line)) {
            all.push_back(line);
            const auto at = line.find(" baud rate 1200");
            if (device.empty() && at != std::string::npos && at + 15 == line.size()) {
                // " dev BUS:ADDRESS "
                const auto from = line.find(" dev ");
                device = line.substr(from, line.find(' ', from + 5) - from + 1);
            }
        }
        std::vector<std::string> mine;
        for (const std::string& l : all) {
            if (!device.empty() && l.find(device) != std::string::npos) {
                mine.push_back(l);
            }
        }
        return mine;
    }
};

TEST_F(usb, every_byte_value_reaches_the_device_unchanged) {
    expect_every_byte_run("plain", 1);
}

TEST_F(usb, the_driver_has_the_line_raw_at_115200_8n1_with_dtr_off_while_the_tool_runs) {
    expect_raw_line_with_dtr_off();

    // What reached the adapter. A modem control request (0x4001) holds a mask of the lines it
    // sets in its high byte (0x100 DTR, 0x200 RTS) and their levels in its low byte. The last
    // raise of DTR is the tool's open; after it the adapter must be set to 115,200 bit/s 8N1
    // (the nearest its divisor reaches) and see DTR alone dropped, and DTR never rise again.
    const std::vector<std::string> trace = plain_adapter_trace();
    ASSERT_FALSE(trace.empty()) << "no adapter was set to 1200 bit/s";
    std::size_t opened = trace.size();
    std::vector<int> controls;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const auto at = trace[i].find("got control 0x4001, value 0x");
        if (at != std::string::npos) {
            const int value = std::stoi(trace[i].substr(at + 28), nullptr, 16);
            if ((value & 0x101) == 0x101) {
                opened = i;
            }
        }
    }
    ASSERT_LT(opened, trace.size()) << "DTR never rose";
    std::string framing;
    long baud = 0;
    bool dtr_dropped_alone = false;
    for (std::size_t i = opened + 1; i < trace.size(); ++i) {
        const std::string& line = trace[i];
        if (line.find("set_data") != std::string::npos) {
            framing = line.substr(line.find("parity"));
        }
        if (line.find("set_baud") != std::string::npos) {
            baud = std::stol(line.substr(line.find("baud rate ") + 10));
        }
        const auto at = line.find("got control 0x4001, value 0x");
        if (at != std::string::npos) {
            const int value = std::stoi(line.substr(at + 28), nullptr, 16);
            if (value == 0x100 && !framing.empty() && baud != 0) {
                dtr_dropped_alone = true;
            }
        }
    }
    EXPECT_EQ(framing, "parity N, data bits 8, stop bits 1");
    EXPECT_NEAR(static_cast<double>(baud), 115200.0, 115200.0 * 0.03);
    EXPECT_TRUE(dtr_dropped_alone) << "after the open, DTR was not dropped once set up";
}

TEST_F(usb, a_second_writer_is_refused_while_the_first_goes_on) {
    // Only a user: root would pass TIOCEXCL and open the port, which raises DTR, and the trace
    // of DTR above has to show the first writer's alone.
    expect_second_writers_refused({"second-user"});
}

TEST_F(usb, a_missing_answer_ends_the_run_in_time) {
    expect_silence_ends_the_run();
}

TEST_F(usb, the_shared_rows_each_made_a_transfer_of_their_own) {
    expect_rows_stored(2);
}

class usb_rows : public usb, public ::testing::WithParamInterface<target_row> {};

TEST_P(usb_rows, run) {
    expect_row(GetParam());
}

INSTANTIATE_TEST_SUITE_P(emulated, usb_rows, ::testing::ValuesIn(guest_rows("usb")), row_name);

TEST_F(usb, the_port_name_in_lower_case_reaches_the_adapter) {
    EXPECT_EQ(record().value("guest ports").rfind("/dev/ttyUSB", 0), 0U);
    expect_every_byte_run("lower-case", 0);
}

// ---- ttyAMA0, the PL011 of QEMU's arm64 virt machine; ttyS0, a 16550 on its PCI bus, is the
// console ----

// The PL011's registers (offsets) that the checks read in QEMU's trace.
constexpr unsigned ibrd = 0x24, fbrd = 0x28, lcr_h = 0x2c, cr = 0x30, ifls = 0x34;
constexpr unsigned periph_id0 = 0xfe0;
// CR: DTR, the transmitter and receiver, the UART on; LCR_H: 8 data bits, two stop bits, parity.
constexpr unsigned cr_dtr = 0x400, cr_on = 0x301;
constexpr unsigned lcr_h_wlen_8 = 0x60, lcr_h_stp2 = 0x08, lcr_h_pen = 0x02;

// The PL011 as QEMU's trace shows it at the guest's mark mid-run (tests/drivers/init): the guest
// reads UARTPeriphID0 itself, which the driver reads only as it finds the UART at boot.
struct pl011_at_mark {
    bool marked = false;
    std::map<unsigned, unsigned> written;  // the last value written to each register
    bool dtr_rose_at_open = false;  // since the last start-up, the open of the port (IFLS written)
};

pl011_at_mark read_pl011_trace(const std::string& trace) {
    struct access {
        bool write;
        unsigned addr;
        unsigned value;
    };
    std::vector<access> accesses;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        for (const bool write : {false, true}) {
            const std::string event = write ? "pl011_write addr " : "pl011_read addr ";
            const auto at = line.find(event);
            access a{write, 0, 0};
            // NOLINTNEXTLINE(cert-err34-c): a line QEMU wrote; one that does not read is not taken
            if (at != std::string::npos && std::sscanf(line.c_str() + at + event.size(),
                                                       "%x value %x", &a.addr, &a.value) == 2) {
                accesses.push_back(a);
            }
        }
    }
    std::size_t mark = 0;
    int reads = 0;
    for (std::size_t k = 0; k < accesses.size(); ++k) {
        if (!accesses[k].write && accesses[k].addr == periph_id0) {
            mark = k;
            ++reads;
        }
    }
    pl011_at_mark state;
    state.marked = reads >= 2;  // the boot's and the guest's
    for (std::size_t k = 0; state.marked && k < mark; ++k) {
        const access& a = accesses[k];
        if (!a.write) {
            continue;
        }
        state.written[a.addr] = a.value;
        if (a.addr == ifls) {
            state.dtr_rose_at_open = false;
        }
        if (a.addr == cr && (a.value & cr_dtr) != 0) {
            state.dtr_rose_at_open = true;
        }
    }
    return state;
}

// Every case goes through the one PL011 in turn, each a transfer of its own, to one simulator on
// the far side of a linked pair: the rows first, then the file with every byte value, slowed down
// by the device like every transfer, so that the looks at the line and the second writers happen
// while it runs.
class pl011 : public driver_boot {
protected:
    static void SetUpTestSuite() {
        std::vector<std::string> device = slow_device;
        const std::vector<std::string> faults = emulated_rows_device(guest_rows("pl011"));
        device.insert(device.end(), faults.begin(), faults.end());
        boot_once("pl011", {{device, true}});
    }
    std::string bus() const override {
        return "pl011";
    }
};

TEST_F(pl011, every_byte_value_reaches_the_device_unchanged) {
    expect_every_byte_run("plain", 0);
}

TEST_F(pl011, the_driver_has_the_line_raw_at_115200_8n1_with_dtr_off_while_the_tool_runs) {
    expect_raw_line_with_dtr_off();
    expect_uart_lines_without_dtr();
}

// What reached the UART: its registers as the driver last wrote them before the guest's mark,
// right after the look at the line.
TEST_F(pl011, the_uart_is_set_to_115200_8n1_with_dtr_cleared_while_the_tool_runs) {
    const pl011_at_mark uart = read_pl011_trace(record().trace);
    ASSERT_TRUE(uart.marked) << "the guest's mark is not in the trace; the guest read \""
                             << record().value("plain trace-mark") << "\"";
    // The driver divides the 24 MHz clock of the virt machine by 16 x 115,200 in 64ths:
    // 24,000,000 x 4 / 115,200 = 833.3, rounded to 833 = 13 x 64 + 1.
    constexpr unsigned divisor = (24000000U * 4 + 115200 / 2) / 115200;
    const auto value = [&uart](unsigned reg) {
        const auto found = uart.written.find(reg);
        return found == uart.written.end() ? ~0U : found->second;
    };
    EXPECT_EQ(value(ibrd), divisor >> 6);
    EXPECT_EQ(value(fbrd), divisor & 63);
    EXPECT_EQ(value(lcr_h) & (lcr_h_wlen_8 | lcr_h_stp2 | lcr_h_pen), lcr_h_wlen_8)
        << "LCR_H " << std::hex << value(lcr_h);
    EXPECT_TRUE(uart.dtr_rose_at_open) << "no open of the port before the mark";
    EXPECT_EQ(value(cr) & (cr_dtr | cr_on), cr_on) << "CR " << std::hex << value(cr);
}

TEST_F(pl011, a_second_writer_is_refused_while_the_first_goes_on) {
    expect_second_writers_refused({"second-user", "second-root"});
}

TEST_F(pl011, a_missing_answer_ends_the_run_in_time) {
    ASSERT_EQ(guest_rows(bus()).size(), pl011_row_names.size()) << "a row is not in the table";
    const target_row silence = guest_rows(bus()).back();  // silence@3
    expect_silence_ends_the_run(row_run(silence.row.name), silence.row.expected);
}

TEST_F(pl011, the_rows_and_the_file_each_made_a_transfer_of_their_own) {
    expect_rows_stored(0, every_byte_value());
}

class pl011_rows : public pl011, public ::testing::WithParamInterface<target_row> {};

TEST_P(pl011_rows, run) {
    expect_row(GetParam());
}

INSTANTIATE_TEST_SUITE_P(emulated, pl011_rows, ::testing::ValuesIn(guest_rows("pl011")), row_name);

}  // namespace
