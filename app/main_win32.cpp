// Windows gives a narrow main its arguments in the ANSI code page, which has no room for most
// scripts: a file named in Japanese or Greek would arrive as question marks and never be found.
// The wide arguments are whole. The file path goes on in UTF-8, which open_eeprom_file turns back
// into the wide name; the invocation name and the port name go on as a narrow main would have had
// them, in the ANSI code page, for the usage text and CreateFileA.
#include <windows.h>

#include <string>
#include <vector>

#include "app/run_sequence.h"

namespace {

std::string narrow(const wchar_t* text, UINT code_page) {
    const int size = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string converted(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, text, -1, converted.data(), size, nullptr, nullptr);
    converted.pop_back();  // the terminating NUL, which std::string keeps apart
    return converted;
}

}  // namespace

int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> arguments;
    for (int k = 0; k < argc; ++k) {
        arguments.push_back(narrow(wide_argv[k], k == eeprom_file_argument ? CP_UTF8 : CP_ACP));
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    run_eeprom_writer(argc, argv.data());
}
