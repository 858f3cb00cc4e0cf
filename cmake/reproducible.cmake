# Two builds of the same sources give the same bytes, whatever folder each is made in and when:
# every time stamp that lands in a program or a package is SOURCE_DATE_EPOCH, and no absolute path
# of the source or build tree lands in a program (GCC and Clang write them into the debug
# information, and the build-id of an ELF file is a hash that covers it).
#
# SOURCE_DATE_EPOCH is the environment's when set, otherwise the date of the newest entry of the
# Debian changelog, as dpkg takes it; never git's: a tree from `git archive` (a code host's
# "Source code" download) has no history, and must build the same bytes as the checkout.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(source_date_epoch $ENV{SOURCE_DATE_EPOCH})
    set(source_date_origin "the environment")
    if(NOT source_date_epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH in the environment is no count of seconds: "
            "${source_date_epoch}")
    endif()
else()
    set(source_date_origin "the newest entry of packaging/debian/changelog")
    # "Sat, 12 Dec 2026 12:00:00 +0000" to seconds since 1970, from the days since then
    # (the civil-calendar count of days, March-based so that leap days fall last).
    set(changelog ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
    file(STRINGS ${changelog} trailer REGEX "^ -- " LIMIT_COUNT 1)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    set(date_pattern "([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+)")
    set(zone_pattern "([-+])([0-9][0-9])([0-9][0-9])")
    if(trailer MATCHES " ${date_pattern} ${zone_pattern}$")
        list(FIND months ${CMAKE_MATCH_2} month)
    endif()
    if(NOT month GREATER_EQUAL 0)
        message(FATAL_ERROR "No date in the newest entry of ${changelog}: ${trailer}")
    endif()
    math(EXPR year "${CMAKE_MATCH_3} - (11 - ${month}) / 10")
    math(EXPR day_of_year "(153 * ((${month} + 10) % 12) + 2) / 5 + ${CMAKE_MATCH_1} - 1")
    math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 \
+ ${day_of_year} - 719468")
    math(EXPR source_date_epoch "${days} * 86400 + ${CMAKE_MATCH_4} * 3600 \
+ ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6} \
- (${CMAKE_MATCH_7}1) * (${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
endif()
message(STATUS "SOURCE_DATE_EPOCH: ${source_date_epoch}, from ${source_date_origin}")

# cpack takes it from its environment (cpack_per_generator.cmake sets it there); the linker of
# Windows executables writes it as their time stamp.
set(CPACK_EEPROM_WRITER_SOURCE_DATE_EPOCH ${source_date_epoch})
if(NOT MSVC)
    set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${source_date_epoch})
    # Both trees appear as "." in the debug information and in __FILE__; -Wdate-time warns where
    # __DATE__ or __TIME__ would put the time of the build into a program.
    add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
        -ffile-prefix-map=${PROJECT_BINARY_DIR}=. -Wdate-time)
endif()
