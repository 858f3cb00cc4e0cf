# Cross-compiles the tool for 32-bit ARM Linux with hardware floating point (the armhf preset),
# statically:
#   cmake --workflow --preset armhf
set(CMAKE_SYSTEM_PROCESSOR arm)
set(linux_cross_target arm-linux-gnueabihf)
set(debian_architecture armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
