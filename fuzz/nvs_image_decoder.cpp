// An independent reading of NVS partition images (see the header).
#include "fuzz/nvs_image_decoder.hpp"

#include <zlib.h>

#include <map>
#include <set>

namespace {

constexpr std::size_t kPage = 4096;
// 126 slots of 32 bytes fill a page after its 64 bytes of header and bitmap: 64 + 126 * 32 = 4096.
constexpr std::size_t kSlots = 126;
constexpr std::size_t kSlot = 32;

// zlib CRC-32 started from 0xFFFFFFFF; an empty range gives that start value without calling zlib.
std::uint32_t crc(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? 0xFFFFFFFFu
                     : static_cast<std::uint32_t>(::crc32(0xFFFFFFFFUL, data, static_cast<uInt>(size)));
}

std::uint32_t le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

bool allFF(const std::uint8_t* at, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (at[i] != 0xFF)
            return false;
    }
    return true;
}

// Two bits per slot from the low end of each byte: 3 empty, 2 written.
unsigned slotState(const std::uint8_t* bitmap, std::size_t slot) {
    // Slot 5, for example, is read from byte 1 at bits 2 and 3.
    return (bitmap[slot / 4] >> (2 * (slot % 4))) & 3u;
}

// A blob whose chunks have been read but whose index entry has not come yet.
struct PendingBlob {
    std::uint8_t ns = 0;
    std::string key;
    std::vector<std::uint8_t> data;
    // The number of chunks so far, which is also the number the next chunk must carry.
    std::size_t chunks = 0;
    std::size_t lastPage = 0;
};

// Pages must go through page() in ascending order and finish() last, because namespace and blob
// state carry over from one page to the next.
class Decoder {
public:
    // Keeps pointers into `image` and `entries`, so both must outlive the decoder.
    Decoder(const std::string& image, std::uint8_t version, std::vector<DecodedNvsEntry>& entries)
        : bytes(reinterpret_cast<const std::uint8_t*>(image.data())), version(version), out(entries) {}

    std::string page(std::size_t index) {
        const std::uint8_t* p = bytes + index * kPage;
        // The header holds a state word at 0, a sequence number at 4 equal to the page index, the
        // version byte at 8, 19 reserved 0xFF bytes, and at 28 a CRC over bytes 4..27.
        if (le32(p) != 0xFFFFFFFC)
            return "page not marked full";
        if (le32(p + 4) != index)
            return "wrong sequence number";
        if (p[8] != version)
            return "wrong version byte";
        if (!allFF(p + 9, 19))
            return "reserved header bytes not 0xFF";
        if (le32(p + 28) != crc(p + 4, 24))
            return "header CRC";
        const std::uint8_t* bitmap = p + 32;
        // 126 slots use 252 bits, so the high nibble of the bitmap's last byte belongs to no slot
        // and must stay set.
        if ((bitmap[31] & 0xF0) != 0xF0)
            return "bits past the last slot cleared";
        std::size_t slot = 0;
        // Written slots must form a prefix, and entry() moves `slot` past every slot of an entry,
        // so the data slots of a long entry are never read as entries.
        while (slot < kSlots && slotState(bitmap, slot) == 2) {
            const std::string fault = entry(index, bitmap, slot);
            if (!fault.empty())
                return "slot " + std::to_string(slot) + ": " + fault;
        }
        // From the first slot that is not written on, every slot must be marked empty and hold
        // only 0xFF.
        for (; slot < kSlots; ++slot) {
            if (slotState(bitmap, slot) != 3)
                return "slot " + std::to_string(slot) + " marked after an empty one";
            if (!allFF(p + 64 + slot * kSlot, kSlot))
                return "empty slot " + std::to_string(slot) + " holds data";
        }
        return {};
    }

