// ESP image check: header, segments, checksum, optional SHA-256 digest.
#include "net/firmware_image.hpp"

#include <cstring>

#include "net/sha256.hpp"

namespace {

// Little-endian 32-bit read of bytes[offset..offset+3]; callers must first check that those four
// bytes exist, as the segment loop does before it reads a length.
std::uint32_t readLe32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= std::uint32_t{static_cast<std::uint8_t>(bytes[offset + i])} << (8 * i);
    return value;
}

std::string hexByte(std::uint8_t value) {
    const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[value >> 4] + digits[value & 0x0F];
}

}  // namespace

// Checks run in layout order and stop at the first fault, so `reason` names only that one: magic,
// length, segment count, digest flag, each segment, checksum, then digest.
bool isValidFirmwareImage(std::string_view bytes, std::string& reason) {
    // The magic first: a short error page is better told as "not an image" than as "too short".
    if (!bytes.empty() && static_cast<std::uint8_t>(bytes[0]) != kEspImageMagic) {
        reason = "映像头魔数错误 (" + hexByte(static_cast<std::uint8_t>(bytes[0])) + ")";
        return false;
    }
    if (bytes.size() < kEspImageHeaderSize) {
        reason = "文件过短 (" + std::to_string(bytes.size()) + " 字节)";
        return false;
    }
    const std::size_t segmentCount = static_cast<std::uint8_t>(bytes[1]);
    if (segmentCount == 0 || segmentCount > kEspMaxSegments) {
        reason = "段数量异常: " + std::to_string(segmentCount);
        return false;
    }
    // Only 0 and 1 are accepted; byte 23 is known to exist because of the header length check
    // above.
    const auto hashFlag = static_cast<std::uint8_t>(bytes[kEspHashAppendedOffset]);
    if (hashFlag > 1) {
        reason = "摘要标志异常: " + std::to_string(hashFlag);
        return false;
    }

    // Offsets stay far below 2^32 + 2^32 * 16, so 64-bit sums cannot overflow.
    std::uint64_t offset = kEspImageHeaderSize;
    std::uint8_t checksum = kEspChecksumSeed;
    for (std::size_t segment = 0; segment < segmentCount; ++segment) {
        // A segment header is 8 bytes whose second little-endian word is the data length; the
        // header and then its data must each end inside `bytes`.
        if (offset + kEspSegmentHeaderSize > bytes.size()) {
            reason = "第" + std::to_string(segment + 1) + "段超出文件末尾";
            return false;
        }
        const std::uint64_t length = readLe32(bytes, static_cast<std::size_t>(offset) + 4);
        offset += kEspSegmentHeaderSize;
        // A length near 2^32 cannot wrap in 64 bits, so it simply fails this bound.
        if (offset + length > bytes.size()) {
            reason = "第" + std::to_string(segment + 1) + "段超出文件末尾";
            return false;
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
        for (std::uint64_t i = 0; i < length; ++i)
            checksum ^= data[i];
        offset += length;
    }

    // Zero padding up to the byte before a 16-byte boundary, then the checksum byte.
    const std::uint64_t checksumOffset = offset + (15 - offset % 16);
    // Example: a 24-byte header, one 8-byte segment header and 100 data bytes end at 132; 132 % 16
    // = 4, so the checksum is at 132 + 11 = 143 and the image is 144 bytes. When offset % 16 is 15
    // the checksum sits at offset itself.
    if (checksumOffset >= bytes.size()) {
        reason = "校验和超出文件末尾";
        return false;
    }
    const auto stored = static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(checksumOffset)]);
    if (stored != checksum) {
        reason = "校验和错误 (应为" + hexByte(checksum) + ", 实为" + hexByte(stored) + ")";
        return false;
    }

    if (hashFlag == 1) {
        // The digest covers byte 0 through the checksum byte, and its 32 bytes must follow right
        // after.
        const std::size_t hashedLength = static_cast<std::size_t>(checksumOffset) + 1;
        if (hashedLength + 32 > bytes.size()) {
            reason = "SHA-256摘要超出文件末尾";
            return false;
        }
        const Sha256Digest expected = sha256(bytes.substr(0, hashedLength));
        if (std::memcmp(expected.data(), bytes.data() + hashedLength, expected.size()) != 0) {
            reason = "SHA-256摘要错误";
            return false;
        }
    }
    // Cleared so text left from an earlier failure does not survive a success.
    reason.clear();
    return true;
}
