// NvsPartitionGenerator: turns typed key/value entries, grouped in namespaces, into an NVS
// partition image (unencrypted, format version 1 or 2) and writes it to a file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "nvs/nvs_format.hpp"

// A key, value or encoding that can't be written.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A normal page is needed and the partition size has no room left for one.
class InsufficientSizeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An entry that does not fit even on a fresh page (a string that would need all its slots).
class PageFullError : public std::runtime_error {
public:
    PageFullError() : std::runtime_error("Page is full") {}
};

// Largest partition accepted: no flash of the ESP32 family is bigger, and the whole image is
// held in memory.
inline constexpr std::uint64_t kMaxPartitionSize = 32ull * 1024 * 1024;

// Reads a partition size ("0x5000", "0X5000" or decimal "20480") and returns the budget of
// normal pages in bytes: the size less the reserved page. Throws std::runtime_error
// "Invalid size: <reason>" for unreadable text, a size that is not a multiple of 4096, below
// 0x3000 or above 32 MiB.
std::uint64_t parsePartitionSize(const std::string& text);

class NvsPartitionGenerator;

// One page of the image while it is filled.
class NvsPage {
public:
    // A normal page gets its header (state active) at once; a reserved page stays all 0xFF.
    NvsPage(std::uint32_t sequenceNumber, std::uint8_t version, bool reserved);

    std::uint32_t state() const;
    void setState(std::uint32_t state);

    // Writes a U8..I64 entry of `type` holding the low-order bytes of `value` (no range check).
    // Returns false, writing nothing, when no slot is free. Throws InputError for a key over 15
    // bytes.
    [[nodiscard]] bool writePrimitive(std::string_view key, std::int64_t value,
                                      nvs::ItemType type, std::uint8_t namespaceIndex);

    // Writes a string (`type` Sz, `data` with its terminator) or a byte string (`type` Blob).
    // In version 2 a byte string is split into chunks that may continue on pages opened through
    // `generator`. Returns false, writing nothing, when the page can't take the value's first
    // piece. Throws InputError (limit, key, too many chunks) before anything is written;
    // InsufficientSizeError while a blob is being split leaves the chunks written so far.
    [[nodiscard]] bool writeVariableLength(std::string_view key,
                                           std::span<const std::uint8_t> data, nvs::ItemType type,
                                           std::uint8_t namespaceIndex,
                                           NvsPartitionGenerator& generator);

    // Copies `byteCount` bytes (at most slotCount * 32) to the next free slot and marks
    // `slotCount` slots written.
    void writeSlots(const std::uint8_t* bytes, std::size_t byteCount, std::size_t slotCount);

    std::uint32_t entryCount = 0;           // slots written, 0..126; the next entry starts here
    std::array<std::uint8_t, nvs::kBitmapSize> bitmap;  // entry state bitmap, all 0xFF at first
    std::uint8_t version;                   // nvs::kVersion1 or nvs::kVersion2
    std::array<std::uint8_t, nvs::kPageSize> buffer;    // the page's bytes, all 0xFF at first

private:
    void writeBlobChunks(std::array<std::uint8_t, nvs::kEntrySize> entryTemplate,
                         std::span<const std::uint8_t> data, NvsPartitionGenerator& generator);
};

class NvsPartitionGenerator {
public:
    // Opens the first page. Throws InsufficientSizeError when `budget` is 0.
    NvsPartitionGenerator(std::string outputPath, std::uint64_t budget,
                          std::uint8_t version = nvs::kVersion2);
    // Completes the image and writes it to outputPath unless finish() already did; never throws.
    ~NvsPartitionGenerator();
    NvsPartitionGenerator(const NvsPartitionGenerator&) = delete;
    NvsPartitionGenerator& operator=(const NvsPartitionGenerator&) = delete;

    // Selects a namespace, writing its entry the first time; returns its index (1..254).
    // Throws InputError for a name over 15 bytes, one holding a zero byte or a 255th namespace,
    // InsufficientSizeError or PageFullError.
    std::uint8_t writeNamespace(std::string_view name);

    // Writes one entry. `encoding` (any case): u8, i8, u16, i16, u32, i32, u64, i64, string,
    // binary, hex2bin, base64. `namespaceIndex` 0 means the current namespace. Throws
    // InputError (also for a key holding a zero byte), PageFullError, InsufficientSizeError,
    // and std::invalid_argument or std::out_of_range for an unreadable number or hex pair.
    void writeEntry(std::string_view key, std::string_view value, std::string_view encoding,
                    std::uint8_t namespaceIndex = 0);

    // Writes the pages opened so far (raw bytes, truncating). False when the file can't be
    // opened or written; the pages in memory stay as they are.
    bool save() const;

    // Fills the budget with empty pages, appends the reserved page and saves: the finished
    // image. Returns save()'s result. Once called, destruction writes nothing more; further
    // writes are a programming error.
    bool finish();

    // Pages of the image so far: the stored pages, then, once the image is completed, the empty
    // pages and the reserved page.
    std::size_t pageCount() const;

    // Opens the next page, marking the current one full. A normal page takes 4096 bytes of the
    // budget and throws InsufficientSizeError when none is left; a reserved page is free.
    NvsPage& openPage(bool reserved);

    NvsPage& currentPage() { return *pages.back(); }
    const std::vector<std::unique_ptr<NvsPage>>& allPages() const { return pages; }
    std::uint8_t getVersion() const { return version; }
    std::uint64_t getRemainingBudget() const { return remainingBudget; }

private:
    void completeImage();

    std::string outputPath;
    std::uint64_t remainingBudget;          // bytes of normal pages that may still be opened
    std::uint8_t version;                   // the same for every page
    std::uint32_t pageCounter = 0xFFFFFFFF; // sequence number of the last page; the first gets 0
    std::vector<std::unique_ptr<NvsPage>> pages;  // every page that can still receive entries
    // The pages that complete the image hold nothing but a header (or nothing at all), so they
    // are counted rather than stored: a large partition then costs no memory for them.
    std::uint32_t emptyPageCount = 0;       // full pages with a header after `pages`
    std::uint32_t firstEmptySequence = 0;   // sequence number of the first of them
    bool reservedPageAdded = false;         // the blank page at the end
    std::map<std::string, std::uint8_t, std::less<>> namespaces;  // looked up by view
    std::uint8_t namespaceCounter = 0;      // last index handed out
    std::uint8_t currentNamespace = 0;      // selected by the last writeNamespace
    std::vector<std::uint8_t> scratch;      // bytes of the value being written
    bool finished = false;
};

// The byte-string conversions of writeEntry, exposed for tests.
// Removes white space, then reads pairs of hex digits. InputError for an odd length,
// std::invalid_argument for an unreadable pair.
std::vector<std::uint8_t> hexToBytes(std::string_view text);
// Standard alphabet, "=" padding, white space ignored. InputError "Invalid base64 value" for
// anything else.
std::vector<std::uint8_t> base64ToBytes(std::string_view text);
