// Whole-file reads over openBinaryFile.
#include "nvs/binary_file.hpp"

#include <filesystem>
#include <system_error>

bool readBinaryFile(const std::string& utf8Path, std::string& bytes) {
    std::FILE* file = openBinaryFile(utf8Path, "rb");
    if (file == nullptr)
        return false;
    // A regular file tells its size, so one read takes it all (the extra byte finds the end).
    // Pipes and directories have none: the buffer then grows until the end or the error.
    std::error_code noSize;
    const std::uintmax_t size = std::filesystem::file_size(
        std::filesystem::path(std::u8string(utf8Path.begin(), utf8Path.end())), noSize);
    bytes.resize(noSize ? 64 * 1024 : static_cast<std::size_t>(size) + 1);
    std::size_t filled = 0;
    for (;;) {
        filled += std::fread(bytes.data() + filled, 1, bytes.size() - filled, file);
        if (filled < bytes.size())
            break;
        bytes.resize(bytes.size() * 2);
    }
    bytes.resize(filled);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}
