// Shared by the NVS library and korvel-nvs tests: the golden cases of tests/data/nvs and a
// byte comparison that says where two images part.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nvs_test {

struct GoldenCase {
    std::string name;
    std::string size;  // partition size as text
    int version = 2;   // 1 or 2
    std::string what;
};

// Test listings show the case's name instead of the struct's bytes.
inline void PrintTo(const GoldenCase& c, std::ostream* out) {
    *out << c.name;
}

inline std::filesystem::path dataDir() {
    // KORVEL_NVS_DATA_DIR is tests/data/nvs, with the drive wine reaches build paths through.
    return std::filesystem::path(KORVEL_NVS_DATA_DIR);
}

// The table of cases.tsv: name, size, version, what (first line is the header).
inline std::vector<GoldenCase> loadGoldenCases() {
    std::vector<GoldenCase> cases;
    std::ifstream in(dataDir() / "cases.tsv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        std::istringstream fields(line);
        GoldenCase c;
        std::string version;
        std::getline(fields, c.name, '\t');
        std::getline(fields, c.size, '\t');
        std::getline(fields, version, '\t');
        std::getline(fields, c.what);
        c.version = std::stoi(version);
        cases.push_back(c);
    }
    return cases;
}

inline std::string goldenCaseName(const testing::TestParamInfo<GoldenCase>& info) {
    return info.param.name;
}

// Success when the images are equal; otherwise the first differing offset (with page and
// slot), both bytes, the number of differing bytes and the sizes.
inline testing::AssertionResult sameImage(const std::string& expected, const std::string& actual) {
    const std::size_t common = std::min(expected.size(), actual.size());
    std::size_t first = common;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < common; ++i) {
        if (expected[i] != actual[i]) {
            if (first == common)
                first = i;
            ++differing;
        }
    }
    if (first == common && expected.size() == actual.size())
        return testing::AssertionSuccess();
    auto result = testing::AssertionFailure();
    result << "sizes: expected " << expected.size() << ", actual " << actual.size();
    if (first < common) {
        const std::size_t inPage = first % 4096;
        char where[160];
        std::snprintf(where, sizeof where,
                      "; first difference at offset 0x%zx (page %zu, %s %zu): expected 0x%02X, "
                      "actual 0x%02X; %zu bytes differ",
                      first, first / 4096, inPage < 64 ? "header/bitmap byte" : "slot",
                      inPage < 64 ? inPage : (inPage - 64) / 32,
                      static_cast<unsigned char>(expected[first]),
                      static_cast<unsigned char>(actual[first]), differing);
        result << where;
    }
    return result;
}

// A path as the UTF-8 text the generator takes.
inline std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace nvs_test
