// Reading the flasher's output into lines, stages and percentages.
#include "flash/flash_output.hpp"

#include <cstring>
#include <regex>
#include <utility>

namespace {

bool isBreak(char c) {
    return c == '\r' || c == '\n';
}

bool contains(const std::string& line, const char* phrase) {
    return line.find(phrase) != std::string::npos;
}

// The percentage of a "Writing at" line, or nothing when the line carries none in a known form.
// Forms: "Writing at 0x9000 (30 %)", v3/v4 "Writing at 0x9000... (30 %)", and v5
// "Writing at 0x9000 [==>   ]  27.0% 65536/242948 bytes..." (integer part taken).
std::optional<int> writingPercent(const std::string& line) {
    static const std::regex parenthesised(R"(Writing at 0x[0-9a-fA-F]+(?:\.\.\.)? \((\d+) ?%\))");
    static const std::regex bar(R"(Writing at 0x[0-9a-fA-F]+ \[[^\]]*\] *(\d+)(?:\.\d+)?%)");
    std::smatch match;
    if ((std::regex_search(line, match, parenthesised) || std::regex_search(line, match, bar)) &&
        match[1].matched)
        return std::stoi(match[1].str());  // out_of_range for more digits than an int holds
    return std::nullopt;
}

}  // namespace

std::optional<OutputLineRule> matchOutputLine(const std::string& line) {
    if (contains(line, "Connecting..."))
        return OutputLineRule{BurnStage::Connecting, 10};
    if (contains(line, "Detecting chip type...") || contains(line, "Chip is ESP") ||
        contains(line, "Connected to ESP"))  // the last one is v5's wording
        return OutputLineRule{BurnStage::ChipDetected, 20};
    if (contains(line, "Erasing flash...") || contains(line, "Flash will be erased"))
        return OutputLineRule{BurnStage::Erasing, 30};
    if (contains(line, "Compressed") && contains(line, "bytes to"))
        return OutputLineRule{BurnStage::Compressing, 40};
    if (line.rfind("Writing at ", 0) == 0) {
        const std::optional<int> n = writingPercent(line);
        if (!n)
            return OutputLineRule{BurnStage::Writing, 65};
        const int clamped = *n > 100 ? 100 : *n;
        return OutputLineRule{BurnStage::Writing, 40 + (clamped * 50) / 100};
    }
    if (contains(line, "Wrote") && contains(line, "bytes") && contains(line, "compressed"))
        return OutputLineRule{BurnStage::Verifying, 90};
    if (contains(line, "Hash of data verified."))
        return OutputLineRule{BurnStage::Verifying, 95};
    if (contains(line, "Hard resetting"))
        return OutputLineRule{BurnStage::Resetting, 99};
    return std::nullopt;
}


std::string stripAnsiCsi(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        if (line[i] == '\x1b' && i + 1 < n && line[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < n && line[j] >= 0x30 && line[j] <= 0x3f)
                ++j;
            while (j < n && line[j] >= 0x20 && line[j] <= 0x2f)
                ++j;
            if (j < n && line[j] >= 0x40 && line[j] <= 0x7e)
                ++j;
            i = j;
            continue;
        }
        out += line[i++];
    }
    return out;
}

void OutputLineSplitter::append(const char* data, std::size_t size) {
    pending.append(data, strnlen(data, size));
}

bool OutputLineSplitter::nextLine(std::string& line) {
    for (;;) {
        std::size_t pos = 0;
        while (pos < pending.size() && !isBreak(pending[pos]))
            ++pos;
        if (pos == pending.size())
            return false;
        std::size_t consumed = pos + 1;
        if (consumed < pending.size() && isBreak(pending[consumed]))
            ++consumed;
        line.assign(pending, 0, pos);
        pending.erase(0, consumed);
        if (!line.empty())
            return true;
    }
}

std::string OutputLineSplitter::takeRest() {
    return std::exchange(pending, std::string());
}
