// The CSV input: quoting, line ends, the header, and rows turned into entries.
#include "nvs/nvs_csv_input.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "nvs/nvs_partition_generator.hpp"
#include "tests/nvs/nvs_test_cases.hpp"
#include "tests/support/test_support.hpp"

namespace {

using testing_support::TempDir;

// Returns the message of an NvsCsvError, or "" when nothing is thrown. Exceptions of other types
// pass through and fail the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const NvsCsvError& e) {
        return e.what();
    }
    return "";
}

TEST(ParseNvsCsv, ReadsQuotedFieldsAndLineEnds) {
    const std::string text =
        "\xEF\xBB\xBFkey,type,encoding,value\r\n"
        "app,namespace,,\r\n"
        "\r\n"
        "a,data,string,\"x,y\"\r\n"
        "b,data,string,\"say \"\"hi\"\"\"\n"
        "c,data,string,\"two\nlines\"\r"
        "d,data,string,in\"side\n"
        "e,data,string,\"quoted\"tail\n"
        "f,data,u8\n";
    const auto rows = parseNvsCsv(text);
    // Seven rows: the header and the blank line produce no rows.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].key, "app");
    EXPECT_EQ(rows[0].type, "namespace");
    EXPECT_EQ(rows[0].line, 2u);
    EXPECT_EQ(rows[1].value, "x,y");
    EXPECT_EQ(rows[1].line, 4u);
    EXPECT_EQ(rows[2].value, "say \"hi\"");
    EXPECT_EQ(rows[3].value, "two\nlines");
    EXPECT_EQ(rows[4].line, 8u);  // the quoted line break counted
    // A quote inside an unquoted field is kept as an ordinary character.
    EXPECT_EQ(rows[4].value, "in\"side");
    // Text after a closing quote is appended to the field.
    EXPECT_EQ(rows[5].value, "quotedtail");
    EXPECT_EQ(rows[6].encoding, "u8");
    EXPECT_EQ(rows[6].value, "");  // missing trailing fields are empty
}

// Plain one-line records are split by a fast path; quoting every field sends the same records
// through the general reader. Both must give the same rows, wherever the separators fall.
TEST(ParseNvsCsv, PlainAndQuotedRecordsReadTheSame) {
    struct Row {
        std::vector<std::string> fields;
    };
    std::vector<Row> rows = {{{"key", "type", "encoding", "value"}}, {{"ns", "namespace", "", ""}}};
    // Values of 0 to 40 characters, and keys of 1 to 15, move the separators to many different
    // byte offsets within a record.
    for (std::size_t length = 0; length <= 40; ++length) {
        rows.push_back({{"k" + std::to_string(length), "data", "string", std::string(length, 'v')}});
        rows.push_back({{std::string(1 + length % 15, 'K'), "data", "hex2bin", std::string(2 * length, 'a')}});
        rows.push_back({{"n", "data", "u8", std::to_string(length)}, });
    }
    rows.push_back({{"short", "data", "u8"}});  // fewer fields than the header
    for (const char* lineEnd : {"\n", "\r\n"}) {
        for (const bool finalBreak : {true, false}) {
            std::string plain;
            std::string quoted;
            for (std::size_t r = 0; r < rows.size(); ++r) {
                for (std::size_t f = 0; f < rows[r].fields.size(); ++f) {
                    plain += (f > 0 ? "," : "") + rows[r].fields[f];
                    quoted += (f > 0 ? ",\"" : "\"") + rows[r].fields[f] + "\"";
                }
                // The last record gets a line end only when finalBreak is set, so input both with
                // and without a final break is read.
                if (finalBreak || r + 1 < rows.size()) {
                    plain += lineEnd;
                    quoted += lineEnd;
                }
            }
            SCOPED_TRACE(std::string(lineEnd == std::string("\n") ? "LF" : "CR LF") +
                         (finalBreak ? ", final break" : ", no final break"));
            const std::vector<NvsCsvRow> a = parseNvsCsv(plain);
            const std::vector<NvsCsvRow> b = parseNvsCsv(quoted);
            // The header is the first entry in rows but produces no row.
            ASSERT_EQ(a.size(), rows.size() - 1);
            ASSERT_EQ(b.size(), a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                SCOPED_TRACE(i);
                const std::vector<std::string>& want = rows[i + 1].fields;
                // Lines run on from 2, one per row, because no field here holds a line break.
                EXPECT_EQ(a[i].line, i + 2);
                EXPECT_EQ(a[i].key, want[0]);
                // The short row has no fourth field, so its value reads as empty.
                EXPECT_EQ(a[i].value, want.size() > 3 ? want[3] : "");
                EXPECT_EQ(std::tie(a[i].line, a[i].key, a[i].type, a[i].encoding, a[i].value),
                          std::tie(b[i].line, b[i].key, b[i].type, b[i].encoding, b[i].value));
            }
        }
    }
}

