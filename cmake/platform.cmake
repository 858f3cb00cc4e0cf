# Where this build runs and what it builds, decided here once for the whole tree:
#   eeprom_writer_api     win32 or posix: which sources of app/ and link/ make the tool
#   EEPROM_WRITER_LINUX   the build runs on Linux: the Debian package, the Wine tests, the driver
#                         tests (a Linux guest), and the util-linux commands that some end-to-end
#                         tests use and that CI must not lack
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

# include(CTest) declares it too; declared here so that the options below can depend on it.
option(BUILD_TESTING "Build the tests" ON)

# The simulator, which the benchmark drives, needs a POSIX pseudo-terminal; so do the tests'
# helpers the benchmark is built on.
cmake_dependent_option(EEPROM_WRITER_BENCH "Build the benchmark (needs Google Benchmark)" ON
    "BUILD_TESTING;NOT WIN32" OFF)

# OFF leaves them out altogether (a sanitizer build, say), with no skipped test in their place.
cmake_dependent_option(EEPROM_WRITER_WINE_TESTS
    "Test the Windows build under Wine against the simulator" ON "BUILD_TESTING;NOT WIN32" OFF)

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
