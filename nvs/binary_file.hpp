// Files named in UTF-8, read and written through the C library: a short run then pays no
// stream and locale set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

// std::fopen with a UTF-8 name, unbuffered; `mode` as fopen's ("rb", "wb"). nullptr when it
// can't be opened.
// Defined in binary_file_posix.cpp and binary_file_win32.cpp.
std::FILE* openBinaryFile(const std::string& utf8Path, const char* mode);

// The whole file in `bytes`; false when it can't be opened or read.
bool readBinaryFile(const std::string& utf8Path, std::string& bytes);

// Creates or truncates the file and writes `pieces` one after the other, with as few system
// calls as the platform allows (the pieces are not copied together first). False when the file
// can't be opened or a write or the close fails.
// Defined in binary_file_posix.cpp and binary_file_win32.cpp.
bool writeBinaryFile(const std::string& utf8Path,
                     std::span<const std::span<const std::uint8_t>> pieces);
