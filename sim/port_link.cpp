/*
 * Makes, moves and removes the symbolic link that programs open to reach the current
 * pseudo-terminal. make_port_link picks the path, either a fresh private folder under the
 * temporary folder or a named path that must be free, then hands off to point_port_link, which
 * also serves each later move. remove_port_link undoes both, using the recorded target to tell
 * whether the link is still its own.
 */
#include "sim/port_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/files.h"

namespace {

std::string temporary_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    // TMPDIR counts only when it is absolute; unset or relative falls back to /tmp.
    return tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

// Whether `path` is free for the link: nothing there, or a link that leads nowhere.
bool free_for_link(const std::string& path, std::string& error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = "cannot look at " + path + ": " + std::strerror(errno);
        return false;
    }
    // lstat saw a link, and stat follows it: ENOENT there means it dangles and may be replaced,
    // while a link to something real is refused.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return true;
    }
    error = path + " exists; name a path where nothing is, and the simulator makes the link";
    return false;
}

std::string link_text(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    // readlink adds no terminator, so exactly n bytes are taken; a failure gives an empty string.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool make_port_link(port_link& link, const std::string& named, const std::string& target,
                    std::string& error) {
    if (named.empty()) {
        std::string folder = temporary_folder() + "/quillbox-sim.XXXXXX";
        // mkdtemp fills in the Xs in place, which is why the string's own buffer is passed.
        if (mkdtemp(folder.data()) == nullptr) {
            error = "cannot make a folder for the port in " + temporary_folder() + ": " +
                    std::strerror(errno);
            return false;
        }
        link.folder = folder;
        link.path = folder + "/port";
    } else {
        if (!free_for_link(named, error)) {
            return false;
        }
        link.path = named;
    }
    return point_port_link(link, target, error);
}

bool point_port_link(port_link& link, const std::string& target, std::string& error) {
    // Made under a name nobody can have guessed, then renamed over the path: a rename replaces
    // what it finds there without following it.
    std::string temporary;
    // Only a name already taken is retried; any other failure leaves the loop and surfaces through
    // the rename below.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = unguessable_name(link.path);
        if (symlink(target.c_str(), temporary.c_str()) == 0 || errno != EEXIST) {
            break;
        }
    }
    if (rename(temporary.c_str(), link.path.c_str()) != 0) {
        error = "cannot point " + link.path + " at " + target + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    link.target = target;
    return true;
}

void remove_port_link(port_link& link) {
    // A link someone else has repointed no longer reads as our target and is left alone.
    if (!link.path.empty() && link_text(link.path) == link.target) {
        unlink(link.path.c_str());
    }
    if (!link.folder.empty()) {
        rmdir(link.folder.c_str());
    }
    // Cleared, so a second call finds nothing to remove.
    link = port_link{};
}
