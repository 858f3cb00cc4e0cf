# The hardening Debian builds its own packages with (dpkg-buildflags with hardening=+all, see
# wiki.debian.org/Hardening), for every Linux build: a stack protector, fortified C library calls
# (they need the optimiser, so not in a Debug build), format strings checked, relocations made
# read-only at start, and position-independent executables. A static build stays a plain static
# executable: only a dynamic one gains from PIE here.
if(NOT EEPROM_WRITER_LINUX OR MSVC)
    return()
endif()
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
    # Some compilers define their own level; this one is stated, as Debian's build does.
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(LINKER:-z,relro LINKER:-z,now)
if(NOT EEPROM_WRITER_STATIC)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    include(CheckPIESupported)
    check_pie_supported()
endif()
