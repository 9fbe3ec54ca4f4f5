// Builds small ESP images for the tests, laid out as the image tools write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/sha256.hpp"

struct TestSegment {
    std::uint32_t loadAddress;
    std::string data;
};

inline void appendLe32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::string makeFirmwareImage(const std::vector<TestSegment>& segments, bool appendDigest = true) {
    std::string image(24, '\0');
    image[0] = static_cast<char>(0xE9);
    image[1] = static_cast<char>(segments.size());
    image[2] = 0x02;                       // DIO
    image[3] = 0x20;                       // 4 MB, 40 MHz
    image[4] = 0x00;                       // entry 0x40380000, little endian
    image[5] = 0x00;
    image[6] = 0x38;
    image[7] = 0x40;
    image[8] = static_cast<char>(0xEE);    // no WP pin
    image[12] = 0x05;                      // chip id: ESP32-C3
    image[23] = appendDigest ? 1 : 0;
    std::uint8_t checksum = 0xEF;
    for (const TestSegment& segment : segments) {
        appendLe32(image, segment.loadAddress);
        appendLe32(image, static_cast<std::uint32_t>(segment.data.size()));
        image += segment.data;
        for (char c : segment.data)
            checksum ^= static_cast<std::uint8_t>(c);
    }
    while (image.size() % 16 != 15)
        image.push_back('\0');
    image.push_back(static_cast<char>(checksum));
    if (appendDigest) {
        const Sha256Digest digest = sha256(image);
        image.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    return image;
}

inline std::string patternBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 5)) & 0xFF);
    return bytes;
}

// A two-segment image of a few kilobytes: larger than one read buffer, with every byte value.
inline std::string sampleFirmware() {
    return makeFirmwareImage({{0x3FC8A000, patternBytes(3001, 1)}, {0x40380000, patternBytes(9000, 2)}});
}
