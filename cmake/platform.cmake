# Where this build runs and what it builds, decided here once for the whole tree:
#   eeprom_writer_api     win32 or posix: which sources of app/ and link/ make the tool
#   EEPROM_WRITER_LINUX   the build runs on Linux: the Debian package, the Wine tests, the driver
#                         tests (a Linux guest), and the util-linux commands that some end-to-end
#                         tests use and that CI must not lack
#   EEPROM_WRITER_WINE    a Windows build cross-compiled on Linux, whose programs run under Wine
#   EEPROM_WRITER_STATIC  every program links statically: the Windows .exe runs with no DLL beside
#                         it, and a Linux cross build (arm64, armhf) on any board and under
#                         qemu-user without the target's libraries
#   EEPROM_WRITER_PACKAGE_SIM  the packages hold the simulator too
# and every option of the build.
include(CMakeDependentOption)

if(WIN32)
    set(eeprom_writer_api win32)
else()
    set(eeprom_writer_api posix)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(EEPROM_WRITER_LINUX ON)
else()
    set(EEPROM_WRITER_LINUX OFF)
endif()

# Wine runs the Windows programs: those of the cross build, and the .exe that the Linux build's
# Wine tests drive. Programs come from the host even in the cross build.
if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND (EEPROM_WRITER_LINUX OR WIN32))
    find_program(WINE_PROGRAM wine)
    if(WINE_PROGRAM)
        get_filename_component(wine_directory ${WINE_PROGRAM} DIRECTORY)
        find_program(WINESERVER_PROGRAM wineserver HINTS ${wine_directory})
    endif()
endif()

set(EEPROM_WRITER_WINE OFF)
if(WIN32 AND CMAKE_CROSSCOMPILING)
    # The tests of the cross build run in a Wine prefix of this build tree's own, made on first
    # use (cmake/run-under-wine).
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND WINE_PROGRAM AND WINESERVER_PROGRAM)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine
            ${WINE_PROGRAM} ${WINESERVER_PROGRAM} ${CMAKE_BINARY_DIR}/wine-prefix)
    endif()
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        set(EEPROM_WRITER_WINE ON)
    endif()
endif()

if(MINGW OR (EEPROM_WRITER_LINUX AND CMAKE_CROSSCOMPILING))
    set(EEPROM_WRITER_STATIC ON)
else()
    set(EEPROM_WRITER_STATIC OFF)
endif()

# The packages hold the simulator beside the tool, except those of a Linux cross build: its
# presets build the tool alone, and its tests run the tool against the build machine's simulator,
# so a simulator built for the target would be untested.
if(EEPROM_WRITER_LINUX AND CMAKE_CROSSCOMPILING)
    set(EEPROM_WRITER_PACKAGE_SIM OFF)
else()
    set(EEPROM_WRITER_PACKAGE_SIM ON)
endif()

# include(CTest) declares it too; declared here so that the options below can depend on it.
option(BUILD_TESTING "Build the tests" ON)

# The simulator, which the benchmark drives, needs a POSIX pseudo-terminal; so do the tests'
# helpers the benchmark is built on.
cmake_dependent_option(EEPROM_WRITER_BENCH "Build the benchmark (needs Google Benchmark)" ON
    "BUILD_TESTING;NOT WIN32" OFF)

# OFF leaves them out altogether (a sanitizer build, say), with no skipped test in their place.
cmake_dependent_option(EEPROM_WRITER_WINE_TESTS
    "Test the Windows build under Wine against the simulator" ON "BUILD_TESTING;NOT WIN32" OFF)
# The Windows build that the Wine tests drive: the windows preset's, which the Linux build
# configures (with that preset) and builds when it is not there yet.
set(EEPROM_WRITER_WINDOWS_BUILD ${PROJECT_SOURCE_DIR}/build-windows
    CACHE PATH "Build tree of the windows preset, whose .exe the Wine tests drive")

# The arm64 and armhf tools, run on the host under qemu-user against the simulator; as with the
# Windows build, this build configures and builds the presets' trees, the tool alone.
cmake_dependent_option(EEPROM_WRITER_ARM_TESTS
    "Test the arm64 and armhf builds under qemu-user against the simulator" ON
    "BUILD_TESTING;NOT WIN32" OFF)
set(EEPROM_WRITER_ARM64_BUILD ${PROJECT_SOURCE_DIR}/build-arm64
    CACHE PATH "Build tree of the arm64 preset, whose tool the ARM tests drive")
set(EEPROM_WRITER_ARMHF_BUILD ${PROJECT_SOURCE_DIR}/build-armhf
    CACHE PATH "Build tree of the armhf preset, whose tool the ARM tests drive")

# The guest runs static programs built from this tree, and a sanitizer's runtime does not link
# statically: a sanitizer build leaves these tests to the ordinary one.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(sanitized ON)
else()
    set(sanitized OFF)
endif()
cmake_dependent_option(EEPROM_WRITER_DRIVER_TESTS
    "Test the tool through real Linux serial drivers in a guest under QEMU" ON
    "BUILD_TESTING;NOT WIN32;NOT sanitized" OFF)

# The cross build has no GoogleTest for its target on the system: it builds Debian's sources.
if(WIN32 AND CMAKE_CROSSCOMPILING)
    set(GOOGLETEST_SOURCE_DIR /usr/src/googletest
        CACHE PATH "GoogleTest's sources, built with the cross compiler for the unit tests")
endif()
