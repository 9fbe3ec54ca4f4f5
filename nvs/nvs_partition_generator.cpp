// Page filling, entry encoding and the finished image of NvsPartitionGenerator.
#include "nvs/nvs_partition_generator.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "nvs/binary_file.hpp"

namespace {

using Entry = std::array<std::uint8_t, nvs::kEntrySize>;

constexpr std::uint64_t kMinPartitionSize = 0x3000;
constexpr std::size_t kVersion1Limit = 1984;         // any variable-length value, version 1
constexpr std::size_t kStringLimit = 4000;           // strings in version 2, terminator included
constexpr std::uint8_t kMaxNamespaces = 254;         // 0 marks namespace entries, 255 is reserved
constexpr std::size_t kMaxBlobChunks = 255;          // chunk index and count are single bytes
constexpr std::size_t kFreshPageRoom = (nvs::kEntriesPerPage - 1) * nvs::kEntrySize;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum class ValueKind { Primitive, String, Binary, Hex2bin, Base64 };

struct Encoding {
    std::string_view name;
    ValueKind kind;
    nvs::ItemType type;  // of the entry's header slot
};

constexpr Encoding kEncodings[] = {
    {"u8", ValueKind::Primitive, nvs::ItemType::U8},
    {"i8", ValueKind::Primitive, nvs::ItemType::I8},
    {"u16", ValueKind::Primitive, nvs::ItemType::U16},
    {"i16", ValueKind::Primitive, nvs::ItemType::I16},
    {"u32", ValueKind::Primitive, nvs::ItemType::U32},
    {"i32", ValueKind::Primitive, nvs::ItemType::I32},
    {"u64", ValueKind::Primitive, nvs::ItemType::U64},
    {"i64", ValueKind::Primitive, nvs::ItemType::I64},
    {"string", ValueKind::String, nvs::ItemType::Sz},
    {"binary", ValueKind::Binary, nvs::ItemType::Blob},
    {"hex2bin", ValueKind::Hex2bin, nvs::ItemType::Blob},
    {"base64", ValueKind::Base64, nvs::ItemType::Blob},
};

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The encoding named `name` in any case; nullptr for none.
const Encoding* findEncoding(std::string_view name) {
    for (const Encoding& encoding : kEncodings) {
        if (std::equal(name.begin(), name.end(), encoding.name.begin(), encoding.name.end(),
                       [](char a, char b) { return asciiLower(a) == b; }))
            return &encoding;
    }
    return nullptr;
}

// The board reads a key up to its first zero byte: "app" and "app\0" would be one name written
// twice.
void checkKeyBytes(const std::string& key) {
    if (key.find('\0') != std::string::npos)
        throw InputError("Key `" + key.substr(0, key.find('\0')) + "` holds a zero byte");
}

// Bytes 8..23: the key, then 0x00 to the end of the field.
void setKey(Entry& entry, const std::string& key) {
    if (key.size() > nvs::kMaxKeyLength)
        throw InputError("Key length should be <= 15 characters");
    checkKeyBytes(key);
    std::fill_n(entry.begin() + nvs::kEntryKeyOffset, nvs::kEntryKeySize, std::uint8_t{0});
    std::memcpy(entry.data() + nvs::kEntryKeyOffset, key.data(), key.size());
}

void sealEntry(Entry& entry) {
    nvs::storeU32(entry.data() + nvs::kEntryCrcOffset, nvs::entryCrc(entry.data()));
}

// Reads a signed decimal number as std::stoll does (leading white space, an optional sign,
// digits up to the first other character), with messages that name the value.
std::int64_t parseInteger(const std::string& value, std::string_view encoding) {
    const char* at = value.data();
    const char* const end = at + value.size();
    while (at < end && isBlank(*at))
        ++at;
    bool negative = false;
    if (at < end && (*at == '+' || *at == '-'))
        negative = *at++ == '-';
    std::uint64_t magnitude = 0;
    const auto [stop, error] = std::from_chars(at, end, magnitude);
    if (stop == at || (at < end && !(*at >= '0' && *at <= '9')))
        throw std::invalid_argument("Invalid number `" + value + "` for encoding " +
                                    std::string(encoding));
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (error == std::errc::result_out_of_range || magnitude > limit)
        throw std::out_of_range("Value `" + value + "` is out of range for encoding " +
                                std::string(encoding));
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Chunks a version 2 blob of `size` bytes needs when it starts at slot `entryCount`: the first
// takes what the page has left, every further one a fresh page.
std::size_t blobChunkCount(std::uint32_t entryCount, std::size_t size) {
    const std::size_t firstRoom = (nvs::kEntriesPerPage - 1 - entryCount) * nvs::kEntrySize;
    if (size <= firstRoom)
        return 1;
    return 1 + (size - firstRoom + kFreshPageRoom - 1) / kFreshPageRoom;
}

}  // namespace

std::uint64_t parsePartitionSize(const std::string& text) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    try {
        const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::uint64_t value = std::stoull(text, nullptr, hex ? 16 : 10);
        // stoull negates a number written with a minus sign; keep its magnitude and the sign.
        const auto first = std::find_if_not(text.begin(), text.end(), isBlank);
        negative = first != text.end() && *first == '-';
        magnitude = negative ? 0 - value : value;
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("Invalid size: `" + text + "` is not a number");
    } catch (const std::out_of_range&) {
        throw std::runtime_error("Invalid size: `" + text + "` is out of range");
    }
    if (magnitude % nvs::kPageSize != 0)
        throw std::runtime_error("Invalid size: Size of partition must be multiple of 4096");
    if (negative || magnitude < kMinPartitionSize)
        throw std::runtime_error(
            "Invalid size: Minimum NVS partition size needed is 0x3000 bytes.");
    if (magnitude > kMaxPartitionSize)
        throw std::runtime_error(
            "Invalid size: Maximum NVS partition size is 0x2000000 bytes (32 MiB).");
    return magnitude - nvs::kPageSize;
}

