// The narrow fopen takes the ANSI code page: UTF-8 names go through the wide function.
#include "nvs/binary_file.hpp"

#include <cstdio>

#include "platform/text_encoding.hpp"

std::FILE* openBinaryFile(const std::string& utf8Path, const char* mode) {
    std::FILE* file = ::_wfopen(utf8ToWide(utf8Path).c_str(), utf8ToWide(mode).c_str());
    // Callers move whole blocks: a stream buffer would only add copies and system calls.
    if (file != nullptr)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

bool writeBinaryFile(const std::string& utf8Path,
                     std::span<const std::span<const std::uint8_t>> pieces) {
    std::FILE* file = ::_wfopen(utf8ToWide(utf8Path).c_str(), L"wb");
    if (file == nullptr)
        return false;
    // Many small pieces: a large stream buffer turns them into few WriteFile calls.
    std::setvbuf(file, nullptr, _IOFBF, 64 * 1024);
    bool written = true;
    for (const std::span<const std::uint8_t> piece : pieces) {
        if (written && !piece.empty())
            written = std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
    }
    return std::fclose(file) == 0 && written;
}