TEST(ParseNvsCsv, FindsColumnsByName) {
    // The columns are found by their header names, in any order.
    const auto rows = parseNvsCsv("value,encoding,type,key\n5,u8,data,k\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, "k");
    EXPECT_EQ(rows[0].type, "data");
    EXPECT_EQ(rows[0].encoding, "u8");
    EXPECT_EQ(rows[0].value, "5");
}

TEST(ParseNvsCsv, RejectsMalformedInputNamingTheLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "Line 1: missing header key,type,encoding,value"},
        {"key,type,value\n", "Line 1: header has no column `encoding` (expected key,type,encoding,value)"},
        {"key,type,encoding,value\nns,namespace,,\nk,data,string,a,b\n",
         "Line 3: more fields than the header has (a value that holds commas must be in double "
         "quotes)"},
        {"key,type,encoding,value\nk,blob,string,a\n",
         "Line 2: unknown type `blob` (expected namespace, data or file)"},
        {"key,type,encoding,value\n,data,u8,1\n", "Line 2: empty key"},
        {"key,type,encoding,value\nk,data,string,\"open\nstill open\n",
         "Line 2: unterminated quoted field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorOf([&] { parseNvsCsv(c.text); }), c.message);
    }
}

// Errors raised while rows are written reach the caller as NvsCsvError, prefixed with the row's
// line. A data row before any namespace row is refused here, although the generator itself accepts
// one with index 0.
TEST(WriteNvsCsvRows, ReportsGeneratorErrorsWithTheirLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"key,type,encoding,value\nk,data,u8,1\n", "Line 2: a namespace row must come before key `k`"},
        {"key,type,encoding,value\nns,namespace,,\nabcdefghijklmnop,data,u8,1\n",
         "Line 3: Key length should be <= 15 characters"},
        {"key,type,encoding,value\nabcdefghijklmnop,namespace,,\n",
         "Line 2: Key length should be <= 15 characters"},
        {"key,type,encoding,value\nns,namespace,,\nk,data,float,1\n",
         "Line 3: Unsupported encoding: float"},
        {"key,type,encoding,value\nns,namespace,,\nk,data,hex2bin,abc\n",
         "Line 3: Invalid data length for hex2bin. Should be multiple of 2."},
        {"key,type,encoding,value\nns,namespace,,\nk,data,base64,ab$=\n",
         "Line 3: Invalid base64 value"},
        {"key,type,encoding,value\nns,namespace,,\nk,file,binary,no_such_file.bin\n",
         "Line 3: cannot read file `no_such_file.bin`"},
        {"key,type,encoding,value\nns,namespace,,\nk,file,binary,folder\n",
         "Line 3: cannot read file `folder`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        testing_support::ScopedCurrentDir cwd(dir.path());
        // The directory named folder makes a file row that names a directory fail with the same
        // message as a missing file.
        std::filesystem::create_directory(dir / "folder");
        NvsPartitionGenerator generator("out.bin", 0x4000);
        EXPECT_EQ(errorOf([&] { writeNvsCsvRows(generator, parseNvsCsv(c.text)); }), c.message);
    }
}

TEST(WriteNvsCsvRows, FileRowsReadTheirBytesRelativeToTheWorkingDirectory) {
    TempDir dir;
    testing_support::ScopedCurrentDir cwd(dir.path());
    // The raw file holds a zero byte, a comma and CR LF, so the test shows that file rows take the
    // bytes unchanged.
    testing_support::writeFile(dir / "value.bin", std::string("a\0b,\r\n", 6));
    testing_support::writeFile(dir / "value.txt", "0a0b");
    {
        NvsPartitionGenerator generator("out.bin", 0x4000);
        writeNvsCsvRows(generator, parseNvsCsv("key,type,encoding,value\n"
                                               "ns,namespace,,\n"
                                               "raw,file,binary,value.bin\n"
                                               "hex,file,hex2bin,value.txt\n"));
        // Slots are 32 bytes each, starting at offset 64. Slot 0 is the namespace, slots 1–2 are
        // the raw blob chunk and its data, slot 3 is its index entry, and slots 4–5 are the hex
        // chunk. Byte 24 of a chunk header holds its size.
        const NvsPage& page = generator.currentPage();
        EXPECT_EQ(page.buffer[64 + 32 + 24], 6);  // size of the raw chunk
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.buffer.data() + 64 + 64), 6),
                  std::string("a\0b,\r\n", 6));
        EXPECT_EQ(page.buffer[64 + 4 * 32 + 24], 2);  // hex chunk: 2 bytes
        EXPECT_EQ(page.buffer[64 + 5 * 32], 0x0A);
        EXPECT_EQ(page.buffer[64 + 5 * 32 + 1], 0x0B);
    }
}

}  // namespace
