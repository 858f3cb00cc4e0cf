# The .exe's version information and manifest, from app/eeprom-writer.rc.in: Explorer shows the
# product and the version of project(), and Windows runs the tool as the user who started it.
# windres (mingw-w64) and rc (MSVC) both compile the same script.
enable_language(RC)

# FILEVERSION takes four numbers; parts project() leaves out are 0.
set(rc_version_parts)
foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
        list(APPEND rc_version_parts 0)
    else()
        list(APPEND rc_version_parts ${PROJECT_VERSION_${part}})
    endif()
endforeach()
list(JOIN rc_version_parts "," rc_version_commas)
list(JOIN rc_version_parts "." rc_version_dots)

set(rc_manifest ${CMAKE_BINARY_DIR}/eeprom-writer.manifest)
configure_file(${PROJECT_SOURCE_DIR}/app/eeprom-writer.manifest.in ${rc_manifest} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/app/eeprom-writer.rc.in ${CMAKE_BINARY_DIR}/eeprom-writer.rc
    @ONLY)
target_sources(eeprom-writer PRIVATE ${CMAKE_BINARY_DIR}/eeprom-writer.rc)
# The resource compiler does not see the manifest as a dependency of the script.
set_source_files_properties(${CMAKE_BINARY_DIR}/eeprom-writer.rc PROPERTIES
    OBJECT_DEPENDS ${rc_manifest})
if(MSVC)
    # The script carries the manifest; the linker would otherwise embed a second one of its own.
    target_link_options(eeprom-writer PRIVATE /MANIFEST:NO)
endif()
