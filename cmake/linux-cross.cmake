# Shared by the toolchain files of the Linux cross builds (arm64, armhf), which set
# linux_cross_target (the GNU triple), debian_architecture (the name of the target in Debian,
# for the package) and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${linux_cross_target}-g++)

# Headers and libraries come from the target's sysroot only, never from the host's; programs
# (build tools, qemu-user) still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${linux_cross_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