    std::string finish() {
        // Catches a blob whose chunks ran to the end of the image without an index.
        if (pending)
            return "blob chunks without an index";
        return {};
    }

private:
    // Reads the entry at `slot` and moves `slot` past it.
    std::string entry(std::size_t pageIndex, const std::uint8_t* bitmap, std::size_t& slot) {
        const std::uint8_t* e = bytes + pageIndex * kPage + 64 + slot * kSlot;
        // An entry holds the namespace, type, span and chunk index in bytes 0..3, its CRC at 4..7,
        // the key at 8..23 and the payload at 24..31.
        const std::uint8_t ns = e[0], type = e[1], span = e[2], chunk = e[3];
        // The entry CRC covers the 32 bytes without the CRC field itself: 4 bytes before it and 24
        // after it.
        std::uint8_t covered[28];
        for (std::size_t i = 0; i < 4; ++i)
            covered[i] = e[i];
        for (std::size_t i = 8; i < 32; ++i)
            covered[i - 4] = e[i];
        if (le32(e + 4) != crc(covered, sizeof covered))
            return "entry CRC";
        if (span == 0 || slot + span > kSlots)
            return "span out of the page";
        for (std::size_t k = slot; k < slot + span; ++k) {
            if (slotState(bitmap, k) != 2)
                return "slot of an entry not marked written";
        }
        std::size_t keyLength = 0;
        while (keyLength < 16 && e[8 + keyLength] != 0)
            ++keyLength;
        // The 16-byte key field holds 1 to 15 characters, then zeros to its end.
        if (keyLength == 0 || keyLength > 15)
            return "key empty or without its zero byte";
        for (std::size_t i = keyLength; i < 16; ++i) {
            if (e[8 + i] != 0)
                return "key field not zero after the key";
        }
        DecodedNvsEntry decoded{ns, type, std::string(reinterpret_cast<const char*>(e + 8), keyLength), {}};

        const bool primitive = type == 0x01 || type == 0x11 || type == 0x02 || type == 0x12 ||
                               type == 0x04 || type == 0x14 || type == 0x08 || type == 0x18;
        if (primitive) {
            const std::size_t width = type & 0x0F;
            // Unused payload bytes must stay 0xFF: a u16 uses bytes 24..25, so bytes 26..31 must
            // be 0xFF.
            if (span != 1 || chunk != 0xFF || !allFF(e + 24 + width, 8 - width))
                return "primitive layout";
            decoded.data.assign(e + 24, e + 24 + width);
        } else if (type == 0x21 || type == 0x41 || type == 0x42) {
            if ((type == 0x41 && version != 0xFF) || (type == 0x42 && version != 0xFE))
                return "blob type of the other version";
            // Only type 0x42 carries a chunk number; strings and 0x41 blobs must have 0xFF there,
            // and 0x42 must not.
            if ((type == 0x42) == (chunk == 0xFF))
                return "chunk index";
            const std::size_t size = static_cast<std::size_t>(e[24]) | static_cast<std::size_t>(e[25]) << 8;
            if (e[26] != 0xFF || e[27] != 0xFF)
                return "size field padding";
            // Data starts in the next slot, so the span is one slot plus the data rounded up: 40
            // bytes need (40 + 31) / 32 + 1 = 3 slots, which leaves 64 - 40 = 24 padding bytes of
            // 0xFF.
            if (span != (size + kSlot - 1) / kSlot + 1)
                return "span does not fit the size";
            const std::uint8_t* data = e + kSlot;
            if (le32(e + 28) != crc(data, size))
                return "data CRC";
            if (!allFF(data + size, (span - 1) * kSlot - size))
                return "bytes after the data not 0xFF";
            if (type == 0x21 && (size == 0 || data[size - 1] != 0))
                return "string without its terminator";
            decoded.data.assign(data, data + size);
        } else if (type == 0x48) {
            // An index entry is valid only under version 0xFE; its total size sits at 24..27, its
            // chunk count at 28, then fixed bytes.
            if (version != 0xFE || span != 1 || chunk != 0xFF || e[29] != 0 || e[30] != 0xFF ||
                e[31] != 0xFF)
                return "blob index layout";
        } else {
            return "unknown type";
        }
        slot += span;

        if (ns == 0) {
            if (type != 0x01)
                return "namespace entry not u8";
            // Namespace names must be unique and get indices 1, 2, 3 in order; the u8 check above
            // makes sure data[0] exists.
            if (!namespaceNames.insert(decoded.key).second)
                return "namespace written twice";
            if (decoded.data[0] != namespaceIndices.size() + 1)
                return "namespace index out of order";
            namespaceIndices.insert(decoded.data[0]);
            out.push_back(decoded);
            return {};
        }
        // Any other entry must use a namespace defined earlier in the image.
        if (namespaceIndices.count(ns) == 0)
            return "entry of an unknown namespace";
        if (type == 0x42) {
            // Chunk 0 opens a blob; each later chunk must keep the namespace and key, carry the
            // next number and lie on the page after the previous chunk, so chunks 0, 1, 2 sit on
            // pages n, n + 1, n + 2.
            if (chunk == 0) {
                if (pending)
                    return "a blob's chunks left without an index";
                pending = true;
                blob = PendingBlob{ns, decoded.key, {}, 0, pageIndex};
            } else if (!pending || blob.ns != ns || blob.key != decoded.key || chunk != blob.chunks ||
                       pageIndex != blob.lastPage + 1) {
                return "chunk out of order";
            }
            blob.data.insert(blob.data.end(), decoded.data.begin(), decoded.data.end());
            ++blob.chunks;
            blob.lastPage = pageIndex;
            return {};
        }
        if (type == 0x48) {
            if (!pending || blob.ns != ns || blob.key != decoded.key)
                return "blob index without chunks";
            // The index must give the joined size and the chunk count, and must lie on the last
            // chunk's page or the one after it.
            if (le32(e + 24) != blob.data.size() || e[28] != blob.chunks)
                return "blob index does not match its chunks";
            if (pageIndex != blob.lastPage && pageIndex != blob.lastPage + 1)
                return "blob index far from its chunks";
            pending = false;
            // The blob is reported once, at its index, with its chunks' data joined; the chunks
            // themselves add no entries.
            decoded.data = blob.data;
            out.push_back(decoded);
            return {};
        }
        // No other entry may come between a blob's chunks and its index.
        if (pending)
            return "entry between a blob's chunks and its index";
        out.push_back(decoded);
        return {};
    }

    const std::uint8_t* bytes;
    std::uint8_t version;
    std::vector<DecodedNvsEntry>& out;
    std::set<std::string> namespaceNames;
    std::set<std::uint8_t> namespaceIndices;
    bool pending = false;
    PendingBlob blob;
};

}  // namespace

std::string decodeNvsImage(const std::string& image, std::size_t partitionSize, std::uint8_t version,
                           std::vector<DecodedNvsEntry>& entries) {
    // The image must be exactly partitionSize bytes, a whole number of pages and at least three of
    // them.
    if (image.size() != partitionSize || partitionSize % kPage != 0 || partitionSize < 3 * kPage)
        return "image size";
    Decoder decoder(image, version, entries);
    const std::size_t pages = partitionSize / kPage;
    // Every page but the last is decoded and must be marked full; the last page must be all 0xFF.
    for (std::size_t i = 0; i + 1 < pages; ++i) {
        const std::string fault = decoder.page(i);
        if (!fault.empty())
            return "page " + std::to_string(i) + ": " + fault;
    }
    if (!allFF(reinterpret_cast<const std::uint8_t*>(image.data()) + (pages - 1) * kPage, kPage))
        return "last page not blank";
    return decoder.finish();
}
