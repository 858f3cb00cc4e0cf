# Read by cpack once per generator, with CPACK_GENERATOR naming the one at work.

# Every file's time in every package is the build's SOURCE_DATE_EPOCH (reproducible.cmake), unless
# cpack's environment sets one.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_EEPROM_WRITER_SOURCE_DATE_EPOCH})
endif()

# The Debian package installs under /usr, with its documents the Debian way (debian.cmake); the
# archives hold them as they are.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(components Unspecified debian)
else()
    set(components Unspecified docs)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component ${components})
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
        ${CPACK_EEPROM_WRITER_BUILD_DIR} eeprom-writer ${component} /)
endforeach()
