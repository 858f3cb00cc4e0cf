// A fresh folder of the caller's own, removed with everything in it when the test ends: the one
// scratch folder of the tests. Only std::filesystem, so that it builds where the POSIX test
// helpers do not (tests/process_helpers.h hands it to the ordinary user).
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

struct scratch_folder {
    std::string path;

    scratch_folder() {
        std::random_device random;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        // A name that another run took already is simply drawn again.
        std::filesystem::path drawn;
        do {
            drawn = base / ("eeprom-writer-test-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(drawn));
        std::filesystem::permissions(drawn, std::filesystem::perms::owner_all);
        path = drawn.string();
    }
    ~scratch_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    std::string file(const std::string& name) const {
        return (std::filesystem::path(path) / name).string();
    }
};

// Replaces the file's contents with exactly these bytes.
inline void put_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}
