// Any bytes as the CSV input of korvel-nvs, in both format versions: whatever is accepted gives
// an image that decodes cleanly (every CRC, bitmap and layout rule) and holds exactly the
// namespaces and values of the rows, in order.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/nvs_image_decoder.hpp"
#include "nvs/nvs_csv_input.hpp"
#include "nvs/nvs_partition_generator.hpp"

namespace {

// Six pages of 4096 bytes; decodeNvsImage expects exactly this size with the last page blank.
constexpr std::size_t kPartitionSize = 0x6000;

std::filesystem::path scratch;

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

// Lowercases ASCII letters only, so an encoding matches whatever case the CSV used.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// What the board should read for the accepted rows.
std::vector<DecodedNvsEntry> expectedEntries(const std::vector<NvsCsvRow>& rows, std::uint8_t version) {
    std::vector<DecodedNvsEntry> entries;
    std::vector<std::string> namespaces;
    // Index of the namespace selected by the latest namespace row; 0 until the first one.
    std::uint8_t current = 0;
    for (const NvsCsvRow& row : rows) {
        if (row.type == "namespace") {
            std::size_t index = 0;
            // Namespaces get indices 1, 2, 3 in order of first appearance, and a repeated name
            // reselects its old index without a new entry: rows a, b, a give indices 1, 2, 1 and
            // two namespace entries.
            while (index < namespaces.size() && namespaces[index] != row.key)
                ++index;
            current = static_cast<std::uint8_t>(index + 1);
            if (index == namespaces.size()) {
                namespaces.push_back(row.key);
                // A namespace is expected as a u8 entry in namespace 0 whose single byte is its
                // index.
                entries.push_back({0, 0x01, row.key, {current}});
            }
            continue;
        }
        const std::string encoding = lower(row.encoding);
        DecodedNvsEntry entry{current, 0, row.key, {}};
        const char* const primitives[] = {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64"};
        // Each code's low nibble is the value's width in bytes, and each signed code is its
        // unsigned partner plus 0x10.
        const std::uint8_t codes[] = {0x01, 0x11, 0x02, 0x12, 0x04, 0x14, 0x08, 0x18};
        bool primitive = false;
        for (std::size_t i = 0; i < 8; ++i) {
            if (encoding == primitives[i]) {
                primitive = true;
                entry.type = codes[i];
                // The value goes through stoll and is stored low byte first, cut to the width:
                // "-1" as i16 gives FF FF, and "258" as u16 gives 02 01.
                const auto value = static_cast<std::uint64_t>(std::stoll(row.value));
                for (std::size_t b = 0; b < (codes[i] & 0x0Fu); ++b)
                    entry.data.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
            }
        }
        if (!primitive) {
            // Version 0xFE expects byte blobs under type 0x48, which the decoder reports with its
            // chunks joined; 0xFF expects them under 0x41.
            const std::uint8_t blobType = version == 0xFE ? 0x48 : 0x41;
            if (encoding == "string") {
                entry.type = 0x21;
                entry.data = bytesOf(row.value);
                // Strings are expected to carry their terminating zero byte.
                entry.data.push_back(0);
            } else if (encoding == "binary") {
                entry.type = blobType;
                entry.data = bytesOf(row.value);
            } else if (encoding == "hex2bin") {
                entry.type = blobType;
                entry.data = hexToBytes(row.value);
            } else {
                // A row that writeNvsCsvRow accepted with any encoding besides the ones above
                // stops the run here.
                FUZZ_CHECK(encoding == "base64");
                entry.type = blobType;
                entry.data = base64ToBytes(row.value);
            }
        }
        entries.push_back(entry);
    }
    return entries;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void checkVersion(const std::vector<NvsCsvRow>& allRows, std::uint8_t version) {
    const std::string path = (scratch / "image.bin").string();
    std::vector<NvsCsvRow> written;
    {
        // The generator is given kPartitionSize less one page, while the image it writes is
        // decoded at the full kPartitionSize.
        NvsPartitionGenerator generator(path, kPartitionSize - 4096, version);
        bool namespaceSelected = false;
        for (const NvsCsvRow& row : allRows) {
            // A file row would read any file the input names.
            if (row.type == "file")
                continue;
            try {
                writeNvsCsvRow(generator, row, namespaceSelected);
            } catch (const NvsCsvError& error) {
                // A refusal must name the CSV line of the row that caused it.
                FUZZ_CHECK(error.line() == row.line);
                return;  // refused input: korvel-nvs writes no image
            }
            written.push_back(row);
        }
        // After every row has been accepted one at a time, closing the image must succeed too.
        FUZZ_CHECK(generator.finish());
    }
    std::vector<DecodedNvsEntry> decoded;
    // An empty fault means the image passed every page, entry and blob check of the decoder.
    const std::string fault = decodeNvsImage(readFile(path), kPartitionSize, version, decoded);
    if (!fault.empty()) {
        std::fprintf(stderr, "image does not decode: %s\n", fault.c_str());
        FUZZ_CHECK(fault.empty());
    }
    // Only rows that were actually written are expected, so skipped file rows leave no trace in
    // the comparison.
    const std::vector<DecodedNvsEntry> expected = expectedEntries(written, version);
    // Entries must match one for one and in order: namespace index, type code, key and bytes.
    FUZZ_CHECK(decoded.size() == expected.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        FUZZ_CHECK(decoded[i].namespaceIndex == expected[i].namespaceIndex);
        FUZZ_CHECK(decoded[i].type == expected[i].type);
        FUZZ_CHECK(decoded[i].key == expected[i].key);
        FUZZ_CHECK(decoded[i].data == expected[i].data);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-nvs-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    scratch = pattern;
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<NvsCsvRow> rows;
    try {
        // Input the parser refuses ends the run without a check; only parsed rows go on to the
        // generator.
        rows = parseNvsCsv(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const NvsCsvError&) {
        return 0;
    }
    for (const NvsCsvRow& row : rows)
        FUZZ_CHECK(row.line >= 2 && !row.key.empty());
    // The same rows must give a decodable image under both version bytes, with blobs expected in
    // each version's form.
    checkVersion(rows, 0xFE);
    checkVersion(rows, 0xFF);
    return 0;
}
