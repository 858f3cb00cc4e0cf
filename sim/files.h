// What quillbox-sim keeps on disk: the EEPROM image and the timing figures.
//
// Root may run the simulator with a file in a folder that others may write, such as /tmp, where
// another user can plant a symbolic link. So a path is opened by the kernel, which follows links
// by its own rules, and a file is replaced beside the file the kernel opened, never beside a path
// worked out here. The one rule applied here as well is the kernel's fs.protected_symlinks rule for
// the link the path names itself, so that it holds where that setting is off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The image file a simulator serves, and its lock: a descriptor of the file now at `path`, locked
// (flock) so that a second simulator on the same image is refused instead of undoing the runs of
// the first with its own saves. Each save moves the lock onto the new file.
struct image_file {
    std::string path;  // empty: the image lives only in memory
    int lock = -1;     // -1 while nothing is locked (the file could not be made)
};

enum class image_opened { ok, refused };

// Locks the image at `path` and reads it into `image`. A missing file is made, erased, so that
// it can be locked; when it cannot be made, `image` stays erased and unlocked, and the saves will
// tell why. Returns refused, with a message in `error`, when the file is no image of exactly
// image_size bytes, another simulator holds it, or the path is a link root must not follow.
image_opened open_image(const std::string& path, image_file& file, std::vector<std::uint8_t>& image,
                        std::string& error);

// Writes the image into the file its path stands for, keeping that file's mode and moving the
// lock onto the new file. The image goes whole into a new file in the target's folder, which is
// then renamed over the target, so a reader never sees half an image and a failure leaves the old
// one. Returns false with a message in `error` on failure.
bool save_image(image_file& file, const std::vector<std::uint8_t>& image, std::string& error);

// Replaces the file `path` stands for the same way with `text`.
bool replace_file(const std::string& path, const std::string& text, std::string& error);

// `beside` with a random ending that nobody can have guessed, for a new file made beside it.
std::string unguessable_name(const std::string& beside);

// Whether `path` names a symbolic link that the kernel's fs.protected_symlinks rule forbids us to
// follow: a link in a sticky folder that others may write, owned neither by us nor by the
// folder's owner. Says why in `error`.
bool link_of_another_user(const std::string& path, std::string& error);
