// Page filling, entry encoding and the finished image of NvsPartitionGenerator.
#include "nvs/nvs_partition_generator.hpp"

#include <algorithm>
#include <cassert>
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

// White space of the C locale: blank, and tab to carriage return.
bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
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
    constexpr std::size_t kLongestName = 7;  // "hex2bin"
    if (name.empty() || name.size() > kLongestName)
        return nullptr;
    char lowered[kLongestName];
    for (std::size_t i = 0; i < name.size(); ++i)
        lowered[i] = asciiLower(name[i]);
    const std::string_view wanted(lowered, name.size());
    for (const Encoding& encoding : kEncodings) {
        if (encoding.name == wanted)
            return &encoding;
    }
    return nullptr;
}

// The board reads a key up to its first zero byte: "app" and "app\0" would be one name written
// twice.
void checkKeyBytes(std::string_view key) {
    if (key.find('\0') != std::string_view::npos)
        throw InputError("Key `" + std::string(key.substr(0, key.find('\0'))) +
                         "` holds a zero byte");
}

// Bytes 8..23: the key, then 0x00 to the end of the field.
void setKey(Entry& entry, std::string_view key) {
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
std::int64_t parseInteger(std::string_view value, std::string_view encoding) {
    const char* at = value.data();
    const char* const end = at + value.size();
    while (at < end && isBlank(*at))
        ++at;
    bool negative = false;
    if (at < end && (*at == '+' || *at == '-'))
        negative = *at++ == '-';
    const char* const digits = at;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        overflow |= __builtin_mul_overflow(magnitude, 10u, &magnitude);
        overflow |= __builtin_add_overflow(magnitude, static_cast<unsigned>(*at - '0'), &magnitude);
    }
    if (at == digits)
        throw std::invalid_argument("Invalid number `" + std::string(value) + "` for encoding " +
                                    std::string(encoding));
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (overflow || magnitude > limit)
        throw std::out_of_range("Value `" + std::string(value) + "` is out of range for encoding " +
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

// Value of each character as a digit of base 16 (-1: none) and of Base64 (-1: none).
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int c = 0; c < 10; ++c)
        values['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        values['a' + c] = static_cast<std::int8_t>(10 + c);
        values['A' + c] = static_cast<std::int8_t>(10 + c);
    }
    return values;
}();

constexpr std::array<std::int8_t, 256> kBase64Value = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int c = 0; c < 26; ++c) {
        values['A' + c] = static_cast<std::int8_t>(c);
        values['a' + c] = static_cast<std::int8_t>(26 + c);
    }
    for (int c = 0; c < 10; ++c)
        values['0' + c] = static_cast<std::int8_t>(52 + c);
    values['+'] = 62;
    values['/'] = 63;
    return values;
}();

std::size_t countNonBlank(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !isBlank(c); }));
}

// Appends the bytes of hex2bin text. White space is skipped where it stands; the length check
// comes before any pair is read, so an odd length is reported as such.
void appendHexBytes(std::string_view text, std::vector<std::uint8_t>& bytes) {
    const std::size_t digitCount = countNonBlank(text);
    if (digitCount % 2 != 0)
        throw InputError("Invalid data length for hex2bin. Should be multiple of 2.");
    const std::size_t start = bytes.size();
    bytes.resize(start + digitCount / 2);
    std::uint8_t* out = bytes.data() + start;
    const char* at = text.data();  // never passes the last digit: exactly digitCount are read
    std::size_t n = 0;
    if (digitCount == text.size()) {
        // No white space: plain pairs of hex digits go straight through; anything else is left
        // to the general loop below, from the pair where it stands.
        for (; n < digitCount / 2; ++n, at += 2) {
            const int high = kHexValue[static_cast<unsigned char>(at[0])];
            const int low = kHexValue[static_cast<unsigned char>(at[1])];
            if ((high | low) < 0)
                break;
            *out++ = static_cast<std::uint8_t>(high * 16 + low);
        }
    }
    for (; n < digitCount / 2; ++n) {
        while (isBlank(*at))
            ++at;
        const char first = *at++;
        while (isBlank(*at))
            ++at;
        const char second = *at++;
        // Each pair is read as a base-16 number: a sign may lead, reading stops at the first
        // character that is not a digit, and the byte is the number's low 8 bits.
        const int high = kHexValue[static_cast<unsigned char>(first)];
        const int low = kHexValue[static_cast<unsigned char>(second)];
        int value = 0;
        if (high >= 0) {
            value = low >= 0 ? high * 16 + low : high;
        } else if ((first == '+' || first == '-') && low >= 0) {
            value = first == '-' ? -low : low;
        } else {
            bytes.resize(start);
            throw std::invalid_argument("Invalid hex2bin value: `" + std::string{first, second} +
                                        "` is not a hexadecimal number");
        }
        *out++ = static_cast<std::uint8_t>(value & 0xFF);
    }
}

