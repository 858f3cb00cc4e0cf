# What `cmake --install` puts under the prefix, and the packages CPack makes of it: a Debian
# package of the Linux build, a .tar.gz of any Unix build, a zip of the Windows build. The version
# is the project()'s.
include(GNUInstallDirs)

if(WIN32)
    # The zip holds the .exe, the licence and a README for users side by side, ready to run. The
    # README is plain text with CR LF line ends, which every Windows editor shows as lines.
    install(TARGETS eeprom-writer RUNTIME DESTINATION .)
    install(FILES LICENSE DESTINATION .)
    configure_file(doc/README.txt.in ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
    # The .exe without its debug information and symbols, by the cross build's own strip.
    set(CPACK_STRIP_FILES ON)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    install(TARGETS eeprom-writer quillbox-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    foreach(page eeprom-writer quillbox-sim)
        configure_file(man/${page}.1.in ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
        install(FILES ${CMAKE_BINARY_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
    install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(CPACK_STRIP_FILES ON)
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
    # The Debian package installs under /usr; the archive keeps bin/ and share/ under its own
    # top folder. Only a per-generator file can tell the two apart.
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_per_generator.cmake)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quillbox tools <tools@quillbox.example.org>")
endif()

set(CPACK_PACKAGE_NAME eeprom-writer)
set(CPACK_PACKAGE_VENDOR "Quillbox tools")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Writes a file into the EEPROM of a Quillbox over a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "eeprom-writer sends a file to a Quillbox one byte at a time and checks the device's\n\
confirmation of every byte. quillbox-sim, a simulated Quillbox on a pseudo-terminal,\n\
lets it be tried without hardware.")
set(CPACK_PACKAGE_CONTACT "tools@quillbox.example.org")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
include(CPack)
