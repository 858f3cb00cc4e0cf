# Run by cpack after each package is made (CPACK_POST_BUILD_SCRIPTS). Every package is made again
# from the same files, as the same bytes whoever builds them and under whatever umask: CPack
# before CMake 4.3 stores the builder's user and group in the .tar.gz and the zip (which
# `sudo tar -x` would then give the installed files), and the entries in the order the file
# system lists them; in the Debian package it keeps the modes the umask gave the folders it
# makes and the members of the package itself (under umask 077 the documents' folders would be
# root's alone). Here every entry has the permissions of an install (u+rwX, go+rX, go-w) and the
# time SOURCE_DATE_EPOCH (which string(TIMESTAMP) takes), in name order. The .tar.gz: plain ustar
# owned by root (GNU tar on Linux and bsdtar on macOS each spell that their own way), gzip -9n.
# The zip: Info-ZIP's with no owner or extra times (-X), its times in UTC. The Debian package:
# dpkg-deb's, as Debian's own packages are built, owned by root, with CPack's control files.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP|DEB)$")
    return()
endif()
string(TIMESTAMP time "%Y-%m-%dT%H:%M:%SZ" UTC)

# normalize(BASE TOP): the permissions and the time of every entry under BASE/TOP (or BASE), and
# their names in name order, one a line, in the file `entry_file`.
set(entry_file ${CPACK_TOPLEVEL_DIRECTORY}/normalized-entries)
function(normalize base top)
    if(top STREQUAL "")
        set(folder ${base})
    else()
        set(folder ${base}/${top})
    endif()
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${base} ${folder}/*)
    list(APPEND entries ${top})
    list(SORT entries)
    list(JOIN entries "\n" listing)
    file(WRITE ${entry_file} "${listing}\n")
    execute_process(COMMAND chmod -R u+rwX,go+rX,go-w ${folder} COMMAND_ERROR_IS_FATAL ANY)
    foreach(entry ${entries})
        execute_process(COMMAND touch -h -d ${time} ${base}/${entry} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
    # CPack's staging folder holds the installed tree beside the control files and the parts of
    # the package it made of them.
    find_program(DPKG_DEB_PROGRAM dpkg-deb)
    if(NOT DPKG_DEB_PROGRAM)
        message(FATAL_ERROR "The Debian package is made again with dpkg-deb, which is missing")
    endif()
    set(root ${CPACK_TOPLEVEL_DIRECTORY}/normalized-deb)
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/DEBIAN)
    file(GLOB installed LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
    foreach(entry ${installed})
        get_filename_component(name ${entry} NAME)
        if(IS_DIRECTORY ${entry})
            execute_process(COMMAND cp -a ${entry} ${root}/ COMMAND_ERROR_IS_FATAL ANY)
        elseif(name MATCHES "^(control|md5sums)$")
            file(COPY ${entry} DESTINATION ${root}/DEBIAN)
        endif()
    endforeach()
    normalize(${root} "")
    foreach(package ${CPACK_PACKAGE_FILES})
        file(REMOVE ${package})
        execute_process(
            COMMAND ${DPKG_DEB_PROGRAM} --root-owner-group -Zgzip -z9 --build ${root} ${package}
            OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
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
normalize(${base} "${top}")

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
