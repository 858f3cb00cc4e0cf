# Cross-compiles the tool for 64-bit ARM Linux (the arm64 preset), statically:
#   cmake --workflow --preset arm64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(linux_cross_target aarch64-linux-gnu)
set(debian_architecture arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
