// Reading a board's facts out of flash_id output (esptool v3 to v5), of any length.
#include "devices/flash_id_parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/devices/devices_test_support.hpp"

using devices_test::loadCapture;

namespace {

// Inserts a CR before each LF, so "a\nb" becomes "a\r\nb".
std::string withCrLf(const std::string& text) {
    std::string result;
    for (const char c : text) {
        if (c == '\n')
            result += '\r';
        result += c;
    }
    return result;
}

}  // namespace

// Each capture is parsed with LF and with CR LF line ends and must give the same facts either way.
TEST(ParseFlashIdOutput, ReadsCapturesOfEveryEsptoolLine) {
    const struct {
        const char* file;
        const char* chip;
        const char* mac;
        const char* flashSize;
    } cases[] = {
        {"v4.8.1-flash_id.txt", "ESP32-C3", "58:cf:79:a1:b2:c3", "4MB"},
        {"v5.3.1-flash_id.txt", "ESP32-C3", "58:cf:79:a1:b2:c3", "4MB"},
        // Write captures: the chip and MAC lines are the same; "Auto-detected Flash size" is
        // not the query's "Detected flash size".
        {"v3.3.3-write_flash.txt", "ESP32-C3", "58:cf:79:a1:b2:c3", "未知"},
        {"v5.3.1-write_flash-term.txt", "ESP32-C3", "58:cf:79:a1:b2:c3", "未知"},
        {"v4.8.1-flash_id-fail-connect.txt", "未知", "未知", "未知"},
        {"v5.3.1-flash_id-noport.txt", "未知", "未知", "未知"},
    };
    for (const auto& c : cases) {
        for (const bool crLf : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (crLf ? " (CR LF)" : ""));
            const std::string output = loadCapture(c.file);
            const EspDeviceInfo info = parseFlashIdOutput(crLf ? withCrLf(output) : output);
            EXPECT_EQ(info.chipType, c.chip);
            EXPECT_EQ(info.mac, c.mac);
            EXPECT_EQ(info.flashSize, c.flashSize);
            // The parser leaves both flags false, even for a capture that has all three facts.
            EXPECT_FALSE(info.isCollecting);
            EXPECT_FALSE(info.isValid);
        }
    }
}

