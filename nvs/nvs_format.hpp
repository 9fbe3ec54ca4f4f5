// Layout of an NVS partition image as the board's NVS library reads it: pages, page headers,
// the entry state bitmap, entries, type codes and the CRC-32 that guards them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvs {

inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kPageHeaderSize = 32;
inline constexpr std::size_t kBitmapOffset = 32;       // entry state bitmap, 32 bytes
inline constexpr std::size_t kBitmapSize = 32;
inline constexpr std::size_t kFirstEntryOffset = 64;   // slot k starts at 64 + 32 * k
inline constexpr std::size_t kEntrySize = 32;
inline constexpr std::uint32_t kEntriesPerPage = 126;
inline constexpr std::size_t kMaxKeyLength = 15;       // the key field is 16 bytes, NUL included

// Page header fields (offsets within the page).
inline constexpr std::size_t kHeaderStateOffset = 0;
inline constexpr std::size_t kHeaderSequenceOffset = 4;
inline constexpr std::size_t kHeaderVersionOffset = 8;
inline constexpr std::size_t kHeaderCrcOffset = 28;     // crc of bytes 4..27; the state is not covered

inline constexpr std::uint32_t kPageStateActive = 0xFFFFFFFE;
inline constexpr std::uint32_t kPageStateFull = 0xFFFFFFFC;
inline constexpr std::uint32_t kPageStateBlank = 0xFFFFFFFF;

inline constexpr std::uint8_t kVersion1 = 0xFF;  // single-piece blobs
inline constexpr std::uint8_t kVersion2 = 0xFE;  // blobs split into chunks over pages

// Entry fields (offsets within a slot).
inline constexpr std::size_t kEntryNamespaceOffset = 0;
inline constexpr std::size_t kEntryTypeOffset = 1;
inline constexpr std::size_t kEntrySpanOffset = 2;
inline constexpr std::size_t kEntryChunkIndexOffset = 3;
inline constexpr std::size_t kEntryCrcOffset = 4;       // crc of bytes 0..3 and 8..31
inline constexpr std::size_t kEntryKeyOffset = 8;
inline constexpr std::size_t kEntryKeySize = 16;
inline constexpr std::size_t kEntryDataOffset = 24;
inline constexpr std::size_t kEntryDataCrcOffset = 28;  // variable-length entries
inline constexpr std::uint8_t kNoChunkIndex = 0xFF;

enum class ItemType : std::uint8_t {
    U8 = 0x01,
    I8 = 0x11,
    U16 = 0x02,
    I16 = 0x12,
    U32 = 0x04,
    I32 = 0x14,
    U64 = 0x08,
    I64 = 0x18,
    Sz = 0x21,
    Blob = 0x41,      // version 1 only
    BlobData = 0x42,  // one chunk of a version 2 blob
    BlobIndex = 0x48, // index of a version 2 blob
};

// Bytes of a U8..I64 value: the low nibble of its type code.
inline constexpr std::size_t primitiveWidth(ItemType type) {
    return static_cast<std::uint8_t>(type) & 0x0F;
}

namespace detail {

// Tables of the reflected IEEE polynomial for reading 8 bytes per step ("slicing by 8"):
// table[k][b] is the register change of byte b followed by k zero bytes.
struct Crc32Tables {
    std::uint32_t table[8][256];
};

constexpr Crc32Tables makeCrc32Tables() {
    Crc32Tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t r = b;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) != 0 ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t.table[0][b] = r;
    }
    for (int k = 1; k < 8; ++k) {
        for (std::uint32_t b = 0; b < 256; ++b)
            t.table[k][b] = (t.table[k - 1][b] >> 8) ^ t.table[0][t.table[k - 1][b] & 0xFF];
    }
    return t;
}

inline constexpr Crc32Tables kCrc32 = makeCrc32Tables();

}  // namespace detail

// Continues a CRC-32 register (no inversion) over `size` bytes. A checksum of many short pieces
// costs only their bytes: the images hold thousands of 28-byte entries.
inline std::uint32_t crc32Update(std::uint32_t reg, const std::uint8_t* at, std::size_t size) {
    const auto& t = detail::kCrc32.table;
    for (; size >= 8; at += 8, size -= 8) {
        const std::uint32_t low = reg ^ (static_cast<std::uint32_t>(at[0]) |
                                         static_cast<std::uint32_t>(at[1]) << 8 |
                                         static_cast<std::uint32_t>(at[2]) << 16 |
                                         static_cast<std::uint32_t>(at[3]) << 24);
        reg = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][at[4]] ^ t[2][at[5]] ^ t[1][at[6]] ^ t[0][at[7]];
    }
    for (; size > 0; ++at, --size)
        reg = t[0][(reg ^ *at) & 0xFF] ^ (reg >> 8);
    return reg;
}

// CRC-32 of the IEEE polynomial with the register preset to 0 and a final inversion: zlib's
// crc32() seeded with 0xFFFFFFFF. The checksum of no bytes is 0xFFFFFFFF.
inline std::uint32_t crc32(const void* data, std::size_t size) {
    return crc32Update(0, static_cast<const std::uint8_t*>(data), size) ^ 0xFFFFFFFFu;
}

inline void storeU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void storeU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t loadU32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Checksum of a header slot: bytes 0..3 then 8..31, skipping the checksum field itself.
inline std::uint32_t entryCrc(const std::uint8_t* entry) {
    return crc32Update(crc32Update(0, entry, 4), entry + 8, kEntrySize - 8) ^ 0xFFFFFFFFu;
}

// Writes a page header: state, sequence number, version, 0xFF reserved bytes and the CRC of
// bytes 4..27.
inline void writePageHeader(std::uint8_t* page, std::uint32_t sequenceNumber, std::uint8_t version,
                            std::uint32_t state) {
    for (std::size_t i = 0; i < kPageHeaderSize; ++i)
        page[i] = 0xFF;
    storeU32(page + kHeaderStateOffset, state);
    storeU32(page + kHeaderSequenceOffset, sequenceNumber);
    page[kHeaderVersionOffset] = version;
    storeU32(page + kHeaderCrcOffset,
             crc32(page + kHeaderSequenceOffset, kHeaderCrcOffset - kHeaderSequenceOffset));
}

// Number of data slots a variable-length value of `size` bytes occupies.
inline constexpr std::size_t dataSlots(std::size_t size) {
    return (size + kEntrySize - 1) / kEntrySize;
}

}  // namespace nvs
