# Run by cpack after each package is made (CPACK_POST_BUILD_SCRIPTS). The .tar.gz is made again
# from the same files, as the same bytes wherever and by whomever it is built: CPack before 4.3
# stores the builder's user and group, which `sudo tar -x` would then give the installed files,
# and the order in which the file system lists them. Here every entry is root's, with the
# permissions of an install (u+rwX, go+rX, go-w), the time SOURCE_DATE_EPOCH (which
# string(TIMESTAMP) takes), in name order, plain ustar (no extended attributes), and gzip -9n.
# GNU tar (Linux) and bsdtar (macOS) each take their own spelling of the owner.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
    return()
endif()
get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
get_filename_component(parent ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
string(TIMESTAMP time "%Y-%m-%dT%H:%M:%SZ" UTC)

file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${parent} ${CPACK_TEMPORARY_DIRECTORY}/*)
list(APPEND entries ${top})
list(SORT entries)
list(JOIN entries "\n" listing)
file(WRITE ${parent}/${top}.entries "${listing}\n")
execute_process(COMMAND chmod -R u+rwX,go+rX,go-w ${CPACK_TEMPORARY_DIRECTORY}
    COMMAND_ERROR_IS_FATAL ANY)
foreach(entry ${entries})
    execute_process(COMMAND touch -h -d ${time} ${parent}/${entry} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

execute_process(COMMAND tar --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
if(tar_version MATCHES "GNU tar")
    set(owner --owner=root:0 --group=root:0)
else()
    set(owner --uid 0 --gid 0 --uname root --gname root)
endif()
foreach(package ${CPACK_PACKAGE_FILES})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env COPYFILE_DISABLE=1
                tar --format=ustar ${owner} --no-recursion -C ${parent} -T ${parent}/${top}.entries
                -cf -
        COMMAND gzip -9n
        OUTPUT_FILE ${package}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
