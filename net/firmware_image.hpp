// Structure check of an ESP firmware image before it may be written to a board at 0x0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Layout of an ESP image as the boot ROM and the second-stage boot loader read it.
inline constexpr std::uint8_t kEspImageMagic = 0xE9;
inline constexpr std::size_t kEspImageHeaderSize = 24;  // 8-byte common header + 16-byte extended header
inline constexpr std::size_t kEspSegmentHeaderSize = 8;  // load address, data length (little endian)
inline constexpr std::size_t kEspMaxSegments = 16;       // the boot loader refuses more
inline constexpr std::size_t kEspHashAppendedOffset = 23;  // 1: a SHA-256 digest follows the checksum
inline constexpr std::uint8_t kEspChecksumSeed = 0xEF;

// True when `bytes` begins with a well-formed image: magic byte, 1 to 16 segments that all lie
// inside the data, the checksum byte (XOR of all segment data seeded with 0xEF, placed so the
// image ends on a 16-byte boundary) and, when the header says so, the SHA-256 digest of
// everything before it. Bytes after the image are allowed: a merged flash image carries the
// partition table and the application there. On false, `reason` says what is wrong (operator
// text). Pure; any thread.
bool isValidFirmwareImage(std::string_view bytes, std::string& reason);
