// The flasher's output, cut into chunks in any way: the same lines come out as from the whole
// text at once and as from a plain split at line breaks, and every line maps to a stage of the
// output (1..7) with a nominal percentage in its range.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash/flash_output.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

struct Split {
    std::vector<std::string> lines;
    std::string rest;
    bool operator==(const Split&) const = default;
};

Split splitChunks(const std::string& text, const std::vector<std::size_t>& cuts) {
    OutputLineSplitter splitter;
    Split result;
    std::string line;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : text.size();
        splitter.append(text.data() + at, end - at);
        at = end;
        while (splitter.nextLine(line))
            result.lines.push_back(line);
    }
    result.rest = splitter.takeRest();
    return result;
}

// Lines are what lies between line-break characters, empty ones dropped; the rest is the text
// after the last break.
Split reference(const std::string& text) {
    Split result;
    std::string current;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            if (!current.empty())
                result.lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    result.rest = current;
    return result;
}

void checkLine(const std::string& line) {
    const std::string clean = stripAnsiCsi(line);
    FUZZ_CHECK(clean.size() <= line.size());
    FUZZ_CHECK(stripAnsiCsi(clean).size() <= clean.size());
    const std::optional<OutputLineRule> rule = matchOutputLine(clean);
    if (!rule)
        return;
    const int stage = static_cast<int>(rule->stage);
    FUZZ_CHECK(stage >= static_cast<int>(BurnStage::Connecting) &&
               stage <= static_cast<int>(BurnStage::Resetting));
    FUZZ_CHECK(rule->nominal >= 0 && rule->nominal <= 100);
    if (rule->stage == BurnStage::Writing)
        FUZZ_CHECK(rule->nominal >= 40 && rule->nominal <= 90);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::size_t cutCount = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cutCount; ++i)
        cuts.push_back(provider.ConsumeIntegral<std::uint16_t>());
    std::string text = provider.ConsumeRemainingBytesAsString();
    // A zero byte ends the text of its chunk by design, so chunkings differ only without one.
    std::replace(text.begin(), text.end(), '\0', ' ');
    for (std::size_t& cut : cuts)
        cut = text.empty() ? 0 : cut % (text.size() + 1);
    std::sort(cuts.begin(), cuts.end());

    const Split whole = splitChunks(text, {});
    FUZZ_CHECK(whole == reference(text));
    FUZZ_CHECK(splitChunks(text, cuts) == whole);
    for (const std::string& line : whole.lines) {
        FUZZ_CHECK(!line.empty() && line.find_first_of("\r\n") == std::string::npos);
        checkLine(line);
    }
    checkLine(whole.rest);
    return 0;
}
