# What `cmake --install` puts under the prefix, and the packages CPack makes of it: a Debian
# package of the Linux build, a .tar.gz of any Unix build, a zip of the Windows build. The version
# is the project()'s.
include(GNUInstallDirs)

if(WIN32)
    # The zip holds the .exe, the licence, the notices of the code of others in the .exe and a
    # README for users side by side, ready to run. The texts have CR LF line ends, which every
    # Windows editor shows as lines.
    install(TARGETS eeprom-writer RUNTIME DESTINATION .)
    install(FILES LICENSE DESTINATION .)
    configure_file(doc/README.txt.in ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
    if(MINGW)
        # Linked statically, the .exe holds the mingw-w64 runtime and its POSIX threads library,
        # winpthreads, whose licences want their notices in every copy, and GCC's runtime
        # libraries, whose exception asks nothing of a program. The notices are the copyright
        # file of the Debian package the build takes winpthreads from, for all of mingw-w64.
        include(${CMAKE_CURRENT_LIST_DIR}/embedded.cmake)
        embedded_library(libwinpthread.a "mingw-w64" mingw_package mingw_source)
        embedded_library(libstdc++.a "gcc-[0-9]+" gcc_package gcc_source)
        string(REGEX REPLACE ":.*" "" mingw_package "${mingw_package}")
        set(mingw_notices /usr/share/doc/${mingw_package}/copyright)
        if(NOT mingw_package OR NOT gcc_source OR NOT EXISTS ${mingw_notices})
            message(FATAL_ERROR "dpkg does not know the winpthreads or libstdc++ that "
                "${CMAKE_CXX_COMPILER} links statically, or their notices: the zip could not "
                "carry them")
        endif()
        file(READ ${mingw_notices} notices)
        set(notices "eeprom-writer.exe is linked statically, with no DLL beside it: besides its
own code (see LICENSE) it holds code of others, under their licences:

- the mingw-w64 runtime and winpthreads, its POSIX threads library, built
  from Debian's source package ${mingw_source}: their copyright notices
  and licences follow, as Debian gives them for the whole of mingw-w64;
- GCC's runtime libraries libstdc++ and libgcc, built from
  ${gcc_source}: under the GNU GPL version 3 or later with the
  GCC Runtime Library Exception, which asks nothing of a program they are
  linked into.

-------------------------------------------------------------------------------

${notices}")
        string(REPLACE "\n" "\r\n" notices "${notices}")
        file(WRITE ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt "${notices}")
        install(FILES ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)
    endif()
    # The .exe without its debug information and symbols, by the cross build's own strip.
    set(CPACK_STRIP_FILES ON)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    # The packages hold the simulator beside the tool where it is built for the target; a Linux
    # cross build (platform.cmake) packs the tool alone.
    set(programs eeprom-writer)
    if(EEPROM_WRITER_PACKAGE_SIM)
        list(APPEND programs quillbox-sim)
    endif()
    install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    foreach(page ${programs})
        configure_file(man/${page}.1.in ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
    endforeach()
    # Documents in two forms, each a component of its own: as they are for an install from source
    # and the .tar.gz ("docs"); the Debian way for the Debian package ("debian", compressed, with
    # the copyright file and the changelog; debian.cmake), which a plain install leaves out.
    list(TRANSFORM programs PREPEND ${CMAKE_BINARY_DIR}/man/ OUTPUT_VARIABLE pages)
    list(TRANSFORM pages APPEND .1)
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT docs)
    install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
    if(EEPROM_WRITER_LINUX)
        include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
    endif()

    # CPack strips the programs; Debian's packages also drop the compiler's notes, as dh_strip
    # does.
    set(CPACK_STRIP_FILES ON)
    if(EEPROM_WRITER_LINUX AND CMAKE_STRIP)
        foreach(program ${programs})
            install(CODE "if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                    --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                    COMMAND_ERROR_IS_FATAL ANY)
            endif()")
        endforeach()
    endif()
    # A .tar.gz with bin/ and share/ under one top folder, for any Unix. Linux gets a Debian
    # package by default; macOS and the rest the archive. The system name says where it runs:
    # eeprom-writer-VERSION-macos-arm64.tar.gz.
    if(EEPROM_WRITER_LINUX)
        set(CPACK_GENERATOR DEB)
    else()
        set(CPACK_GENERATOR TGZ)
    endif()
    if(APPLE)
        # The architecture built for, which differs from the host's in a build for the other
        # one (CMAKE_OSX_ARCHITECTURES=x86_64 on Apple silicon).
        if(CMAKE_OSX_ARCHITECTURES)
            string(REPLACE ";" "-" macos_arch "${CMAKE_OSX_ARCHITECTURES}")
        else()
            set(macos_arch ${CMAKE_SYSTEM_PROCESSOR})
        endif()
        set(CPACK_SYSTEM_NAME macos-${macos_arch})
    endif()
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quillbox tools <tools@quillbox.example.org>")
endif()

# The Debian package installs under /usr; the archive keeps bin/ and share/ under its own top
# folder. Only a per-generator file can tell the two apart; it also gives every package the
# build's SOURCE_DATE_EPOCH (reproducible.cmake). Every package is then made again with no trace
# of who built it, nor of the umask.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_per_generator.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/normalize_archive.cmake)
set(CPACK_EEPROM_WRITER_BUILD_DIR ${CMAKE_BINARY_DIR})

set(CPACK_PACKAGE_NAME eeprom-writer)
set(CPACK_PACKAGE_VENDOR "Quillbox tools")
# A noun phrase, as Debian's synopses are; the description within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-port writer for the EEPROM of a Quillbox")
set(CPACK_PACKAGE_DESCRIPTION
    "eeprom-writer sends a file to a Quillbox over a serial port one byte at a time\n\
and checks the device's confirmation of every byte.")
if(EEPROM_WRITER_PACKAGE_SIM)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "\n\
quillbox-sim, a simulated Quillbox on a pseudo-terminal, lets it be tried\n\
without hardware.")
endif()
set(CPACK_PACKAGE_HOMEPAGE_URL https://quillbox.example.org/eeprom-writer)
set(CPACK_PACKAGE_CONTACT "tools@quillbox.example.org")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
include(CPack)
