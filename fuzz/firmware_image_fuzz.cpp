// Any bytes as a downloaded firmware: the check never crashes, always says why it refuses, and
// every image it accepts satisfies the layout rules, re-checked here independently.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "net/firmware_image.hpp"
#include "net/sha256.hpp"

namespace {

// Little-endian 32-bit word from four bytes, the form in which the segment lengths are stored.
std::uint32_t le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void checkAccepted(const std::uint8_t* data, std::size_t size) {
    // A 24-byte header opens every accepted image; byte 1 counts the segments and byte 23 may only
    // be 0 or 1.
    FUZZ_CHECK(size >= 24 && data[0] == 0xE9);
    const std::size_t segments = data[1];
    FUZZ_CHECK(segments >= 1 && segments <= 16);
    FUZZ_CHECK(data[23] <= 1);
    std::size_t at = 24;
    std::uint8_t checksum = 0xEF;
    for (std::size_t i = 0; i < segments; ++i) {
        FUZZ_CHECK(at + 8 <= size);
        const std::size_t length = le32(data + at + 4);
        at += 8;
        // Comparing length against size - at instead of at + length against size keeps a huge
        // length from wrapping; the at + 8 <= size check above keeps the subtraction from
        // underflowing.
        FUZZ_CHECK(length <= size - at);
        for (std::size_t k = 0; k < length; ++k)
            checksum ^= data[at + k];
        at += length;
    }
    // The checksum byte sits at the next offset that leaves 15 when divided by 16: one 4-byte
    // segment ends at offset 36, so its checksum is at 47.
    while (at % 16 != 15)
        ++at;
    FUZZ_CHECK(at < size && data[at] == checksum);
    // With byte 23 set, the 32 bytes after the checksum must be the SHA-256 of everything before
    // them; in the example above that is bytes 48..79, so the image needs at least 80 bytes.
    if (data[23] == 1) {
        const std::size_t hashed = at + 1;
        FUZZ_CHECK(hashed + 32 <= size);
        const Sha256Digest digest =
            sha256(std::string_view(reinterpret_cast<const char*>(data), hashed));
        for (std::size_t k = 0; k < digest.size(); ++k)
            FUZZ_CHECK(digest[k] == data[hashed + k]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // "unset" marks a reason the check never wrote: an acceptance must clear it and a refusal must
    // replace it.
    std::string reason = "unset";
    const bool valid =
        isValidFirmwareImage(std::string_view(reinterpret_cast<const char*>(data), size), reason);
    if (valid) {
        FUZZ_CHECK(reason.empty());
        checkAccepted(data, size);
    } else {
        FUZZ_CHECK(!reason.empty() && reason != "unset");
    }
    return 0;
}
