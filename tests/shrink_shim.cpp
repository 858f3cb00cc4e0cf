// Preloaded into the tool: cuts the EEPROM file short at the moment the tool reads byte
// SHRINK_AT, after the length was measured and before the read, which a file shrinking by
// itself hits only by chance. SHRINK_FILE names the file.
//
// The build's 64-bit offsets would make the C library's headers rename pread to pread64 here,
// and the shim has to define both names apart.
#undef _FILE_OFFSET_BITS
// Nor may the hardening flags' inline pread stand in for the shim's own.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using pread_function = ssize_t (*)(int, void*, size_t, off64_t);

// Whether `fd` at `offset` is the read that the file is to be cut short before.
bool is_the_read_to_cut(int fd, off64_t offset) {
    const char* path = std::getenv("SHRINK_FILE");
    const char* at = std::getenv("SHRINK_AT");
    struct stat opened {};
    struct stat named {};
    return path != nullptr && at != nullptr && offset == std::stoll(at) &&
           fstat(fd, &opened) == 0 && stat(path, &named) == 0 && opened.st_ino == named.st_ino &&
           opened.st_dev == named.st_dev;
}

ssize_t cut_then_read(const char* name, int fd, void* buffer, size_t count, off64_t offset) {
    if (is_the_read_to_cut(fd, offset) && truncate(std::getenv("SHRINK_FILE"), offset) != 0) {
        std::abort();  // the test would prove nothing
    }
    const auto real = reinterpret_cast<pread_function>(dlsym(RTLD_NEXT, name));
    return real(fd, buffer, count, offset);
}

}  // namespace

// Both names: 32-bit systems reach pread64 when off_t is 64 bits wide.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return cut_then_read("pread", fd, buffer, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    return cut_then_read("pread64", fd, buffer, count, offset);
}
