# What a static program holds of others' code: the libraries it is linked with, found as the
# compiler finds them, and the Debian packages they came from, so that the packages can name
# them (Built-Using) and ship their notices.

# embedded_library(LIBRARY SOURCE_REGEX OUT_PACKAGE OUT_SOURCE): OUT_PACKAGE is the installed
# Debian package that holds LIBRARY (libc.a, say) as the compiler links it, OUT_SOURCE the source
# package its code was built from, "NAME (= VERSION)": the entry matching SOURCE_REGEX in the
# package's Built-Using (a cross library is repacked from the sources it names there), else the
# package's own source. Both are empty where dpkg does not know the library.
function(embedded_library library source_regex out_package out_source)
    set(${out_package} "" PARENT_SCOPE)
    set(${out_source} "" PARENT_SCOPE)
    find_program(DPKG_QUERY_PROGRAM dpkg-query)
    if(NOT DPKG_QUERY_PROGRAM)
        return()
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}")
        return()
    endif()
    file(REAL_PATH "${path}" path)
    # "libc6-dev-armel-cross: /usr/arm-linux-gnueabi/lib/libc.a"; a package of several
    # architectures is named "NAME:ARCH".
    execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -S ${path}
        OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:, ]+)(:[^:, ]+)?: ")
        return()
    endif()
    set(package ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
    execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -W
        "-f=\${Built-Using}\n\${source:Package} (= \${source:Version})" ${package}
        OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" fields "${fields}")
    list(GET fields 0 built_using)
    list(GET fields 1 source)
    string(REPLACE ", " ";" built_using "${built_using}")
    foreach(entry ${built_using})
        if(entry MATCHES "^${source_regex} \\(= [^)]+\\)$")
            set(source ${entry})
        endif()
    endforeach()
    set(${out_package} ${package} PARENT_SCOPE)
    set(${out_source} ${source} PARENT_SCOPE)
endfunction()
