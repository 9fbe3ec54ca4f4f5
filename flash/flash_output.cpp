// Reading the flasher's output into lines, stages and percentages.
#include "flash/flash_output.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

bool isBreak(char c) {
    return c == '\r' || c == '\n';
}

bool contains(const std::string& line, const char* phrase) {
    return line.find(phrase) != std::string::npos;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads a run of digits at `at` into `value`, saturating at kMaxPercent + 1: only "more than
// 100" matters for a number that large. False when no digit is there.
constexpr int kMaxPercent = 100;
bool readNumber(std::string_view text, std::size_t& at, int& value) {
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && isDigit(text[at])) {
        if (value <= kMaxPercent)
            value = value * 10 + (text[at] - '0');
        ++at;
    }
    if (value > kMaxPercent)
        value = kMaxPercent + 1;
    return at > start;
}

bool skipPhrase(std::string_view text, std::size_t& at, std::string_view phrase) {
    if (text.substr(at, phrase.size()) != phrase)
        return false;
    at += phrase.size();
    return true;
}

// "Writing at 0x" and at least one hex digit; `at` ends after the digits.
bool skipAddress(std::string_view text, std::size_t& at) {
    if (!skipPhrase(text, at, "Writing at 0x"))
        return false;
    const std::size_t digits = at;
    while (at < text.size() && isHexDigit(text[at]))
        ++at;
    return at > digits;
}

// v3/v4: "Writing at 0x9000 (30 %)" or "Writing at 0x9000... (30 %)"; blank before % optional.
std::optional<int> parenthesisedPercent(std::string_view text, std::size_t at) {
    int value = 0;
    if (!skipAddress(text, at))
        return std::nullopt;
    skipPhrase(text, at, "...");
    if (!skipPhrase(text, at, " (") || !readNumber(text, at, value))
        return std::nullopt;
    skipPhrase(text, at, " ");
    if (!skipPhrase(text, at, "%)"))
        return std::nullopt;
    return value;
}

// v5: "Writing at 0x9000 [==>   ]  27.0% 65536/242948 bytes..." (integer part taken).
// `close` caches the next ']' between calls at rising positions: many starts before one far
// bracket must not scan the line once per start.
std::optional<int> barPercent(std::string_view text, std::size_t at, std::size_t& close) {
    int value = 0;
    if (!skipAddress(text, at) || !skipPhrase(text, at, " ["))
        return std::nullopt;
    if (close != std::string_view::npos && close < at)
        close = text.find(']', at);
    if (close == std::string_view::npos)
        return std::nullopt;
    at = close + 1;
    while (at < text.size() && text[at] == ' ')
        ++at;
    if (!readNumber(text, at, value))
        return std::nullopt;
    if (at < text.size() && text[at] == '.') {
        int fraction = 0;
        std::size_t after = at + 1;
        if (readNumber(text, after, fraction))
            at = after;
    }
    if (!skipPhrase(text, at, "%"))
        return std::nullopt;
    return value;
}

// The first place in the line where `form` reads a percentage.
template <typename Form>
std::optional<int> findPercent(std::string_view text, Form form) {
    for (std::size_t at = text.find("Writing at 0x"); at != std::string_view::npos;
         at = text.find("Writing at 0x", at + 1)) {
        if (const std::optional<int> value = form(text, at))
            return value;
    }
    return std::nullopt;
}

// The percentage of a "Writing at" line, at most 101 for any larger number, or nothing when
// the line carries none in a known form.
std::optional<int> writingPercent(const std::string& line) {
    if (const std::optional<int> value = findPercent(line, parenthesisedPercent))
        return value;
    std::size_t close = 0;
    return findPercent(line, [&close](std::string_view text, std::size_t at) {
        return barPercent(text, at, close);
    });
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
    // Handed-out text is dropped once it is at least half the buffer: amortised linear.
    if (start > 0 && start >= pending.size() / 2) {
        pending.erase(0, start);
        scanned -= start;
        start = 0;
    }
    pending.append(data, strnlen(data, size));
}

bool OutputLineSplitter::nextLine(std::string& line) {
    for (;;) {
        std::size_t pos = std::max(start, scanned);
        while (pos < pending.size() && !isBreak(pending[pos]))
            ++pos;
        if (pos == pending.size()) {
            scanned = pending.size();
            return false;
        }
        std::size_t next = pos + 1;
        if (next < pending.size() && isBreak(pending[next]))
            ++next;
        line.assign(pending, start, pos - start);
        start = next;
        scanned = next;
        if (!line.empty())
            return true;
    }
}

std::string OutputLineSplitter::takeRest() {
    std::string rest = pending.substr(start);
    pending.clear();
    start = 0;
    scanned = 0;
    return rest;
}
