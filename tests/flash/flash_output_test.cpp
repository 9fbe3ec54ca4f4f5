// Flasher output reading: colour codes removed, lines split, each line mapped to a step.
#include "flash/flash_output.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The complete lines, plus any trailing text that no break has ended yet.
struct SplitResult {
    std::vector<std::string> lines;
    std::string rest;
};

// Feeds the chunks one at a time, as output arrives from a pipe, and drains every complete line
// after each append. A break split across two chunks is therefore exercised. takeRest then
// collects the unterminated tail.
SplitResult split(const std::vector<std::string>& chunks) {
    OutputLineSplitter splitter;
    SplitResult result;
    std::string line;
    for (const std::string& chunk : chunks) {
        splitter.append(chunk.data(), chunk.size());
        while (splitter.nextLine(line))
            result.lines.push_back(line);
    }
    result.rest = splitter.takeRest();
    return result;
}

// `text` cut into pieces of `size` bytes.
std::vector<std::string> chunked(const std::string& text, std::size_t size) {
    // The last piece may be shorter. "abcde" in pieces of 2 gives "ab", "cd", "e".
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += size)
        chunks.push_back(text.substr(at, size));
    return chunks;
}

// Runs `body` on a thread of its own: a thread's stack is smaller than the main one's (1 MiB on
// Windows), so a parser that recursed per character would crash here.
void onThread(const std::function<void()>& body) {
    std::thread thread(body);
    thread.join();
}

// Encodes a match as "<stage as int>/<nominal>", for example "5/55", so that whole tables compare
// as strings.
std::string stepOf(const std::string& line) {
    const std::optional<OutputLineRule> rule = matchOutputLine(line);
    if (!rule)
        return "none";
    return std::to_string(static_cast<int>(rule->stage)) + "/" + std::to_string(rule->nominal);
}

// Shared by every long-input case of both the splitter and the matcher.
constexpr std::size_t kLongLine = 300000;

}  // namespace

// Any ESC [ sequence is removed, whatever its parameters and final letter, including the ?25l
// form. A bare ESC [ at the end is dropped as well. An ESC followed by anything other than [
// stays.
TEST(StripAnsiCsi, RemovesControlSequencesOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain [text] 50%", "plain [text] 50%"},
        {"\x1b[0;33mWarning:\x1b[0m x", "Warning: x"},
        {"\x1b[1A\x1b[2K\x1b[1A\x1b[2KStub flasher running.", "Stub flasher running."},
        {"\x1b[KWriting", "Writing"},
        {"\x1b[?25lhidden\x1b[?25h", "hidden"},
        {"tail \x1b[", "tail "},
        {"\x1b" "x", "\x1b" "x"},  // not a CSI sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(stripAnsiCsi(c.in), c.out);
    }
}

// ---------------------------------------------------------------------------------------------
// Line splitting


