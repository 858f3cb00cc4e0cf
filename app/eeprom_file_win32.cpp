// The C library's stream, unbuffered, with 64-bit positions: each byte is fetched by a seek and
// a one-byte read right after the length was measured at the end of the file, so a buffer would
// only be thrown away and refilled with a whole block for each byte.
#include <sys/stat.h>
#include <windows.h>

#include <string>

#include "app/eeprom_file.h"

namespace {

// The wide name of a UTF-8 path; empty when the path is no UTF-8.
std::wstring wide(const char* path) {
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring converted(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, converted.data(), size);
    converted.pop_back();  // the terminating NUL, which std::wstring keeps apart
    return converted;
}

}  // namespace

eeprom_file_status open_eeprom_file(const char* path, std::FILE*& file) {
    // The wide open: fopen would take the name in the ANSI code page, which lacks most scripts.
    const std::wstring name = wide(path);
    std::FILE* opened = name.empty() ? nullptr : _wfopen(name.c_str(), L"rb");
    struct _stat64 status {};
    if (opened == nullptr || _fstat64(_fileno(opened), &status) != 0 ||
        (status.st_mode & _S_IFMT) == _S_IFDIR) {
        return eeprom_file_status::not_found;
    }
    // NUL, CON or a pipe opens but has no length to write up to.
    if ((status.st_mode & _S_IFMT) != _S_IFREG) {
        return eeprom_file_status::no_length;
    }
    std::setvbuf(opened, nullptr, _IONBF, 0);
    // Files that say 0 and still hold bytes (Wine's view of /proc, say): taken for empty, they
    // would end the run in success with nothing written.
    if (status.st_size == 0 && std::fgetc(opened) != EOF) {
        return eeprom_file_status::no_length;
    }
    file = opened;
    return eeprom_file_status::opened;
}

std::int64_t file_length(std::FILE* stream) {
    const std::int64_t position = _ftelli64(stream);
    if (position < 0 || _fseeki64(stream, 0, SEEK_END) != 0) {
        return -1;
    }
    const std::int64_t length = _ftelli64(stream);
    if (_fseeki64(stream, position, SEEK_SET) != 0) {
        return -1;
    }
    return length;
}

int read_byte_at(std::FILE* stream, std::int32_t index) {
    if (_fseeki64(stream, index, SEEK_SET) != 0) {
        return byte_unreadable;
    }
    const int value = std::fgetc(stream);
    if (value != EOF) {
        return value;
    }
    return std::ferror(stream) != 0 ? byte_unreadable : byte_past_end;
}
