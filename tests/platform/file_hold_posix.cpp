// POSIX side of FileHold. Tests run as root, where permissions don't stop a write, so the file
// is moved aside and a folder of the same name takes its place until the hold ends.
#include "tests/platform/file_hold.hpp"

namespace {
std::filesystem::path asidePath(const std::filesystem::path& path) {
    std::filesystem::path aside = path;
    aside += ".held";
    return aside;
}
}  // namespace

FileHold::FileHold(std::filesystem::path heldPath) : path(std::move(heldPath)) {
    if (std::filesystem::exists(path))
        std::filesystem::rename(path, asidePath(path));
    std::filesystem::create_directory(path);
}

FileHold::~FileHold() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (std::filesystem::exists(asidePath(path), ignored))
        std::filesystem::rename(asidePath(path), path, ignored);
}
