// Reading the generator's CSV input and feeding it to NvsPartitionGenerator.
#include "nvs/nvs_csv_input.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nvs/binary_file.hpp"
#include "nvs/nvs_partition_generator.hpp"

using namespace std::string_view_literals;

namespace {

// The characters that end an unquoted field.
constexpr std::array<bool, 256> kFieldEnd = [] {
    std::array<bool, 256> ends{};
    ends[static_cast<unsigned char>(',')] = true;
    ends[static_cast<unsigned char>('\n')] = true;
    ends[static_cast<unsigned char>('\r')] = true;
    return ends;
}();

// What ends the one-pass reading of a plain record.
constexpr std::array<bool, 256> kPlainStop = [] {
    std::array<bool, 256> stops{};
    for (const char c : {',', '\n', '\r', '"'})
        stops[static_cast<unsigned char>(c)] = true;
    return stops;
}();

// Bit i set when byte i of the 16 at `at` is ',', '\n', '\r' or '"'. The input of a large
// image is mostly field text: sixteen bytes are tested per step.
std::uint32_t plainStops16(const char* at) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto equal = [&bytes](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
    const __m128i found =
        _mm_or_si128(_mm_or_si128(equal(','), equal('\n')), _mm_or_si128(equal('\r'), equal('"')));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(found));
#else
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < 16; ++i) {
        if (kPlainStop[static_cast<unsigned char>(at[i])])
            mask |= 1u << i;
    }
    return mask;
#endif
}

std::size_t countLineBreaks(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t breaks = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
            ++breaks;
    }
    return breaks;
}

// Splits CSV text into records: RFC 4180 with the leniency of common readers (a quote inside an
// unquoted field is kept, text after a closing quote joins the field). Fields are views into
// the text; only a field that is not one piece of it (a doubled quote, text joined after the
// closing quote) is assembled, in storage that lives until the next record is read.
class RecordReader {
public:
    explicit RecordReader(std::string_view csv)
        : text(csv), pos(csv.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0) {}

    // The next record that is not a blank line; false at the end.
    bool next(std::size_t& recordLine, std::vector<std::string_view>& fields) {
        while (pos < text.size()) {
            recordLine = line;
            fields.clear();
            assembled = 0;
            if (!readPlainRecord(fields)) {
                for (bool more = true; more;)
                    more = readField(recordLine, fields);
            }
            if (!(fields.size() == 1 && fields[0].empty()))
                return true;
        }
        return false;
    }

private:
    // The usual record: one line without quotes or a lone carriage return, split at its commas
    // in one pass. False, consuming nothing, for any other record.
    bool readPlainRecord(std::vector<std::string_view>& fields) {
        const char* const data = text.data();
        const char* const end = data + text.size();
        const char* window = data + pos;
        const char* fieldStart = window;
        for (;;) {
            const bool last = end - window < 16;  // the text ends in this window
            std::uint32_t mask = 0;
            if (!last) {
                mask = plainStops16(window);
            } else {
                for (std::uint32_t i = 0; window + i != end; ++i) {
                    if (kPlainStop[static_cast<unsigned char>(window[i])])
                        mask |= 1u << i;
                }
            }
            for (; mask != 0; mask &= mask - 1) {
                const char* const hit = window + std::countr_zero(mask);
                const char c = *hit;
                if (c == ',') {
                    fields.emplace_back(fieldStart, static_cast<std::size_t>(hit - fieldStart));
                    fieldStart = hit + 1;
                    continue;
                }
                if (c == '\n' || (c == '\r' && hit + 1 != end && hit[1] == '\n')) {
                    fields.emplace_back(fieldStart, static_cast<std::size_t>(hit - fieldStart));
                    pos = static_cast<std::size_t>(hit - data) + (c == '\r' ? 2 : 1);
                    ++line;
                    return true;
                }
                fields.clear();  // a quote or a lone carriage return
                return false;
            }
            if (last) {
                fields.emplace_back(fieldStart, static_cast<std::size_t>(end - fieldStart));
                pos = text.size();
                return true;
            }
            window += 16;
        }
    }

    // Reads one field; true when another field of the same record follows.
    bool readField(std::size_t recordLine, std::vector<std::string_view>& fields) {
        const std::size_t end = text.size();
        std::string_view field;
        std::string* built = nullptr;  // set once the field is not one piece of the text
        if (pos < end && text[pos] == '"') {
            ++pos;
            for (;;) {
                const std::size_t quote = text.find('"', pos);
                if (quote == std::string_view::npos)
                    throw NvsCsvError(recordLine, "unterminated quoted field");
                line += countLineBreaks(text, pos, quote);
                if (built != nullptr)
                    built->append(text.substr(pos, quote - pos));
                else
                    field = text.substr(pos, quote - pos);
                pos = quote + 1;
                if (pos >= end || text[pos] != '"')
                    break;
                if (built == nullptr)
                    built = &storageFor(field);
                built->push_back('"');
                ++pos;
            }
        }
        // The field up to its separator (after a closing quote: text that joins it).
        std::size_t stop = pos;
        while (stop < end && !kFieldEnd[static_cast<unsigned char>(text[stop])])
            ++stop;
        if (stop > pos) {
            if (built == nullptr && field.data() != nullptr)
                built = &storageFor(field);
            if (built != nullptr)
                built->append(text.substr(pos, stop - pos));
            else
                field = text.substr(pos, stop - pos);
        }
        pos = stop;
        fields.push_back(built != nullptr ? std::string_view(*built) : field);
        if (pos >= end)
            return false;
        const char separator = text[pos++];
        if (separator == ',')
            return true;
        if (separator == '\r' && pos < end && text[pos] == '\n')
            ++pos;
        ++line;
        return false;
    }