TEST(ParseFlashIdOutput, HandlesLineFormsAndMissingValues) {
    const struct {
        const char* name;
        const char* output;
        const char* chip;
        const char* mac;
        const char* flashSize;
    } cases[] = {
        {"v3 line, upper-case MAC kept", "Chip is ESP32-S3 (revision v0.1)\nMAC: AA:BB:CC:00:11:22\n",
         "ESP32-S3", "AA:BB:CC:00:11:22", "未知"},
        {"v5 tabs after the labels", "Chip type:\tESP32-S2 (revision v1.0)\nMAC:\t\t7c:df:a1:00:00:01\n", "ESP32-S2",
         "7c:df:a1:00:00:01", "未知"},
        {"v5 label without a value does not reach into the next line", "Chip type:\nESP32-C3 x\nMAC:   \n58:cf\n",
         "未知", "未知", "未知"},
        {"the older form wins over v5's", "Chip type:   ESP32-S3 (x)\nChip is ESP32 (revision 1)\n", "ESP32", "未知",
         "未知"},
        {"chip without a MAC line", "Chip is ESP32-C3 (QFN32)\nDetected flash size: 8MB\r\n", "ESP32-C3", "未知",
         "8MB"},
        {"flash size keeps the rest of its line", "Detected flash size: 16MB (guessed)\n", "未知", "未知",
         "16MB (guessed)"},
        {"chip name at the very end has no white space after it", "Chip is ESP32", "未知", "未知", "未知"},
        {"nothing", "", "未知", "未知", "未知"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken together, the cases show the rules. A chip name is the word after its label and
        // needs white space after it, a MAC is kept as printed, and a flash size is the rest of
        // its line without the CR.
        const EspDeviceInfo info = parseFlashIdOutput(c.output);
        EXPECT_EQ(info.chipType, c.chip);
        EXPECT_EQ(info.mac, c.mac);
        EXPECT_EQ(info.flashSize, c.flashSize);
    }
}

namespace {

// Runs `body` on a thread of its own: a thread's stack is smaller than the main one's (1 MiB on
// Windows), so a parser that recursed per character would crash here.
void onThread(const std::function<void()>& body) {
    std::thread thread(body);
    thread.join();
}

// Joins the three facts so a whole result compares in one assertion, for example "未知 | 未知 | 未知".
std::string facts(const EspDeviceInfo& info) {
    return info.chipType + " | " + info.mac + " | " + info.flashSize;
}

// Length of the long inputs below; with onThread, per-character recursion over this many
// characters is meant to exceed the thread's stack.
constexpr std::size_t kLongLine = 300000;

}  // namespace

// No input here holds a fact the parser accepts, so each must give exactly the facts of the
// connect-failure capture.
TEST(ParseFlashIdOutput, LongLinesGiveTheFactsOfAnUnreadableAnswer) {
    const std::string unreadable = facts(parseFlashIdOutput(loadCapture("v4.8.1-flash_id-fail-connect.txt")));
    ASSERT_EQ(unreadable, "未知 | 未知 | 未知");
    const std::string junk(kLongLine, 'x');
    const std::string blanks(kLongLine, ' ');
    const struct {
        const char* name;
        std::string output;
    } cases[] = {
        {"one long line", junk + "\n"},
        {"chip label and a long word", "Chip is " + junk + " (QFN32)\n"},
        {"padded chip label and a long word", "Chip type:  " + junk + "\n"},
        {"padded chip label and long padding", "Chip type:" + blanks + "x"},
        {"MAC label and a long run", "MAC: " + std::string(kLongLine, 'a') + "\n"},
        {"padded MAC label and long padding", "MAC:" + blanks + "\n58:cf"},
        {"flash size and a long rest", "Detected flash size: 4" + junk + "\r\n"},
        {"many labels without values", [] {
             // Repeats a block of labels, none with an accepted value, until the text reaches
             // kLongLine characters.
             std::string output;
             while (output.size() < kLongLine)
                 output += "Chip is \nMAC: \t-\nChip type:\nDetected flash size: x\n";
             return output;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result;
        // Parsing runs on its own thread so deep recursion shows up as a crash instead of fitting
        // in the larger main stack.
        onThread([&] { result = facts(parseFlashIdOutput(c.output)); });
        EXPECT_EQ(result, unreadable);
    }
}

// Padding of any length between a label and its value is skipped; only an over-long value is
// refused.
TEST(ParseFlashIdOutput, LongPaddingBeforeAValueIsRead) {
    std::string result;
    onThread([&] {
        result = facts(parseFlashIdOutput("Chip type:" + std::string(kLongLine, ' ') + "ESP32-C3 x\n" +
                                          "MAC:" + std::string(kLongLine, '\t') + "58:cf:79:a1:b2:c3\n"));
    });
    EXPECT_EQ(result, "ESP32-C3 | 58:cf:79:a1:b2:c3 | 未知");
}

TEST(ParseFlashIdOutput, LongLineBeforeTheAnswerChangesNothing) {
    for (const char* capture : {"v4.8.1-flash_id.txt", "v5.3.1-flash_id.txt"}) {
        SCOPED_TRACE(capture);
        const std::string output = loadCapture(capture);
        const std::string expected = facts(parseFlashIdOutput(output));
        ASSERT_EQ(expected, "ESP32-C3 | 58:cf:79:a1:b2:c3 | 4MB");
        std::string result;
        onThread([&] {
            // A long line ending in CR LF before the capture must not hide or change the facts
            // after it.
            result = facts(parseFlashIdOutput(std::string(kLongLine, '=') + "\r\n" + output));
        });
        EXPECT_EQ(result, expected);
    }
}

// The limit is inclusive: a value of exactly kMaxFactLength characters is taken, and one more
// gives 未知 instead of a cut value.
TEST(ParseFlashIdOutput, FactsLongerThanTheLimitAreNotTaken) {
    const std::string fits(kMaxFactLength, 'C');
    const std::string over(kMaxFactLength + 1, 'C');
    const struct {
        std::string output;
        const char* chip;  // "fits" stands for the text of kMaxFactLength characters
    } cases[] = {
        {"Chip is " + fits + " x", "fits"},
        {"Chip is " + over + " x", "未知"},
        {"Chip type: " + fits + "\n", "fits"},
        {"Chip type: " + over + "\n", "未知"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // The "fits" marker maps back to the long expected string.
        EXPECT_EQ(parseFlashIdOutput(c.output).chipType, std::string(c.chip) == "fits" ? fits : c.chip);
    }
    // The MAC has exactly kMaxFactLength characters. For example, a limit of 5 would give "aaa:b",
    // and appending c makes it one too long.
    const std::string mac = std::string(kMaxFactLength - 2, 'a') + ":b";
    EXPECT_EQ(parseFlashIdOutput("MAC: " + mac + "\n").mac, mac);
    EXPECT_EQ(parseFlashIdOutput("MAC: " + mac + "c\n").mac, "未知");
    // Likewise, a flash size of exactly the limit is kept whole, and one extra character rejects
    // it.
    const std::string size = "1" + std::string(kMaxFactLength - 1, 'M');
    EXPECT_EQ(parseFlashIdOutput("Detected flash size: " + size + "\n").flashSize, size);
    EXPECT_EQ(parseFlashIdOutput("Detected flash size: " + size + "B\n").flashSize, "未知");
}
