// The CSV input of ESP-IDF's NVS partition generator: header "key,type,encoding,value", rows
// of type "namespace", "data" or "file", fields optionally in double quotes.
#pragma once

#include <cstddef>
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

// Splits `text` (UTF-8, optional byte order mark, LF / CR LF / CR line ends) into rows. A
// quoted field may hold commas, line breaks and "" for a quote. Blank lines are skipped.
// Throws NvsCsvError for a missing header column, an unknown row type, a row with more fields
// than the header, an empty key or an unterminated quote.
std::vector<NvsCsvRow> parseNvsCsv(const std::string& text);

// Writes the rows in order: namespace rows select (first time: create) a namespace, data rows
// carry their value, file rows the bytes of the file they name. Every error, the generator's
// included, is rethrown as NvsCsvError "Line N: <message>". A data or file row needs a
// namespace row before it.
void writeNvsCsvRows(NvsPartitionGenerator& generator, const std::vector<NvsCsvRow>& rows);
