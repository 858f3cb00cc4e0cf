// The arm64 and armhf builds of the tool, static, run on this machine under qemu-user against
// quillbox-sim, the armhf one on an ARMv6 CPU: every shared row and every shared check.
#include <gtest/gtest.h>

#include <string>

#include "tests/device_runs.h"
#include "tests/shared_suites.h"

namespace {

// qemu-user runs the tool on the CPU model `cpu` with the path it is given as argv[0], and
// passes the pseudo-terminal and the files of this system through as they are. `missing` says
// what this machine lacks to build or run it.
target under_qemu(const std::string& name, const std::string& qemu, const std::string& cpu,
                  const std::string& tool, const std::string& missing) {
    target t;
    t.name = name;
    t.build.command = {qemu, "-cpu", cpu, tool};
    t.unavailable = [missing] { return missing; };
    return t;
}

const target arm64_target =
    under_qemu("arm64", ARM64_QEMU_PATH, ARM64_QEMU_CPU, ARM64_TOOL_PATH, ARM64_MISSING);
// The ARM11 of the Raspberry Pi 1 and Zero, the oldest CPU the armhf package is for (ARMv6).
const target armhf_target =
    under_qemu("armhf", ARMHF_QEMU_PATH, ARMHF_QEMU_CPU, ARMHF_TOOL_PATH, ARMHF_MISSING);

INSTANTIATE_TEST_SUITE_P(arm64, rows, ::testing::ValuesIn(rows_on(arm64_target)), row_name);
INSTANTIATE_TEST_SUITE_P(armhf, rows, ::testing::ValuesIn(rows_on(armhf_target)), row_name);

INSTANTIATE_TEST_SUITE_P(arm64, checks, ::testing::Values(&arm64_target), target_name);
INSTANTIATE_TEST_SUITE_P(armhf, checks, ::testing::Values(&armhf_target), target_name);

}  // namespace