    // A string for one assembled field of the current record, starting as `start`.
    std::string& storageFor(std::string_view start) {
        if (assembled == storage.size())
            storage.emplace_back();
        std::string& built = storage[assembled++];
        built.assign(start);
        return built;
    }

    std::string_view text;
    std::size_t pos;
    std::size_t line = 1;
    std::deque<std::string> storage;  // deque: earlier fields keep their address
    std::size_t assembled = 0;        // strings of `storage` used by the current record
};

// One row as views into the text (or the reader's storage), valid until the next row.
struct RowView {
    std::size_t line = 0;
    std::string_view key;
    std::string_view type;
    std::string_view encoding;
    std::string_view value;
};

// Reads the header, then calls onRow(const RowView&) for each row (see readNvsCsv).
template <typename OnRow>
void forEachRow(std::string_view text, OnRow&& onRow) {
    RecordReader reader(text);
    std::vector<std::string_view> header;
    std::size_t headerLine = 1;
    if (!reader.next(headerLine, header))
        throw NvsCsvError(1, "missing header key,type,encoding,value");

    const char* const names[] = {"key", "type", "encoding", "value"};
    std::array<std::size_t, 4> column{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto found = std::find(header.begin(), header.end(), names[i]);
        if (found == header.end()) {
            throw NvsCsvError(headerLine, std::string("header has no column `") + names[i] +
                                              "` (expected key,type,encoding,value)");
        }
        column[i] = static_cast<std::size_t>(found - header.begin());
    }
    const std::size_t headerSize = header.size();

    std::vector<std::string_view> fields;
    RowView row;
    while (reader.next(row.line, fields)) {
        // More fields than the header usually means an unquoted comma inside a value.
        if (fields.size() > headerSize) {
            throw NvsCsvError(row.line, "more fields than the header has (a value that holds "
                                        "commas must be in double quotes)");
        }
        const auto at = [&](std::size_t i) {
            return column[i] < fields.size() ? fields[column[i]] : std::string_view();
        };
        row.key = at(0);
        row.type = at(1);
        row.encoding = at(2);
        row.value = at(3);
        if (row.type != "namespace"sv && row.type != "data"sv && row.type != "file"sv) {
            throw NvsCsvError(row.line, "unknown type `" + std::string(row.type) +
                                            "` (expected namespace, data or file)");
        }
        if (row.key.empty())
            throw NvsCsvError(row.line, "empty key");
        onRow(static_cast<const RowView&>(row));
    }
}

std::string readValueFile(const std::string& name, std::size_t line) {
    // Names in the CSV are UTF-8 and relative to the working directory.
    std::string bytes;
    if (!readBinaryFile(name, bytes))
        throw NvsCsvError(line, "cannot read file `" + name + "`");
    return bytes;
}

void writeRow(NvsPartitionGenerator& generator, const RowView& row, bool& namespaceSelected) {
    try {
        if (row.type == "namespace"sv) {
            generator.writeNamespace(row.key);
            namespaceSelected = true;
            return;
        }
        // Entries of namespace index 0 would read as namespace definitions on the board.
        if (!namespaceSelected) {
            throw NvsCsvError(row.line, "a namespace row must come before key `" +
                                            std::string(row.key) + "`");
        }
        if (row.type == "file"sv)
            generator.writeEntry(row.key, readValueFile(std::string(row.value), row.line),
                                 row.encoding);
        else
            generator.writeEntry(row.key, row.value, row.encoding);
    } catch (const NvsCsvError&) {
        throw;
    } catch (const std::exception& e) {
        throw NvsCsvError(row.line, e.what());
    }
}

}  // namespace

NvsCsvError::NvsCsvError(std::size_t line, const std::string& message)
    : std::runtime_error("Line " + std::to_string(line) + ": " + message), lineNumber(line) {}

void readNvsCsv(const std::string& text, const std::function<void(const NvsCsvRow&)>& onRow) {
    NvsCsvRow row;
    forEachRow(text, [&](const RowView& view) {
        row.line = view.line;
        row.key.assign(view.key);
        row.type.assign(view.type);
        row.encoding.assign(view.encoding);
        row.value.assign(view.value);
        onRow(row);
    });
}

std::vector<NvsCsvRow> parseNvsCsv(const std::string& text) {
    std::vector<NvsCsvRow> rows;
    readNvsCsv(text, [&rows](const NvsCsvRow& row) { rows.push_back(row); });
    return rows;
}

void writeNvsCsvRow(NvsPartitionGenerator& generator, const NvsCsvRow& row,
                    bool& namespaceSelected) {
    writeRow(generator, RowView{row.line, row.key, row.type, row.encoding, row.value},
             namespaceSelected);
}

void writeNvsCsvRows(NvsPartitionGenerator& generator, const std::vector<NvsCsvRow>& rows) {
    bool namespaceSelected = false;
    for (const NvsCsvRow& row : rows)
        writeNvsCsvRow(generator, row, namespaceSelected);
}

void writeNvsCsv(NvsPartitionGenerator& generator, const std::string& text) {
    // Rows go from the text straight into the generator, without copies of their fields.
    bool namespaceSelected = false;
    forEachRow(text, [&](const RowView& row) { writeRow(generator, row, namespaceSelected); });
}
