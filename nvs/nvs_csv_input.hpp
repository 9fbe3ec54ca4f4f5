// The CSV input of ESP-IDF's NVS partition generator: header "key,type,encoding,value", rows
// of type "namespace", "data" or "file", fields optionally in double quotes.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class NvsPartitionGenerator;

// A CSV row that can't be read or written; the message names the line.
class NvsCsvError : public std::runtime_error {
public:
    NvsCsvError(std::size_t line, const std::string& message);
    std::size_t line() const { return lineNumber; }

private:
    std::size_t lineNumber;
};

struct NvsCsvRow {
    std::size_t line = 0;  // 1-based line on which the record starts
    std::string key;
    std::string type;      // "namespace", "data" or "file"
    std::string encoding;
    std::string value;     // for "file": a path relative to the working directory
};

// Reads `text` (UTF-8, optional byte order mark, LF / CR LF / CR line ends) and passes each row
// to `onRow` as soon as it is read. A quoted field may hold commas, line breaks and "" for a
// quote. Blank lines are skipped; columns are found by their header names. Throws NvsCsvError
// at the first missing header column, unknown row type, row with more fields than the header,
// empty key or unterminated quote (the rows before it have been passed on).
void readNvsCsv(const std::string& text, const std::function<void(const NvsCsvRow&)>& onRow);

// All rows of `text`, or NvsCsvError before any is returned.
std::vector<NvsCsvRow> parseNvsCsv(const std::string& text);

// Writes one row: a namespace row selects (first time: creates) a namespace, a data row
// carries its value, a file row the bytes of the file it names. Every error, the generator's
// included, is rethrown as NvsCsvError "Line N: <message>". `namespaceSelected` tracks whether
// a namespace row came before: an entry needs one.
void writeNvsCsvRow(NvsPartitionGenerator& generator, const NvsCsvRow& row,
                    bool& namespaceSelected);

// writeNvsCsvRow for each row in order.
void writeNvsCsvRows(NvsPartitionGenerator& generator, const std::vector<NvsCsvRow>& rows);

// Reads and writes row by row, without holding all rows.
void writeNvsCsv(NvsPartitionGenerator& generator, const std::string& text);
