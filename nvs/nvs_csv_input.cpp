// Reading the generator's CSV input and feeding it to NvsPartitionGenerator.
#include "nvs/nvs_csv_input.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "nvs/nvs_partition_generator.hpp"

namespace {

using Record = std::vector<std::string>;

struct RawRecord {
    std::size_t line;
    Record fields;
};

// RFC 4180 with the leniency of common readers: a quote inside an unquoted field is kept, and
// text after a closing quote joins the field.
std::vector<RawRecord> splitRecords(const std::string& text) {
    std::vector<RawRecord> records;
    std::size_t pos = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    std::size_t line = 1;
    while (pos < text.size()) {
        RawRecord record{line, {}};
        std::string field;
        bool quoted = false;
        bool recordEnded = false;
        while (!recordEnded) {
            if (pos >= text.size()) {
                if (quoted)
                    throw NvsCsvError(record.line, "unterminated quoted field");
                break;
            }
            const char c = text[pos++];
            if (quoted) {
                if (c == '"') {
                    if (pos < text.size() && text[pos] == '"') {
                        field.push_back('"');
                        ++pos;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n' || (c == '\r' && (pos >= text.size() || text[pos] != '\n')))
                        ++line;
                    field.push_back(c);
                }
            } else if (c == '"' && field.empty()) {
                quoted = true;
            } else if (c == ',') {
                record.fields.push_back(std::move(field));
                field.clear();
            } else if (c == '\r' || c == '\n') {
                if (c == '\r' && pos < text.size() && text[pos] == '\n')
                    ++pos;
                ++line;
                recordEnded = true;
            } else {
                field.push_back(c);
            }
        }
        record.fields.push_back(std::move(field));
        const bool blank = record.fields.size() == 1 && record.fields[0].empty();
        if (!blank)
            records.push_back(std::move(record));
    }
    return records;
}

std::string readValueFile(const std::string& name, std::size_t line) {
    // Names in the CSV are UTF-8 and relative to the working directory.
    const std::filesystem::path path(std::u8string(name.begin(), name.end()));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw NvsCsvError(line, "cannot read file `" + name + "`");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw NvsCsvError(line, "cannot read file `" + name + "`");
    return bytes;
}

}  // namespace

NvsCsvError::NvsCsvError(std::size_t line, const std::string& message)
    : std::runtime_error("Line " + std::to_string(line) + ": " + message), lineNumber(line) {}

std::vector<NvsCsvRow> parseNvsCsv(const std::string& text) {
    const std::vector<RawRecord> records = splitRecords(text);
    if (records.empty())
        throw NvsCsvError(1, "missing header key,type,encoding,value");

    // Columns are found by name, as the header gives them.
    const char* const names[] = {"key", "type", "encoding", "value"};
    std::array<std::size_t, 4> column{};
    const Record& header = records.front().fields;
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t found = header.size();
        for (std::size_t k = 0; k < header.size(); ++k) {
            if (header[k] == names[i]) {
                found = k;
                break;
            }
        }
        if (found == header.size()) {
            throw NvsCsvError(records.front().line, std::string("header has no column `") +
                                                        names[i] +
                                                        "` (expected key,type,encoding,value)");
        }
        column[i] = found;
    }

    std::vector<NvsCsvRow> rows;
    rows.reserve(records.size() - 1);
    for (std::size_t r = 1; r < records.size(); ++r) {
        const RawRecord& record = records[r];
        // More fields than the header usually means an unquoted comma inside a value.
        if (record.fields.size() > header.size()) {
            throw NvsCsvError(record.line, "more fields than the header has (a value that holds "
                                           "commas must be in double quotes)");
        }
        const auto field = [&](std::size_t i) {
            return column[i] < record.fields.size() ? record.fields[column[i]] : std::string();
        };
        NvsCsvRow row{record.line, field(0), field(1), field(2), field(3)};
        if (row.type != "namespace" && row.type != "data" && row.type != "file") {
            throw NvsCsvError(row.line, "unknown type `" + row.type +
                                            "` (expected namespace, data or file)");
        }
        if (row.key.empty())
            throw NvsCsvError(row.line, "empty key");
        rows.push_back(std::move(row));
    }
    return rows;
}

void writeNvsCsvRows(NvsPartitionGenerator& generator, const std::vector<NvsCsvRow>& rows) {
    bool namespaceSelected = false;
    for (const NvsCsvRow& row : rows) {
        try {
            if (row.type == "namespace") {
                generator.writeNamespace(row.key);
                namespaceSelected = true;
                continue;
            }
            // Entries of namespace index 0 would read as namespace definitions on the board.
            if (!namespaceSelected)
                throw NvsCsvError(row.line, "a namespace row must come before key `" + row.key +
                                                "`");
            const std::string value =
                row.type == "file" ? readValueFile(row.value, row.line) : row.value;
            generator.writeEntry(row.key, value, row.encoding);
        } catch (const NvsCsvError&) {
            throw;
        } catch (const std::exception& e) {
            throw NvsCsvError(row.line, e.what());
        }
    }
}