// Appends the bytes of Base64 text: standard alphabet, "=" padding only at the end of the last
// group ("xx==" or "xxx="), white space ignored.
void appendBase64Bytes(std::string_view text, std::vector<std::uint8_t>& bytes) {
    const std::size_t symbolCount = countNonBlank(text);
    const auto invalid = [] { return InputError("Invalid base64 value"); };
    if (symbolCount % 4 != 0)
        throw invalid();
    const std::size_t start = bytes.size();
    bytes.reserve(start + symbolCount / 4 * 3);
    const char* at = text.data();
    std::size_t group = 0;
    if (symbolCount == text.size() && symbolCount >= 4) {
        // No white space: every group but the last (which may be padded) goes straight through
        // while it holds four symbols of the alphabet.
        for (; group + 1 < symbolCount / 4; ++group, at += 4) {
            const int a = kBase64Value[static_cast<unsigned char>(at[0])];
            const int b = kBase64Value[static_cast<unsigned char>(at[1])];
            const int c = kBase64Value[static_cast<unsigned char>(at[2])];
            const int d = kBase64Value[static_cast<unsigned char>(at[3])];
            if ((a | b | c | d) < 0)
                break;
            const auto bits = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
            const std::uint8_t three[] = {static_cast<std::uint8_t>(bits >> 16),
                                          static_cast<std::uint8_t>(bits >> 8),
                                          static_cast<std::uint8_t>(bits)};
            bytes.insert(bytes.end(), three, three + 3);
        }
    }
    for (; group < symbolCount / 4; ++group) {
        char symbols[4];
        for (char& symbol : symbols) {
            while (isBlank(*at))
                ++at;
            symbol = *at++;
        }
        std::size_t padding = 0;
        if (group + 1 == symbolCount / 4 && symbols[3] == '=')
            padding = symbols[2] == '=' ? 2 : 1;
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int value = 0;
            if (k < 4 - padding) {
                value = kBase64Value[static_cast<unsigned char>(symbols[k])];
                if (value < 0) {
                    bytes.resize(start);
                    throw invalid();
                }
            }
            bits = bits << 6 | static_cast<std::uint32_t>(value);
        }
        bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding < 2)
            bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (padding < 1)
            bytes.push_back(static_cast<std::uint8_t>(bits));
    }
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

std::vector<std::uint8_t> hexToBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    appendHexBytes(text, bytes);
    return bytes;
}

std::vector<std::uint8_t> base64ToBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    appendBase64Bytes(text, bytes);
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
    if (slotCount == 0)
        return;
    const std::size_t firstByte = entryCount / 4;
    for (std::size_t i = 0; i < slotCount; ++i) {
        const std::uint32_t bit = 2 * entryCount;
        bitmap[bit / 8] = static_cast<std::uint8_t>(bitmap[bit / 8] & ~(1u << (bit % 8)));
        ++entryCount;
    }
    // Only the bitmap bytes of the marked slots changed.
    const std::size_t lastByte = (entryCount - 1) / 4;
    std::memcpy(buffer.data() + nvs::kBitmapOffset + firstByte, bitmap.data() + firstByte,
                lastByte - firstByte + 1);
}

