// Turns the port name that the user typed (already upper-cased) into the name the operating
// system opens.
#pragma once

#include <string>

// Upper-cases a-z in place; every other byte stays as it is, whatever the locale. The tool takes
// every port name so, as the names of Windows ports are.
void upper_case_in_place(char* text);

// POSIX device paths are case-sensitive, yet `name` arrives upper-cased. The path as the user
// typed it (`as_typed`) is taken when it exists: a folder on the way may be one the user may
// enter but not list. Otherwise each path component is matched case-insensitively against the
// directory that holds it and must match exactly one entry. A name without '/' is looked up in
// /dev. Returns the empty string when no single device answers to the name.
//
// Windows opens COM10 and above only through the "\\.\" prefix, so "COM" followed by digits
// gets it; every other name passes unchanged (Windows ignores case in names).
std::string resolve_port_name(const std::string& name, const std::string& as_typed);
