// Facts of a board from "flash_id" output, matched by hand: a backtracking matcher recursed once
// per character and a line of a few thousand characters overflowed a thread's stack.
#include "devices/flash_id_parser.hpp"

#include <optional>
#include <string_view>

namespace {

struct Span {
    std::size_t begin;
    std::size_t end;
};

// White space as the C locale's isspace sees it.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isMacChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

// The shortest text of at least one character starting at `at`, inside one line, that is
// followed by white space: the first word, or a lone blank when a blank starts it.
std::optional<Span> wordAt(std::string_view text, std::size_t at) {
    if (at >= text.size() || isLineEnd(text[at]))
        return std::nullopt;
    std::size_t end = at + 1;
    while (end < text.size() && !isSpace(text[end]))
        ++end;
    if (end == text.size())
        return std::nullopt;
    return Span{at, end};
}

// Blanks after a label: the value is tried after all of them, then after one fewer each time,
// so a label followed only by blanks before the line end yields one blank.
std::optional<Span> wordAfterBlanks(std::string_view text, std::size_t at) {
    std::size_t blanks = 0;
    while (at + blanks < text.size() && isBlank(text[at + blanks]))
        ++blanks;
    for (std::size_t taken = blanks; taken >= 1; --taken) {
        if (const std::optional<Span> word = wordAt(text, at + taken))
            return word;
    }
    return std::nullopt;
}

std::optional<Span> macAt(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && isMacChar(text[end]))
        ++end;
    if (end == at)
        return std::nullopt;
    return Span{at, end};
}

std::optional<Span> macAfterBlanks(std::string_view text, std::size_t at) {
    std::size_t blanks = 0;
    while (at + blanks < text.size() && isBlank(text[at + blanks]))
        ++blanks;
    if (blanks == 0)
        return std::nullopt;
    return macAt(text, at + blanks);
}

// A digit and at least one more character, up to the end of the line.
std::optional<Span> sizeAt(std::string_view text, std::size_t at) {
    if (at >= text.size() || !isDigit(text[at]))
        return std::nullopt;
    std::size_t end = at + 1;
    while (end < text.size() && !isLineEnd(text[end]))
        ++end;
    if (end - at < 2)
        return std::nullopt;
    return Span{at, end};
}

// The value after the first occurrence of `label` that has one, or nothing.
template <typename Matcher>
std::optional<Span> findAfter(std::string_view text, std::string_view label, Matcher match) {
    for (std::size_t at = text.find(label); at != std::string_view::npos;
         at = text.find(label, at + 1)) {
        if (const std::optional<Span> value = match(text, at + label.size()))
            return value;
    }
    return std::nullopt;
}

// A value of nothing but blanks (a label padded to the end of its line) or longer than any
// fact the flasher prints is no fact.
void setFact(std::string& fact, std::string_view text, const std::optional<Span>& value) {
    if (!value || value->end - value->begin > kMaxFactLength)
        return;
    const std::string_view found = text.substr(value->begin, value->end - value->begin);
    if (found.find_first_not_of(" \t") == std::string_view::npos)
        return;
    fact.assign(found);
}

}  // namespace

EspDeviceInfo parseFlashIdOutput(const std::string& output) {
    const std::string_view text(output);
    EspDeviceInfo info;
    // esptool v5 prints "Chip type:" and "MAC:" padded with blanks to a column; the older form
    // wins where both occur. Only blanks and tabs pad, so a label without a value never takes
    // the next line.
    std::optional<Span> chip = findAfter(text, "Chip is ", wordAt);
    if (!chip)
        chip = findAfter(text, "Chip type:", wordAfterBlanks);
    std::optional<Span> mac = findAfter(text, "MAC: ", macAt);
    if (!mac)
        mac = findAfter(text, "MAC:", macAfterBlanks);
    setFact(info.chipType, text, chip);
    setFact(info.mac, text, mac);
    setFact(info.flashSize, text, findAfter(text, "Detected flash size: ", sizeAt));
    return info;
}
