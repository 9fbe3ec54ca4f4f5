// Reading the generator's CSV input and feeding it to NvsPartitionGenerator.
#include "nvs/nvs_csv_input.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "nvs/binary_file.hpp"
#include "nvs/nvs_partition_generator.hpp"

using namespace std::string_view_literals;

namespace {

std::size_t countLineBreaks(const std::string& text, std::size_t from, std::size_t to) {
    std::size_t breaks = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
            ++breaks;
    }
    return breaks;
}

// Splits CSV text into records: RFC 4180 with the leniency of common readers (a quote inside an
// unquoted field is kept, text after a closing quote joins the field).
class RecordReader {
public:
    explicit RecordReader(const std::string& csv)
        : text(csv), pos(csv.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0) {}

    // The next record that is not a blank line; false at the end. `fields` is reused.
    bool next(std::size_t& recordLine, std::vector<std::string>& fields) {
        while (pos < text.size()) {
            recordLine = line;
            std::size_t count = 0;
            for (bool more = true; more;) {
                if (count == fields.size())
                    fields.emplace_back();
                std::string& field = fields[count++];
                field.clear();
                more = readField(recordLine, field);
            }
            fields.resize(count);
            if (!(count == 1 && fields[0].empty()))
                return true;
        }
        return false;
    }

private:
    // Reads one field; true when another field of the same record follows.
    bool readField(std::size_t recordLine, std::string& field) {
        const std::size_t end = text.size();
        if (pos < end && text[pos] == '"') {
            ++pos;
            for (;;) {
                const std::size_t quote = text.find('"', pos);
                if (quote == std::string::npos)
                    throw NvsCsvError(recordLine, "unterminated quoted field");
                line += countLineBreaks(text, pos, quote);
                field.append(text, pos, quote - pos);
                pos = quote + 1;
                if (pos >= end || text[pos] != '"')
                    break;
                field.push_back('"');
                ++pos;
            }
        }
        // The field up to its separator (after a closing quote: text that joins it).
        const char* const begin = text.data() + pos;
        const char* const last = text.data() + end;
        const char* stop = begin;
        while (stop != last && *stop != ',' && *stop != '\n' && *stop != '\r')
            ++stop;
        field.append(begin, stop);
        pos += static_cast<std::size_t>(stop - begin);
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

    const std::string& text;
    std::size_t pos;
    std::size_t line = 1;
};

std::string readValueFile(const std::string& name, std::size_t line) {
    // Names in the CSV are UTF-8 and relative to the working directory.
    std::string bytes;
    if (!readBinaryFile(name, bytes))
        throw NvsCsvError(line, "cannot read file `" + name + "`");
    return bytes;
}

}  // namespace

NvsCsvError::NvsCsvError(std::size_t line, const std::string& message)
    : std::runtime_error("Line " + std::to_string(line) + ": " + message), lineNumber(line) {}

void readNvsCsv(const std::string& text, const std::function<void(const NvsCsvRow&)>& onRow) {
    RecordReader reader(text);
    std::vector<std::string> header;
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

    std::vector<std::string> fields;
    NvsCsvRow row;
    while (reader.next(row.line, fields)) {
        // More fields than the header usually means an unquoted comma inside a value.
        if (fields.size() > header.size()) {
            throw NvsCsvError(row.line, "more fields than the header has (a value that holds "
                                        "commas must be in double quotes)");
        }
        std::string* const targets[] = {&row.key, &row.type, &row.encoding, &row.value};
        for (std::size_t i = 0; i < 4; ++i) {
            if (column[i] < fields.size())
                targets[i]->swap(fields[column[i]]);
            else
                targets[i]->clear();
        }
        if (row.type != "namespace"sv && row.type != "data"sv && row.type != "file"sv) {
            throw NvsCsvError(row.line, "unknown type `" + row.type +
                                            "` (expected namespace, data or file)");
        }
        if (row.key.empty())
            throw NvsCsvError(row.line, "empty key");
        onRow(row);
    }
}

std::vector<NvsCsvRow> parseNvsCsv(const std::string& text) {
    std::vector<NvsCsvRow> rows;
    readNvsCsv(text, [&rows](const NvsCsvRow& row) { rows.push_back(row); });
    return rows;
}

void writeNvsCsvRow(NvsPartitionGenerator& generator, const NvsCsvRow& row,
                    bool& namespaceSelected) {
    try {
        if (row.type == "namespace"sv) {
            generator.writeNamespace(row.key);
            namespaceSelected = true;
            return;
        }
        // Entries of namespace index 0 would read as namespace definitions on the board.
        if (!namespaceSelected)
            throw NvsCsvError(row.line, "a namespace row must come before key `" + row.key + "`");
        if (row.type == "file"sv)
            generator.writeEntry(row.key, readValueFile(row.value, row.line), row.encoding);
        else
            generator.writeEntry(row.key, row.value, row.encoding);
    } catch (const NvsCsvError&) {
        throw;
    } catch (const std::exception& e) {
        throw NvsCsvError(row.line, e.what());
    }
}

void writeNvsCsvRows(NvsPartitionGenerator& generator, const std::vector<NvsCsvRow>& rows) {
    bool namespaceSelected = false;
    for (const NvsCsvRow& row : rows)
        writeNvsCsvRow(generator, row, namespaceSelected);
}

void writeNvsCsv(NvsPartitionGenerator& generator, const std::string& text) {
    bool namespaceSelected = false;
    readNvsCsv(text, [&](const NvsCsvRow& row) { writeNvsCsvRow(generator, row, namespaceSelected); });
}