std::vector<std::uint8_t> hexToBytes(const std::string& text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (!isBlank(c))
            digits.push_back(c);
    }
    if (digits.size() % 2 != 0)
        throw InputError("Invalid data length for hex2bin. Should be multiple of 2.");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // Each pair is read as a base-16 number: a sign may lead, reading stops at the first
        // character that is not a digit, and the byte is the number's low 8 bits.
        const char first = digits[i];
        const char second = digits[i + 1];
        const int high = hexDigitValue(first);
        const int low = hexDigitValue(second);
        int value = 0;
        if (high >= 0) {
            value = low >= 0 ? high * 16 + low : high;
        } else if ((first == '+' || first == '-') && low >= 0) {
            value = first == '-' ? -low : low;
        } else {
            throw std::invalid_argument("Invalid hex2bin value: `" + digits.substr(i, 2) +
                                        "` is not a hexadecimal number");
        }
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    return bytes;
}

std::vector<std::uint8_t> base64ToBytes(const std::string& text) {
    std::string symbols;
    symbols.reserve(text.size());
    for (char c : text) {
        if (!isBlank(c))
            symbols.push_back(c);
    }
    const auto invalid = [] { return InputError("Invalid base64 value"); };
    if (symbols.size() % 4 != 0)
        throw invalid();
    const auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(symbols.size() / 4 * 3);
    for (std::size_t i = 0; i < symbols.size(); i += 4) {
        const bool lastGroup = i + 4 == symbols.size();
        // Padding only at the end of the last group: "xx==" or "xxx=".
        std::size_t padding = 0;
        if (lastGroup && symbols[i + 3] == '=')
            padding = symbols[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int value = 0;
            if (k < 4 - padding) {
                value = sextet(symbols[i + k]);
                if (value < 0)
                    throw invalid();
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2)
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1)
            bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

NvsPage::NvsPage(std::uint32_t sequenceNumber, std::uint8_t pageVersion, bool reserved)
    : version(pageVersion) {
    bitmap.fill(0xFF);
    buffer.fill(0xFF);
    if (!reserved)
        nvs::writePageHeader(buffer.data(), sequenceNumber, version, nvs::kPageStateActive);
}

std::uint32_t NvsPage::state() const {
    return nvs::loadU32(buffer.data() + nvs::kHeaderStateOffset);
}

void NvsPage::setState(std::uint32_t state) {
    nvs::storeU32(buffer.data() + nvs::kHeaderStateOffset, state);
}

void NvsPage::writeSlots(const std::uint8_t* bytes, std::size_t byteCount, std::size_t slotCount) {
    assert(entryCount + slotCount <= nvs::kEntriesPerPage && "entry runs past the page");
    assert(byteCount <= slotCount * nvs::kEntrySize && "more bytes than slots");
    if (byteCount > 0)
        std::memcpy(buffer.data() + nvs::kFirstEntryOffset + entryCount * nvs::kEntrySize, bytes,
                    byteCount);
    for (std::size_t i = 0; i < slotCount; ++i) {
        const std::uint32_t bit = 2 * entryCount;
        bitmap[bit / 8] = static_cast<std::uint8_t>(bitmap[bit / 8] & ~(1u << (bit % 8)));
        ++entryCount;
    }
    std::memcpy(buffer.data() + nvs::kBitmapOffset, bitmap.data(), bitmap.size());
}

bool NvsPage::writePrimitive(const std::string& key, std::int64_t value, nvs::ItemType type,
                             std::uint8_t namespaceIndex) {
    if (entryCount >= nvs::kEntriesPerPage)
        return false;
    Entry entry;
    entry.fill(0xFF);
    entry[nvs::kEntryNamespaceOffset] = namespaceIndex;
    entry[nvs::kEntrySpanOffset] = 1;
    entry[nvs::kEntryChunkIndexOffset] = nvs::kNoChunkIndex;
    setKey(entry, key);
    entry[nvs::kEntryTypeOffset] = static_cast<std::uint8_t>(type);
    // Two's complement, low-order bytes first: out-of-range values wrap.
    const auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < nvs::primitiveWidth(type); ++i)
        entry[nvs::kEntryDataOffset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    sealEntry(entry);
    writeSlots(entry.data(), entry.size(), 1);
    return true;
}

bool NvsPage::writeVariableLength(const std::string& key, std::span<const std::uint8_t> data,
                                  nvs::ItemType type, std::uint8_t namespaceIndex,
                                  NvsPartitionGenerator& generator) {
    const std::size_t size = data.size();
    const bool byteString = type == nvs::ItemType::Blob;
    const bool split = version == nvs::kVersion2 && byteString;
    const std::size_t limit = version == nvs::kVersion1 ? kVersion1Limit : kStringLimit;
    if (!split && size > limit) {
        throw InputError("Size (" + std::to_string(size) + ") exceeds max allowed length `" +
                         std::to_string(limit) + "` bytes for key `" + key + "`.");
    }
    const std::size_t span = nvs::dataSlots(size) + 1;
    if (entryCount >= nvs::kEntriesPerPage)
        return false;
    // A value written in one piece never takes the page's last slot.
    if (!split && entryCount + span >= nvs::kEntriesPerPage)
        return false;

    Entry entry;
    entry.fill(0xFF);
    entry[nvs::kEntryNamespaceOffset] = namespaceIndex;
    entry[nvs::kEntryChunkIndexOffset] = nvs::kNoChunkIndex;
    setKey(entry, key);
    entry[nvs::kEntryTypeOffset] = static_cast<std::uint8_t>(type);

    if (split) {
        const std::size_t chunks = blobChunkCount(entryCount, size);
        if (chunks > kMaxBlobChunks) {
            throw InputError("Size (" + std::to_string(size) + ") of key `" + key +
                             "` needs " + std::to_string(chunks) +
                             " blob chunks; at most 255 are allowed.");
        }
        writeBlobChunks(entry, data, generator);
        return true;
    }
    entry[nvs::kEntrySpanOffset] = static_cast<std::uint8_t>(span);
    nvs::storeU16(entry.data() + nvs::kEntryDataOffset, static_cast<std::uint16_t>(size));
    nvs::storeU32(entry.data() + nvs::kEntryDataCrcOffset, nvs::crc32(data.data(), size));
    sealEntry(entry);
    writeSlots(entry.data(), entry.size(), 1);
    writeSlots(data.data(), size, nvs::dataSlots(size));
    return true;
}

void NvsPage::writeBlobChunks(Entry entryTemplate, std::span<const std::uint8_t> data,
                              NvsPartitionGenerator& generator) {
    NvsPage* page = this;
    std::size_t offset = 0;
    std::size_t remaining = data.size();
    std::uint8_t chunkCount = 0;
    do {
        // The page's free slots less one for the chunk's header slot, in bytes.
        const std::size_t room =
            (nvs::kEntriesPerPage - 1 - page->entryCount) * nvs::kEntrySize;
        const std::size_t chunk = std::min(room, remaining);
        remaining -= chunk;

        Entry entry = entryTemplate;
        entry[nvs::kEntryTypeOffset] = static_cast<std::uint8_t>(nvs::ItemType::BlobData);
        entry[nvs::kEntrySpanOffset] = static_cast<std::uint8_t>(nvs::dataSlots(chunk) + 1);
        entry[nvs::kEntryChunkIndexOffset] = chunkCount;
        nvs::storeU16(entry.data() + nvs::kEntryDataOffset, static_cast<std::uint16_t>(chunk));
        nvs::storeU32(entry.data() + nvs::kEntryDataCrcOffset,
                      nvs::crc32(data.data() + offset, chunk));
        sealEntry(entry);
        page->writeSlots(entry.data(), entry.size(), 1);
        page->writeSlots(data.data() + offset, chunk, nvs::dataSlots(chunk));
        ++chunkCount;

        // The index needs a slot of its own; a page left without one is closed here.
        if (remaining > 0 || room - chunk < nvs::kEntrySize)
            page = &generator.openPage(false);
        offset += chunk;
    } while (remaining > 0);

    Entry index = entryTemplate;
    std::fill_n(index.begin() + nvs::kEntryDataOffset, 8, std::uint8_t{0xFF});
    index[nvs::kEntryTypeOffset] = static_cast<std::uint8_t>(nvs::ItemType::BlobIndex);
    index[nvs::kEntrySpanOffset] = 1;
    index[nvs::kEntryChunkIndexOffset] = nvs::kNoChunkIndex;
    nvs::storeU32(index.data() + nvs::kEntryDataOffset, static_cast<std::uint32_t>(data.size()));
    index[nvs::kEntryDataOffset + 4] = chunkCount;
    index[nvs::kEntryDataOffset + 5] = 0;  // chunk start
    sealEntry(index);
    page->writeSlots(index.data(), index.size(), 1);
}

NvsPartitionGenerator::NvsPartitionGenerator(std::string path, std::uint64_t budget,
                                             std::uint8_t imageVersion)
    : outputPath(std::move(path)), remainingBudget(budget), version(imageVersion) {
    openPage(false);
}

NvsPartitionGenerator::~NvsPartitionGenerator() {
    if (finished)
        return;
    // Destruction always completes and writes the image, also while an exception unwinds the
    // caller; its outcome can't be reported from here.
    try {
        completeImage();
        save();
    } catch (...) {
    }
}

NvsPage& NvsPartitionGenerator::openPage(bool reserved) {
    if (!pages.empty() && currentPage().state() == nvs::kPageStateActive)
        currentPage().setState(nvs::kPageStateFull);
    if (!reserved) {
        // Less than a page left counts as none, so the budget never wraps below zero.
        if (remainingBudget < nvs::kPageSize)
            throw InsufficientSizeError(
                "Size parameter is less than the size of data. Please increase size.");
        remainingBudget -= nvs::kPageSize;
    }
    ++pageCounter;
    pages.push_back(std::make_unique<NvsPage>(pageCounter, version, reserved));
    return *pages.back();
}

std::uint8_t NvsPartitionGenerator::writeNamespace(const std::string& name) {
    assert(!finished && "write after finish()");
    const auto known = namespaces.find(name);
    if (known != namespaces.end()) {
        currentNamespace = known->second;
        return currentNamespace;
    }
    checkKeyBytes(name);
    if (namespaceCounter >= kMaxNamespaces) {
        throw InputError("Namespace `" + name +
                         "` can't be added: an image holds at most 254 namespaces.");
    }
    ++namespaceCounter;
    currentNamespace = namespaceCounter;
    // A fresh page always has room for a single slot.
    if (!currentPage().writePrimitive(name, namespaceCounter, nvs::ItemType::U8, 0))
        static_cast<void>(openPage(false).writePrimitive(name, namespaceCounter,
                                                         nvs::ItemType::U8, 0));
    namespaces.emplace(name, namespaceCounter);
    return namespaceCounter;
}

void NvsPartitionGenerator::writeEntry(const std::string& key, const std::string& value,
                                       const std::string& encoding, std::uint8_t namespaceIndex) {
    assert(!finished && "write after finish()");
    const Encoding* known = findEncoding(encoding);
    if (known == nullptr)
        throw InputError("Unsupported encoding: " + encoding);
    const std::uint8_t index = namespaceIndex != 0 ? namespaceIndex : currentNamespace;
    // Each write is tried on the current page, then once on a fresh one.
    if (known->kind == ValueKind::Primitive) {
        const std::int64_t number = parseInteger(value, known->name);
        if (!currentPage().writePrimitive(key, number, known->type, index) &&
            !openPage(false).writePrimitive(key, number, known->type, index))
            throw PageFullError();
        return;
    }
    std::vector<std::uint8_t> converted;
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(value.data()),
                                       value.size());
    if (known->kind == ValueKind::String) {
        converted.reserve(value.size() + 1);
        converted.assign(value.begin(), value.end());
        converted.push_back(0);
        data = converted;
    } else if (known->kind == ValueKind::Hex2bin) {
        converted = hexToBytes(value);
        data = converted;
    } else if (known->kind == ValueKind::Base64) {
        converted = base64ToBytes(value);
        data = converted;
    }
    if (!currentPage().writeVariableLength(key, data, known->type, index, *this) &&
        !openPage(false).writeVariableLength(key, data, known->type, index, *this))
        throw PageFullError();
}

std::size_t NvsPartitionGenerator::pageCount() const {
    return pages.size() + emptyPageCount + (reservedPageAdded ? 1 : 0);
}

bool NvsPartitionGenerator::save() const {
    std::FILE* out = openBinaryFile(outputPath, "wb");
    if (out == nullptr)
        return false;
    // Pages go out in batches: a system call per page costs more than building a large image.
    constexpr std::size_t kPagesPerWrite = 16;
    const std::size_t total = pageCount();
    std::vector<std::uint8_t> batch(std::min(total, kPagesPerWrite) * nvs::kPageSize);
    std::size_t filled = 0;
    bool written = true;
    for (std::size_t i = 0; i < total && written; ++i) {
        std::uint8_t* page = batch.data() + filled * nvs::kPageSize;
        if (i < pages.size()) {
            std::memcpy(page, pages[i]->buffer.data(), nvs::kPageSize);
        } else {
            std::memset(page, 0xFF, nvs::kPageSize);
            const std::size_t empty = i - pages.size();
            if (empty < emptyPageCount) {
                nvs::writePageHeader(page, firstEmptySequence + static_cast<std::uint32_t>(empty),
                                     version, nvs::kPageStateFull);
            }
        }
        if (++filled == kPagesPerWrite || i + 1 == total) {
            const std::size_t bytes = filled * nvs::kPageSize;
            written = std::fwrite(batch.data(), 1, bytes, out) == bytes;
            filled = 0;
        }
    }
    // Closing flushes: its failure is a failed write too.
    return std::fclose(out) == 0 && written;
}

void NvsPartitionGenerator::completeImage() {
    // The same as opening every remaining normal page and then the reserved page: each opening
    // marks the page before it full, so all of them end up full.
    if (!pages.empty() && currentPage().state() == nvs::kPageStateActive)
        currentPage().setState(nvs::kPageStateFull);
    const std::uint64_t emptyPages = remainingBudget / nvs::kPageSize;
    firstEmptySequence = pageCounter + 1;
    emptyPageCount = static_cast<std::uint32_t>(emptyPages);
    pageCounter += emptyPageCount + 1;  // the reserved page takes a number too
    remainingBudget -= emptyPages * nvs::kPageSize;
    reservedPageAdded = true;
}

bool NvsPartitionGenerator::finish() {
    assert(!finished && "finish() called twice");
    finished = true;
    completeImage();
    return save();
}
