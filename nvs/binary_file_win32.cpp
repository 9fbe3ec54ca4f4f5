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
