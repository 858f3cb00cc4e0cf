# Cross-compiles the tool for 32-bit ARM Linux (the armhf preset), statically, as ARMv6 code that
# runs on every 32-bit ARM board from the ARM11 of the Raspberry Pi 1 and Zero on:
#   cmake --workflow --preset armhf
# Debian's armhf compiler and its C library are ARMv7 (Thumb-2), which stops on an ARMv6 with
# "Illegal instruction"; Debian's armel one has an ARMv5TE C library, which an ARMv6 runs. The
# soft-float calls of armel make no difference to a static program, which meets no library of the
# system, so the package is labelled armhf: the architecture that Raspberry Pi OS on those boards,
# and Debian on ARMv7 boards, install.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(linux_cross_target arm-linux-gnueabi)
set(debian_architecture armhf)
# ARM code, never Thumb-2, which an ARMv6 lacks.
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -marm")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
