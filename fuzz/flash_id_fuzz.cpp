// flash_id output of any bytes: facts are "未知" or short texts of the right shape taken from
// the output, and for short outputs the same as the regular expressions the parser replaced.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "devices/flash_id_parser.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// Longest output also read with std::regex: it recurses per character, so it is kept short.
constexpr std::size_t kReferenceLimit = 1024;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<std::string> group(const std::string& text, const std::regex& expression) {
    std::smatch match;
    if (!std::regex_search(text, match, expression) || !match[1].matched)
        return std::nullopt;
    return match[1].str();
}

// The facts as the regular expressions of earlier versions read them, with today's rule for
// blank and overlong values.
EspDeviceInfo reference(const std::string& text) {
    static const std::regex chip(R"(Chip is (.+?)\s)");
    static const std::regex chipType(R"(Chip type:[ \t]+(.+?)\s)");
    static const std::regex mac(R"(MAC: ([0-9A-Fa-f:]+))");
    static const std::regex paddedMac(R"(MAC:[ \t]+([0-9A-Fa-f:]+))");
    static const std::regex flashSize(R"(Detected flash size: (\d+.+))");
    auto keep = [](std::string& fact, const std::optional<std::string>& value) {
        if (value && value->size() <= kMaxFactLength &&
            value->find_first_not_of(" \t") != std::string::npos)
            fact = *value;
    };
    EspDeviceInfo info;
    std::optional<std::string> value = group(text, chip);
    keep(info.chipType, value ? value : group(text, chipType));
    value = group(text, mac);
    keep(info.mac, value ? value : group(text, paddedMac));
    keep(info.flashSize, group(text, flashSize));
    return info;
}

void checkFact(const std::string& fact, const std::string& output) {
    if (fact == kUnknownFactText)
        return;
    FUZZ_CHECK(!fact.empty() && fact.size() <= kMaxFactLength);
    FUZZ_CHECK(fact.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(output.find(fact) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    const EspDeviceInfo info = parseFlashIdOutput(output);
    checkFact(info.chipType, output);
    checkFact(info.mac, output);
    checkFact(info.flashSize, output);
    if (info.chipType != kUnknownFactText) {
        // One word: white space only possibly first.
        for (std::size_t i = 1; i < info.chipType.size(); ++i)
            FUZZ_CHECK(!isSpace(info.chipType[i]));
    }
    if (info.mac != kUnknownFactText)
        FUZZ_CHECK(info.mac.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos);
    if (info.flashSize != kUnknownFactText)
        FUZZ_CHECK(info.flashSize[0] >= '0' && info.flashSize[0] <= '9' && info.flashSize.size() >= 2);
    FUZZ_CHECK(!info.isCollecting && !info.isValid);

    if (size <= kReferenceLimit) {
        const EspDeviceInfo expected = reference(output);
        FUZZ_CHECK(info.chipType == expected.chipType);
        FUZZ_CHECK(info.mac == expected.mac);
        FUZZ_CHECK(info.flashSize == expected.flashSize);
    }
    return 0;
}