TEST(OutputLineSplitter, SplitsAtOneBreakOfAtMostTwoCharacters) {
    using Lines = std::vector<std::string>;
    // A break is LF, CRLF, a lone CR, or LF CR. A CR at the end of a chunk is held until the next
    // chunk shows whether an LF follows. Empty lines are never emitted, so in "Writing\r" +
    // "\r\nLeaving" the second break yields nothing and "Leaving" stays as the rest. A zero byte
    // ends the chunk, so "two\n" is lost, and the next chunk's LF closes "one".
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        Lines lines;
        std::string rest;
    } cases[] = {
        {"lf", {"a\nb\n"}, {"a", "b"}, ""},
        {"crlf", {"a\r\nb\r\n"}, {"a", "b"}, ""},
        {"lone cr", {"50 %\r60 %\r"}, {"50 %", "60 %"}, ""},
        {"cr at end of chunk, lf at start of next", {"Writing\r", "\nWrote\n"}, {"Writing", "Wrote"}, ""},
        {"cr then crlf across chunks", {"Writing\r", "\r\nLeaving"}, {"Writing"}, "Leaving"},
        {"break split inside a chunk pair", {"ab", "c\r", "\n"}, {"abc"}, ""},
        {"empty lines dropped", {"\n\n\r\n\r\rx\n"}, {"x"}, ""},
        {"lf cr counts as one break", {"a\n\rb\n"}, {"a", "b"}, ""},
        {"no final break", {"Hard resetting"}, {}, "Hard resetting"},
        {"v5 progress", {"\rWriting at 0x0 [ ] 0.0% 0/1 bytes... \n"}, {"Writing at 0x0 [ ] 0.0% 0/1 bytes... "}, ""},
        {"zero byte ends the chunk's text", {std::string("one\0two\n", 8), "\n"}, {"one"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitResult r = split(c.chunks);
        EXPECT_EQ(r.lines, c.lines);
        EXPECT_EQ(r.rest, c.rest);
    }
}

// The expected values fit nominal = 40 + half the percentage, truncated and capped at 90: 30 %
// gives 55, 27.9 % gives 53.95, so 53, and a huge value gives 90. A Writing line with no readable
// percentage, including "27.%", gives 65. A line that also holds "Wrote" reads as stage 6 at 90.
TEST(MatchOutputLine, ReadsThePercentageOfWritingLines) {
    const struct {
        const char* line;
        const char* step;  // stage code / nominal percentage, or none
    } cases[] = {
        {"Writing at 0x00010000 (30 %)", "5/55"},
        {"Writing at 0x00010000 (030%)", "5/55"},
        {"Writing at 0x00010000... (0 %)", "5/40"},
        {"Writing at 0x00010000 (30 )", "5/65"},           // no percent sign
        {"Writing at 0x (30 %)", "5/65"},                  // no address digits
        {"Writing at 0x00010000 (%)", "5/65"},
        {"Writing at 0x1 [==] 27.%", "5/65"},              // a point without decimals
        {"Writing at 0x1 [==  27.0% 1/2 bytes", "5/65"},   // bar never closed
        {"Writing at 0x1 []27.9%", "5/53"},
        {"Writing at 0x1 [] 99999999999999999999999999999.5%", "5/90"},
        // Any later place in the line that reads as a percentage counts.
        {"Writing at 0xzz Writing at 0x10 (10 %)", "5/45"},
        {"Writing at 0x10 [=] x% Writing at 0x20 [==] 60%", "5/70"},
        {"Writing at 0x10 [=] 20% Writing at 0x20 (60 %)", "5/70"},  // the older form first
        {"Wrote 1 bytes (1 compressed) Writing at 0x1 (10 %)", "6/90"},
        {"Leaving...", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(stepOf(c.line), c.step);
    }
}

// The same classification at 300000 characters on a small stack. The "many starts" pair shows that
// a percentage after the last start still counts (10 % gives 45), while none gives 65. The
// colour-code case is stripped first, leaving a verify line at 6/95.
TEST(MatchOutputLine, ReadsLinesOfAnyLengthOnAThread) {
    const std::string hex(kLongLine, 'a');
    const std::string bar(kLongLine, '=');
    const std::string junk(kLongLine, 'x');
    const struct {
        const char* name;
        std::string line;
        const char* step;
    } cases[] = {
        {"long address", "Writing at 0x" + hex + " (30 %)", "5/55"},
        {"long address, no percentage", "Writing at 0x" + hex + " (30 ", "5/65"},
        {"long bar", "Writing at 0x1 [" + bar + "]  27.0% 1/2 bytes... ", "5/53"},
        {"bar never closed", "Writing at 0x1 [" + bar, "5/65"},
        {"long percentage", "Writing at 0x1 (" + std::string(kLongLine, '9') + " %)", "5/90"},
        {"unreadable writing line", "Writing at " + junk, "5/65"},
        {"many starts, no bar closed", [] {
             std::string line;
             while (line.size() < kLongLine)
                 line += "Writing at 0x1 [ ";
             return line;
         }(), "5/65"},
        {"many starts, one bar closed at the end", [] {
             std::string line;
             while (line.size() < kLongLine)
                 line += "Writing at 0x1 [ ";
             return line + "] 10%";
         }(), "5/45"},
        {"unrecognised", junk, "none"},
        {"colour codes", [] {
             std::string line;
             while (line.size() < kLongLine)
                 line += "\x1b[2K";
             return line + "Hash of data verified.";
         }(), "6/95"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string step;
        // step is captured by reference. Join happens before EXPECT_EQ reads it.
        onThread([&] { step = stepOf(stripAnsiCsi(c.line)); });
        EXPECT_EQ(step, c.step);
    }
}

// The text mixes CRLF, a lone CR and 1000 bare LFs, which are all dropped as empty lines, and ends
// with text that has no break. Pieces of 5 bytes cut breaks and long lines everywhere, 4096 is a
// typical read size, and the full size sends everything in one append. All three must give
// identical output.
TEST(OutputLineSplitter, LongLinesComeOutWholeHoweverTheyArrive) {
    const std::string longLine(kLongLine, 'x');
    const std::string text = "Connecting...\r\n" + longLine + "\r" + longLine + "y\n" +
                             std::string(1000, '\n') + "Writing at 0x1 (5 %)\r\nLeaving" +
                             longLine;
    const std::vector<std::string> lines = {"Connecting...", longLine, longLine + "y",
                                            "Writing at 0x1 (5 %)"};
    for (const std::size_t size : {std::size_t{5}, std::size_t{4096}, text.size()}) {
        SCOPED_TRACE(size);
        SplitResult result;
        const std::vector<std::string> chunks = chunked(text, size);
        onThread([&] { result = split(chunks); });
        EXPECT_EQ(result.lines, lines);
        EXPECT_EQ(result.rest, "Leaving" + longLine);
    }
}

// takeRest empties the buffer but leaves the splitter usable. New data does not join the taken
// rest, so the next line is "three", not "twthree", and a second takeRest returns an empty string.
TEST(OutputLineSplitter, KeepsReadingAfterTheRestIsTaken) {
    OutputLineSplitter splitter;
    std::string line;
    splitter.append("one\ntw", 6);
    ASSERT_TRUE(splitter.nextLine(line));
    EXPECT_EQ(line, "one");
    EXPECT_FALSE(splitter.nextLine(line));
    EXPECT_EQ(splitter.takeRest(), "tw");
    splitter.append("three\nfo", 8);
    ASSERT_TRUE(splitter.nextLine(line));
    EXPECT_EQ(line, "three");
    EXPECT_EQ(splitter.takeRest(), "fo");
    EXPECT_EQ(splitter.takeRest(), "");
}
