// File names are UTF-8 bytes on POSIX.
#include "nvs/binary_file.hpp"

std::FILE* openBinaryFile(const std::string& utf8Path, const char* mode) {
    std::FILE* file = std::fopen(utf8Path.c_str(), mode);
    // Callers move whole blocks: a stream buffer would only add copies and system calls.
    if (file != nullptr)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}
