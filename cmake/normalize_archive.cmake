# Run by cpack after each package is made (CPACK_POST_BUILD_SCRIPTS). The .tar.gz and the zip are
# made again from the same files, as the same bytes whoever builds them: CPack before CMake 4.3
# stores the builder's user and group in both (which `sudo tar -x` would then give the installed
# files), and the entries in the order the file system lists them. Here every entry has the
# permissions of an install (u+rwX, go+rX, go-w) and the time SOURCE_DATE_EPOCH (which
# string(TIMESTAMP) takes), in name order. The .tar.gz: plain ustar owned by root (GNU tar on
# Linux and bsdtar on macOS each spell that their own way), gzip -9n. The zip: Info-ZIP's with
# no owner or extra times (-X), its times in UTC.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
    return()
endif()
# The entries are named from the folder that holds the top folder, or from inside it.
if(NOT DEFINED CPACK_INCLUDE_TOPLEVEL_DIRECTORY OR CPACK_INCLUDE_TOPLEVEL_DIRECTORY)
    get_filename_component(base ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
    get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
else()
    set(base ${CPACK_TEMPORARY_DIRECTORY})
    set(top "")
endif()
string(TIMESTAMP time "%Y-%m-%dT%H:%M:%SZ" UTC)

file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${base} ${CPACK_TEMPORARY_DIRECTORY}/*)
list(APPEND entries ${top})
list(SORT entries)
list(JOIN entries "\n" listing)
set(entry_file ${CPACK_TOPLEVEL_DIRECTORY}/normalized-entries)
file(WRITE ${entry_file} "${listing}\n")
execute_process(COMMAND chmod -R u+rwX,go+rX,go-w ${CPACK_TEMPORARY_DIRECTORY}
    COMMAND_ERROR_IS_FATAL ANY)
foreach(entry ${entries})
    execute_process(COMMAND touch -h -d ${time} ${base}/${entry} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

foreach(package ${CPACK_PACKAGE_FILES})
    file(REMOVE ${package})
    if(CPACK_GENERATOR STREQUAL "ZIP")
        # Folders are implied by the files' names.
        execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -X -D -9 -q ${package} -@
            WORKING_DIRECTORY ${base} INPUT_FILE ${entry_file} COMMAND_ERROR_IS_FATAL ANY)
        continue()
    endif()
    execute_process(COMMAND tar --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
    if(tar_version MATCHES "GNU tar")
        set(owner --owner=root:0 --group=root:0)
    else()
        set(owner --uid 0 --gid 0 --uname root --gname root)
    endif()
    # COPYFILE_DISABLE keeps macOS's tar from adding ._ files for extended attributes.
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env COPYFILE_DISABLE=1
                tar --format=ustar ${owner} --no-recursion -C ${base} -T ${entry_file} -cf -
        COMMAND gzip -9n
        OUTPUT_FILE ${package}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