bool NvsPage::writePrimitive(std::string_view key, std::int64_t value, nvs::ItemType type,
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

bool NvsPage::writeVariableLength(std::string_view key, std::span<const std::uint8_t> data,
                                  nvs::ItemType type, std::uint8_t namespaceIndex,
                                  NvsPartitionGenerator& generator) {
    const std::size_t size = data.size();
    const bool byteString = type == nvs::ItemType::Blob;
    const bool split = version == nvs::kVersion2 && byteString;
    const std::size_t limit = version == nvs::kVersion1 ? kVersion1Limit : kStringLimit;
    if (!split && size > limit) {
        throw InputError("Size (" + std::to_string(size) + ") exceeds max allowed length `" +
                         std::to_string(limit) + "` bytes for key `" + std::string(key) + "`.");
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
            throw InputError("Size (" + std::to_string(size) + ") of key `" + std::string(key) +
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

std::uint8_t NvsPartitionGenerator::writeNamespace(std::string_view name) {
    assert(!finished && "write after finish()");
    const auto known = namespaces.find(name);
    if (known != namespaces.end()) {
        currentNamespace = known->second;
        return currentNamespace;
    }
    checkKeyBytes(name);
    if (namespaceCounter >= kMaxNamespaces) {
        throw InputError("Namespace `" + std::string(name) +
                         "` can't be added: an image holds at most 254 namespaces.");
    }
    ++namespaceCounter;
    currentNamespace = namespaceCounter;
    // A fresh page always has room for a single slot.
    if (!currentPage().writePrimitive(name, namespaceCounter, nvs::ItemType::U8, 0))
        static_cast<void>(openPage(false).writePrimitive(name, namespaceCounter,
                                                         nvs::ItemType::U8, 0));
    namespaces.emplace(std::string(name), namespaceCounter);
    return namespaceCounter;
}

void NvsPartitionGenerator::writeEntry(std::string_view key, std::string_view value,
                                       std::string_view encoding, std::uint8_t namespaceIndex) {
    assert(!finished && "write after finish()");
    const Encoding* known = findEncoding(encoding);
    if (known == nullptr)
        throw InputError("Unsupported encoding: " + std::string(encoding));
    const std::uint8_t index = namespaceIndex != 0 ? namespaceIndex : currentNamespace;
    // Each write is tried on the current page, then once on a fresh one.
    if (known->kind == ValueKind::Primitive) {
        const std::int64_t number = parseInteger(value, known->name);
        if (!currentPage().writePrimitive(key, number, known->type, index) &&
            !openPage(false).writePrimitive(key, number, known->type, index))
            throw PageFullError();
        return;
    }
    // Converted values go to one buffer kept between entries: no allocation per entry.
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(value.data()),
                                       value.size());
    if (known->kind != ValueKind::Binary) {
        scratch.clear();
        if (known->kind == ValueKind::String) {
            scratch.assign(data.begin(), data.end());
            scratch.push_back(0);
        } else if (known->kind == ValueKind::Hex2bin) {
            appendHexBytes(value, scratch);
        } else {
            appendBase64Bytes(value, scratch);
        }
        data = scratch;
    }
    if (!currentPage().writeVariableLength(key, data, known->type, index, *this) &&
        !openPage(false).writeVariableLength(key, data, known->type, index, *this))
        throw PageFullError();
}

std::size_t NvsPartitionGenerator::pageCount() const {
    return pages.size() + emptyPageCount + (reservedPageAdded ? 1 : 0);
}

bool NvsPartitionGenerator::save() const {
    // The image goes out as a list of pieces in one gathered write: the stored pages as they
    // are, and for each counted empty page its header followed by erased bytes from one shared
    // block. Nothing of the megabyte an image may span is built in memory.
    static constexpr std::array<std::uint8_t, nvs::kPageSize> kErased = [] {
        std::array<std::uint8_t, nvs::kPageSize> erased{};
        erased.fill(0xFF);
        return erased;
    }();
    using Piece = std::span<const std::uint8_t>;
    std::vector<std::array<std::uint8_t, nvs::kPageHeaderSize>> headers(emptyPageCount);
    std::vector<Piece> pieces;
    pieces.reserve(pages.size() + 2 * headers.size() + 1);
    for (const auto& page : pages)
        pieces.emplace_back(page->buffer);
    for (std::uint32_t i = 0; i < emptyPageCount; ++i) {
        nvs::writePageHeader(headers[i].data(), firstEmptySequence + i, version,
                             nvs::kPageStateFull);
        pieces.emplace_back(headers[i]);
        pieces.emplace_back(kErased.data(), nvs::kPageSize - nvs::kPageHeaderSize);
    }
    if (reservedPageAdded)
        pieces.emplace_back(kErased);
    return writeBinaryFile(outputPath, pieces);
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
