# The Debian package's own files, made as the build is configured, in debian/ of the build tree,
# and installed as the component "debian", which only the Debian package holds
# (cpack_per_generator.cmake): the manual pages and the README compressed with gzip -9n (no name
# and no time in the header, so the same bytes every time), the changelog, the copyright file in
# Debian's machine-readable format, and lintian's overrides, each with its reason.
set(debian_dir ${CMAKE_BINARY_DIR}/debian)
set(debian_sources ${PROJECT_SOURCE_DIR}/packaging/debian)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${debian_sources}/changelog
    ${debian_sources}/lintian-overrides ${debian_sources}/lintian-overrides.static)

# The newest changelog entry names the package's version: the project's, then Debian's revision.
file(STRINGS ${debian_sources}/changelog newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^eeprom-writer \\(([^)-]+)-([^)]+)\\) ")
    message(FATAL_ERROR "${debian_sources}/changelog does not start with an entry: ${newest_entry}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "The newest entry of ${debian_sources}/changelog is for ${CMAKE_MATCH_1}, "
        "the project is ${PROJECT_VERSION}: add an entry for it")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

# The copyright file carries the licence text of LICENSE, as Debian's format writes it: indented
# one space, a lone "." for an empty line. Debian names this licence "Expat".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n+(Permission .*)$")
    message(FATAL_ERROR "LICENSE has no copyright line followed by the permission notice")
endif()
set(copyright_holders ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" licence_terms)
string(REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
string(REPLACE "\n" "\n " licence_terms "${licence_terms}")

# A static program holds the C library and GCC's runtime libraries (libstdc++, libgcc) too. The
# C library's licence, the LGPL, goes with that code: the copyright file says what the program
# holds, under which licence, and Built-Using names the Debian sources of that code, as Debian's
# own static packages do. GCC's libraries come under the GCC Runtime Library Exception, which
# asks nothing of a program they are linked into; they are named all the same.
set(embedded_notice "")
if(EEPROM_WRITER_STATIC)
    include(${CMAKE_CURRENT_LIST_DIR}/embedded.cmake)
    embedded_library(libc.a "glibc" libc_package libc_source)
    embedded_library(libstdc++.a "gcc-[0-9]+" libstdcxx_package libstdcxx_source)
    if(NOT libc_source OR NOT libstdcxx_source)
        message(FATAL_ERROR "dpkg does not know the C library or libstdc++ that "
            "${CMAKE_CXX_COMPILER} links statically: the Debian package could not name them")
    endif()
    set(built_using "${libc_source}, ${libstdcxx_source}")
    # CPack has no field of its own for Built-Using; Source is written just before where it
    # belongs, and this package's source is its own name.
    set(CPACK_DEBIAN_PACKAGE_SOURCE "eeprom-writer\nBuilt-Using: ${built_using}")
    set(embedded_notice "
Comment: usr/bin/eeprom-writer is linked statically. Besides the code above it
 holds code of the GNU C Library, under the LGPL-2.1+ below, and of GCC's
 runtime libraries libstdc++ and libgcc, under the GPL-3+ with the GCC Runtime
 Library Exception; the field Built-Using names the Debian source packages of
 both: ${built_using}. The sources of
 eeprom-writer, with which it can be linked with another C library, are
 published with every release.
License: LGPL-2.1+
 This library is free software; you can redistribute it and/or modify it
 under the terms of the GNU Lesser General Public License as published by the
 Free Software Foundation; either version 2.1 of the License, or (at your
 option) any later version.
 .
 On Debian systems, the complete text of the GNU Lesser General Public License
 version 2.1 can be found in /usr/share/common-licenses/LGPL-2.1.
")
endif()
file(WRITE ${debian_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: eeprom-writer
Upstream-Contact: Quillbox tools <tools@quillbox.example.org>
Source: https://quillbox.example.org/eeprom-writer

Files: *
Copyright: ${copyright_holders}
License: Expat
 ${licence_terms}
${embedded_notice}")

find_program(GZIP_PROGRAM gzip REQUIRED)
function(debian_gzip file name)
    execute_process(COMMAND ${GZIP_PROGRAM} -9n -c ${file} OUTPUT_FILE ${debian_dir}/${name}.gz
        COMMAND_ERROR_IS_FATAL ANY)
endfunction()
set(compressed_pages "")
foreach(page ${pages})
    get_filename_component(name ${page} NAME)
    debian_gzip(${page} ${name})
    list(APPEND compressed_pages ${debian_dir}/${name}.gz)
endforeach()
debian_gzip(${PROJECT_SOURCE_DIR}/README.md README.md)
debian_gzip(${debian_sources}/changelog changelog.Debian)

install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/README.md.gz ${debian_dir}/changelog.Debian.gz ${debian_dir}/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

# Lintian's rules that do not fit this package, each with the reason in the file. A static build
# has no libraries to depend on: dpkg-shlibdeps, which would need the target's, has nothing to
# find, and lintian is told why the binary is static.
file(READ ${debian_sources}/lintian-overrides overrides)
if(EEPROM_WRITER_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    file(READ ${debian_sources}/lintian-overrides.static static_overrides)
    string(APPEND overrides "${static_overrides}")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
file(WRITE ${debian_dir}/lintian-overrides "${overrides}")
install(FILES ${debian_dir}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME eeprom-writer
    COMPONENT debian EXCLUDE_FROM_ALL)
# A cross build's toolchain file names the target's Debian architecture; CPack would otherwise
# label the package with the build machine's.
if(DEFINED debian_architecture)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
endif()
