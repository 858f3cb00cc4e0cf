#include "sim/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "sim/device.h"

namespace {

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string failure(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the file behind `fd` is: the kernel's own name for it, free of links.
bool path_of(int fd, std::string& path) {
#if defined(__linux__)
    char buffer[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/') {
        return false;
    }
    path.assign(buffer, static_cast<std::size_t>(n));
    return true;
#elif defined(F_GETPATH)
    char buffer[PATH_MAX];
    if (fcntl(fd, F_GETPATH, buffer) != 0) {
        return false;
    }
    path = buffer;
    return true;
#else
    (void)fd;
    (void)path;
    errno = ENOTSUP;
    return false;
#endif
}

// A descriptor that names a file without reading it, where the system has one.
#ifdef O_PATH
constexpr int naming_only = O_PATH;
#else
constexpr int naming_only = O_RDONLY | O_NONBLOCK | O_NOCTTY;
#endif

// The file `path` stands for, opened by the kernel and so through links as the kernel follows
// them; made empty when it does not exist (`made`).
int open_target(const std::string& path, bool& made, std::string& error) {
    made = false;
    if (link_of_another_user(path, error)) {
        return -1;
    }
    int fd = open(path.c_str(), naming_only | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Through a link to a file yet to be made, too: the kernel judges that link as well.
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        made = fd >= 0;
    }
    if (fd < 0) {
        error = failure("cannot open " + path);
    }
    return fd;
}

// The folder of the file the kernel opened as `fd`, and the file's name there, after a check that
// the name still stands for that file: a folder swapped for a link since would lead elsewhere.
int folder_holding(int fd, const struct stat& file, std::string& name, std::string& error) {
    std::string path;
    if (!path_of(fd, path)) {
        error = failure("cannot tell where the file opened is");
        return -1;
    }
    name = path.substr(path.rfind('/') + 1);
    int folder = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat there {};
    if (folder < 0 || fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(there, file)) {
        error = "cannot save beside " + path + ": the file moved while it was being saved";
        if (folder >= 0) {
            close(folder);
        }
        return -1;
    }
    return folder;
}

// A new file in `folder` under a name nobody can have guessed, for the new contents of the file
// `target` there; `temporary` is set to that name.
int new_file_in(int folder, const std::string& target, std::string& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = unguessable_name(target);
        int fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Writes `data` whole into a new file beside the file `path` stands for and renames it over that
// file; on failure the old file stays as it was and the new one goes. With `lock`, the new file
// is locked before it takes the name, and the lock of the old one let go.
bool replace_with(const std::string& path, const void* data, std::size_t size, int* lock,
                  std::string& error) {
    bool made = false;
    int target = open_target(path, made, error);
    if (target < 0) {
        return false;
    }
    struct stat file {};
    int folder = -1;
    std::string name;
    if (fstat(target, &file) != 0 || !S_ISREG(file.st_mode)) {
        error = path + " is not a regular file";
    } else {
        folder = folder_holding(target, file, name, error);
    }
    close(target);
    if (folder < 0) {
        return false;
    }
    const mode_t mode = made ? new_file_mode() : (file.st_mode & 07777);
    std::string temporary;
    int fd = new_file_in(folder, name, temporary);
    bool ok = fd >= 0 && fchmod(fd, mode) == 0 && write_all(fd, data, size);
    int saved_errno = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    int new_lock = -1;
    if (ok && lock != nullptr) {
        new_lock = openat(folder, temporary.c_str(), O_RDONLY | O_CLOEXEC);
        ok = new_lock >= 0 && flock(new_lock, LOCK_EX | LOCK_NB) == 0;
        saved_errno = errno;
    }
    if (ok && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        error = "cannot write beside " + path + ": " + std::strerror(saved_errno);
        if (fd >= 0) {
            unlinkat(folder, temporary.c_str(), 0);
        }
        struct stat left {};
        if (made && fstatat(folder, name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(left, file)) {
            unlinkat(folder, name.c_str(), 0);
        }
        if (new_lock >= 0) {
            close(new_lock);
        }
    } else if (lock != nullptr) {
        if (*lock >= 0) {
            close(*lock);
        }
        *lock = new_lock;
    }
    close(folder);
    return ok;
}

// Reads exactly image_size bytes from `fd`, a regular file of that size.
bool read_image(int fd, const std::string& path, std::vector<std::uint8_t>& image,
                std::string& error) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(image_size)) {
        error =
            "image " + path + " is not a file of exactly " + std::to_string(image_size) + " bytes";
        return false;
    }
    std::size_t got = 0;
    while (got < image_size) {
        ssize_t n = pread(fd, image.data() + got, image_size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = "cannot read image " + path + ": " +
                    (n < 0 ? std::strerror(errno) : "file shrank while reading");
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether the image's path still names the file whose lock we hold.
bool names_locked_file(const image_file& file) {
    struct stat locked {};
    struct stat named {};
    return fstat(file.lock, &locked) == 0 && stat(file.path.c_str(), &named) == 0 &&
           same_file(locked, named);
}

}  // namespace

std::string unguessable_name(const std::string& beside) {
    static std::mt19937_64 random{std::random_device{}()};
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = beside + ".";
    for (int i = 0; i < 8; ++i) {
        name += letters[random() % (sizeof letters - 1)];
    }
    return name;
}

bool link_of_another_user(const std::string& path, std::string& error) {
    struct stat link {};
    struct stat folder {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) ||
        stat(folder_of(path).c_str(), &folder) != 0) {
        return false;
    }
    const bool shared_sticky = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    if (!shared_sticky || link.st_uid == geteuid() || link.st_uid == folder.st_uid) {
        return false;
    }
    error = "will not follow " + path +
            ": it is a link of another user in a sticky folder that others may write";
    return true;
}

image_opened open_image(const std::string& path, image_file& file, std::vector<std::uint8_t>& image,
                        std::string& error) {
    file.path = path;
    // A save of another simulator may rename a new file over the one opened here between the
    // open and the lock: then the lock is taken again, on the file the path now names.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (link_of_another_user(path, error)) {
            return image_opened::refused;
        }
        // Without waiting: a FIFO without a writer would hold the open for ever, and it is
        // refused below as no file like any other. Reads of a regular file ignore O_NONBLOCK.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && errno == ENOENT) {
            std::string ignored;
            if (!replace_with(path, image.data(), image.size(), &file.lock, ignored) ||
                names_locked_file(file)) {
                return image_opened::ok;
            }
            continue;
        }
        if (fd < 0) {
            error = failure("cannot open image " + path);
            return image_opened::refused;
        }
        if (!read_image(fd, path, image, error)) {
            close(fd);
            return image_opened::refused;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK ? "image " + path + " is in use by another quillbox-sim"
                                         : failure("cannot lock image " + path);
            close(fd);
            return image_opened::refused;
        }
        if (file.lock >= 0) {
            close(file.lock);
        }
        file.lock = fd;
        if (names_locked_file(file)) {
            return image_opened::ok;
        }
    }
    error = "image " + path + " keeps being replaced by another program";
    return image_opened::refused;
}

bool save_image(image_file& file, const std::vector<std::uint8_t>& image, std::string& error) {
    return replace_with(file.path, image.data(), image.size(), &file.lock, error);
}

bool replace_file(const std::string& path, const std::string& text, std::string& error) {
    return replace_with(path, text.data(), text.size(), nullptr, error);
}
