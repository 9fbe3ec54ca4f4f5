// EspFlasher: output interpretation, line splitting, runs against fake-esptool, and jobs.
#include "flash/esp_flasher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.hpp"
#include "net/sha256.hpp"
#include "config/app_config.hpp"
#include "flash/flash_completion.hpp"
#include "platform/system_names.hpp"
#include "tests/devices/devices_test_support.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using devices_test::countOf;
using testing_support::installFakeEsptool;
using testing_support::readFakeArgs;
using testing_support::readFakeEnv;
using testing_support::readFile;
using testing_support::StatusRecorder;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The path's UTF-8 bytes in a std::string.
std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A port name of this platform's form, and a second one.
std::string testPort() {
    // isValidPortName accepts only this platform's form, so COM5 is used where it passes and
    // /dev/ttyUSB5 elsewhere.
    return isValidPortName("COM5") ? "COM5" : "/dev/ttyUSB5";
}
std::string otherPort() {
    return isValidPortName("COM6") ? "COM6" : "/dev/ttyUSB6";
}

// 5 ms pauses keep runs short; silenceLimit keeps its default.
FlashTimings fastTimings() {
    FlashTimings timings;
    timings.restartPause = 5ms;
    timings.retryPause = 5ms;
    timings.recollectPause = 5ms;
    return timings;
}

// Polls for a condition the code under test will reach; the limit only guards against a hang.
bool waitUntil(const std::function<bool()>& condition) {
    // Polls every 2 ms for up to 30 s and returns false on timeout, so an ASSERT fails instead of
    // the test hanging.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Stage numbers 0..10 get names and any other number "?" plus the number; both sides of a stage
// comparison go through it, so a mismatch prints names.
std::string stageName(int stage) {
    static const char* const names[] = {"Preparing", "Connecting", "ChipDetected", "Erasing",
                                        "Compressing", "Writing", "Verifying", "Resetting",
                                        "Done", "Failed", "SecondStage"};
    return stage >= 0 && stage <= 10 ? names[stage] : "?" + std::to_string(stage);
}

struct CompletionCall {
    std::string port;
    std::string mac;
    std::string chipType;
    bool success = false;
    std::string message;
};

// Records completion calls; must outlive the flasher it is registered with.
class CompletionLog {
public:
    // The callback stores the call and notifies waiters before running after, so a throwing after
    // still leaves the call recorded and visible to waitForCalls.
    CompletionCallback callback(std::function<void()> after = {}) {
        return [this, after](const std::string& port, const std::string& mac,
                             const std::string& chipType, bool success, const std::string& message) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                recorded.push_back({port, mac, chipType, success, message});
            }
            changed.notify_all();
            if (after)
                after();
        };
    }
    // Waits up to 30 s for at least count recorded calls; false on timeout.
    bool waitForCalls(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return recorded.size() >= count; });
    }
    std::vector<CompletionCall> calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CompletionCall> recorded;
};

// Re-collection requests routed by setStatus while a (stand-in) collector exists.
std::mutex recollectMutex;
std::vector<std::string> recollectedPorts;
// Appends under recollectMutex; recollected returns a copy taken under the same lock.
void recordRecollect(const std::string& port) {
    std::lock_guard<std::mutex> lock(recollectMutex);
    recollectedPorts.push_back(port);
}
std::vector<std::string> recollected() {
    std::lock_guard<std::mutex> lock(recollectMutex);
    return recollectedPorts;
}

class RecollectObserver {
public:
    // Forgets ports recorded by earlier tests before installing the hook.
    RecollectObserver() {
        {
            std::lock_guard<std::mutex> lock(recollectMutex);
            recollectedPorts.clear();
        }
        setRecollectHook(&recordRecollect);
        // setStatus only asks whether a collector exists; any non-null pointer says yes.
        AppState::infoCollector = reinterpret_cast<EspInfoCollector*>(&sentinel);
    }
    // Empties both globals again so later tests run without a collector or a hook.
    ~RecollectObserver() {
        AppState::infoCollector = nullptr;
        setRecollectHook(nullptr);
    }

private:
    // Only the address matters.
    static inline char sentinel = 0;
};

// Status listener that throws once for a message with a given prefix (fault injection).
std::mutex injectedMutex;
std::vector<std::string> injectedMessages;
std::string throwPrefix;
// Every message is recorded; the first one with the prefix throws, and the prefix is cleared
// before the throw so later matching messages pass.
void throwingListener(const std::string& message) {
    std::lock_guard<std::mutex> lock(injectedMutex);
    injectedMessages.push_back(message);
    if (!throwPrefix.empty() && message.rfind(throwPrefix, 0) == 0) {
        throwPrefix.clear();
        throw std::runtime_error("injected");
    }
}
class ThrowingStatus {
public:
    explicit ThrowingStatus(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(injectedMutex);
        injectedMessages.clear();
        throwPrefix = prefix;
        setStatusListener(&throwingListener);
    }
    // Removing the listener ends the injection; recorded messages stay readable through messages()
    // until the next ThrowingStatus.
    ~ThrowingStatus() { setStatusListener(nullptr); }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(injectedMutex);
        return injectedMessages;
    }
};

bool containsMessage(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}
bool containsPrefix(const std::vector<std::string>& messages, const std::string& prefix) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}
// Returns messages.size() when the text is absent, which callers catch with ASSERT_LT against the
// size.
std::size_t indexOf(const std::vector<std::string>& messages, const std::string& text) {
    return static_cast<std::size_t>(std::find(messages.begin(), messages.end(), text) -
                                    messages.begin());
}

// The lines that reached the interpreter, from the status line's "烧录输出: " reports.
std::vector<std::string> interpretedLines(const std::vector<std::string>& messages) {
    // Strips the report prefix to get back the line the interpreter saw.
    const std::string prefix = "烧录输出: ";
    std::vector<std::string> lines;
    for (const std::string& m : messages)
        if (m.rfind(prefix, 0) == 0)
            lines.push_back(m.substr(prefix.size()));
    return lines;
}

std::vector<std::string> expectedArgs(const std::string& port, const std::string& chip,
                                      const std::string& address, const std::string& image) {
    // The order the flasher passes its arguments in, with address and image last.
    return {"--chip",       chip,   "--port",     port,     "--baud",       "921600",
            "--before",     "default_reset",      "--after", "hard_reset",  "write_flash",
            "--flash_mode", "dio",  "--flash_size", "detect", "--flash_freq", "40m",
            address,        image};
}

// ---------------------------------------------------------------------------------------------
// Interpretation of single lines

// The board needs these pauses: a restart after the firmware, time before a retry, and time
// before its facts can be read again.
TEST(FlashTimings, DefaultsGiveTheBoardTimeToRestart) {
    // A default-constructed FlashTimings, so the pauses the board needs are the ones checked.
    const FlashTimings defaults;
    EXPECT_EQ(defaults.restartPause, 5s);
    EXPECT_EQ(defaults.retryPause, 3s);
    EXPECT_EQ(defaults.recollectPause, 2s);
    EXPECT_EQ(defaults.silenceLimit, 120s);
}

TEST(InterpretOutputLine, SetsStageAndPercentInASingleStageJob) {
    // Writing percent is 40 + printed / 2: 30 % gives 55, 27.0 % gives 53, 0.0 % gives 40, 100 %
    // gives 90; above 100 stays at 90; a Writing line with no readable percentage gives 65. ANSI
    // sequences are removed before matching.
    const struct {
        const char* line;
        BurnStage stage;
        int percent;
    } cases[] = {
        {"Connecting....", BurnStage::Connecting, 10},
        {"Connecting......................................", BurnStage::Connecting, 10},
        {"Detecting chip type... ESP32-C3", BurnStage::ChipDetected, 20},
        {"Chip is ESP32-C3 (QFN32) (revision v0.4)", BurnStage::ChipDetected, 20},
        {"Connected to ESP32-C3 on COM5:", BurnStage::ChipDetected, 20},
        {"Erasing flash...", BurnStage::Erasing, 30},
        {"Flash will be erased from 0x00009000 to 0x0000efff...", BurnStage::Erasing, 30},
        {"Compressed 1048576 bytes to 654321...", BurnStage::Compressing, 40},
        {"Writing at 0x00010000 (30 %)", BurnStage::Writing, 55},
        {"Writing at 0x00008000 (100%)", BurnStage::Writing, 90},
        {"Writing at 0x00010000... (30 %)", BurnStage::Writing, 55},
        {"Writing at 0x00009000... (100 %)", BurnStage::Writing, 90},
        {"Writing at 0x00014374 [=======>                      ]  27.0% 65536/242948 bytes... ",
         BurnStage::Writing, 53},
        {"Writing at 0x00009000 [                              ]   0.0% 0/6282 bytes... ",
         BurnStage::Writing, 40},
        {"Writing at 0x0000f000 [==============================] 100.0% 6282/6282 bytes... ",
         BurnStage::Writing, 90},
        {"Writing at 0x00010000 (250 %)", BurnStage::Writing, 90},             // clamped
        {"Writing at 0x00010000 [===] 180.5% 1/1 bytes...", BurnStage::Writing, 90},
        {"Writing at 0x00010000  (30 %)", BurnStage::Writing, 65},            // two blanks
        {"Writing at 0x00010000.. (30 %)", BurnStage::Writing, 65},
        {"Writing at somewhere", BurnStage::Writing, 65},
        {"Wrote 1048576 bytes (654321 compressed) at 0x00000000 in 9.1 seconds", BurnStage::Verifying, 90},
        {"Hash of data verified.", BurnStage::Verifying, 95},
        {"Hard resetting via RTS pin...", BurnStage::Resetting, 99},
        {"Hard resetting with a watchdog...", BurnStage::Resetting, 99},
        {"\x1b[1A\x1b[2K\x1b[1A\x1b[2KConnected to ESP32-C3 on COM5:", BurnStage::ChipDetected, 20},
        {"\x1b[KWriting at 0x0000f000 [====] 100.0% 6282/6282 bytes... ", BurnStage::Writing, 90},
        {"\x1b[0;33mWarning:\x1b[0m Compressed 5 bytes to 3", BurnStage::Compressing, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EspFlasher flasher;
        flasher.interpretOutputLine(c.line);
        EXPECT_EQ(stageName(flasher.getStage()), stageName(static_cast<int>(c.stage)));
        EXPECT_EQ(flasher.getPercent(), c.percent);
        // The output text is the line with its ANSI CSI sequences removed.
        EXPECT_EQ(flasher.getOutputText(), stripAnsiCsi(c.line));
    }
}

TEST(InterpretOutputLine, UnrecognisedLineOnlyReplacesOutputText) {
    const char* const lines[] = {
        "Leaving...",
        "Compressed data follows",                 // "Compressed" without "bytes to"
        "  Writing at 0x00010000 (30 %)",           // not at the start of the line
        "Chip type:          ESP32-C3 (QFN32) (revision v0.4)",
        "A fatal error occurred: Failed to connect to ESP32-C3: No serial data received.",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EspFlasher flasher;
        // The Erasing line sets stage and 30 % first, so the test sees that the unrecognised line
        // changes neither.
        flasher.interpretOutputLine("Erasing flash...");
        flasher.interpretOutputLine(line);
        EXPECT_EQ(flasher.getStage(), static_cast<int>(BurnStage::Erasing));
        EXPECT_EQ(flasher.getPercent(), 30);
        EXPECT_EQ(flasher.getOutputText(), line);
    }
}

TEST(InterpretOutputLine, ReportsTheCleanLineOnTheStatusLine) {
    StatusRecorder status;
    EspFlasher flasher;
    flasher.interpretOutputLine("\x1b[0;33mWarning:\x1b[0m Deprecated");
    // A line that is empty once its escape sequences are stripped is not reported.
    flasher.interpretOutputLine("\x1b[1A\x1b[2K");  // nothing left: not a line
    EXPECT_EQ(status.messages(), std::vector<std::string>{"烧录输出: Warning: Deprecated"});
}

TEST(InterpretOutputLine, OversizedPercentageCountsAsFull) {
    // More digits than an int holds once threw out of the interpreter and stopped the reading
    // of the flasher's output.
    for (const char* line : {"Writing at 0x00010000 (99999999999 %)",
                             "Writing at 0x1 [=] 99999999999.5% 1/1 bytes..."}) {
        SCOPED_TRACE(line);
        EspFlasher flasher;
        // Both forms, bracketed and bar style, end at the clamped 90 and Writing stage.
        EXPECT_NO_THROW(flasher.interpretOutputLine(line));
        EXPECT_EQ(flasher.getStage(), static_cast<int>(BurnStage::Writing));
        EXPECT_EQ(flasher.getPercent(), 90);
    }
}

TEST(InterpretOutputLine, RepeatedPhraseMovesTheBarBack) {
    EspFlasher flasher;
    // Each recognised phrase sets stage and percent outright, so a later Connecting moves the bar
    // from 40 back to 10.
    flasher.interpretOutputLine("Compressed 10 bytes to 5...");
    flasher.interpretOutputLine("Connecting...");
    EXPECT_EQ(flasher.getPercent(), 10);
    EXPECT_EQ(flasher.getStage(), static_cast<int>(BurnStage::Connecting));
}

TEST(SetProgress, KeepsOutputTextForEmptyText) {
    EspFlasher flasher;
    flasher.setProgress(30, BurnStage::Erasing, "first");
    // An empty text keeps the earlier output text while percent and stage still change.
    flasher.setProgress(40, BurnStage::Compressing, "");
    flasher.setResultMessage("done");
    const BurnProgress p = flasher.getProgress();
    EXPECT_EQ(p.percent, 40);
    EXPECT_EQ(p.stage, static_cast<int>(BurnStage::Compressing));
    EXPECT_EQ(p.outputText, "first");
    EXPECT_EQ(p.resultMessage, "done");
}

// ---------------------------------------------------------------------------------------------
// Real esptool output replayed through the interpreter

std::string captureBody(const std::string& name) {
    const std::string text = readFile(std::filesystem::path(KORVEL_TESTDATA_DIR) / "esptool" / name);
    // Skips leading lines that start with '#'; a header line with no newline consumes the whole
    // text.
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == '#') {
        const std::size_t end = text.find('\n', pos);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return text.substr(pos);
}

struct Replay {
    std::vector<std::string> stages;  // consecutive repeats collapsed
    std::vector<std::pair<std::string, int>> writingLines;  // clean line, percent after it
};

// Feeds the capture in pieces of chunkSize, interprets each complete line the splitter returns,
// then the unterminated rest; a stage is added only when it differs from the previous one.
Replay replay(const std::string& name, std::size_t chunkSize) {
    const std::string body = captureBody(name);
    EspFlasher flasher;
    OutputLineSplitter splitter;
    Replay result;
    auto interpret = [&](const std::string& line) {
        flasher.interpretOutputLine(line);
        const std::string stage = stageName(flasher.getStage());
        if (result.stages.empty() || result.stages.back() != stage)
            result.stages.push_back(stage);
        const std::string clean = stripAnsiCsi(line);
        if (clean.rfind("Writing at ", 0) == 0)
            result.writingLines.emplace_back(clean, flasher.getPercent());
    };
    std::string line;
    for (std::size_t at = 0; at < body.size(); at += chunkSize) {
        const std::string chunk = body.substr(at, chunkSize);
        splitter.append(chunk.data(), chunk.size());
        while (splitter.nextLine(line))
            interpret(line);
    }
    const std::string rest = splitter.takeRest();
    if (!rest.empty())
        interpret(rest);
    return result;
}

// Integer part of the percentage printed before '%', read independently of the flasher.
int printedPercent(const std::string& line) {
    // Walks back from '%' over blanks, then over digits and dots; stoi stops at '.', so "27.0%"
    // gives 27 and "(30 %)" gives 30.
    std::size_t sign = line.find('%');
    while (sign > 0 && line[sign - 1] == ' ')  // v3/v4 print "(30 %)"
        --sign;
    std::size_t start = sign;
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '.'))
        --start;
    return std::stoi(line.substr(start, sign - start));
}

TEST(CaptureReplay, EsptoolReleasesGiveTheSameStageSequence) {
    const std::vector<std::string> expected = {"Preparing", "Connecting", "ChipDetected",
                                               "Erasing",   "Compressing", "Writing",
                                               "Verifying", "Resetting"};
    for (const char* name : {"v3.3.3-write_flash.txt", "v4.8.1-write_flash.txt",
                             "v5.3.1-write_flash.txt", "v5.3.1-write_flash-term.txt",
                             "v4.8.1-write_big.txt", "v5.3.1-write_big.txt"}) {
        // Chunks of 1023, 7 and 1 bytes cut lines at different places; the stage sequence must not
        // depend on where.
        for (const std::size_t chunk : {std::size_t{1023}, std::size_t{7}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(name) + " in chunks of " + std::to_string(chunk));
            EXPECT_EQ(replay(name, chunk).stages, expected);
        }
    }
}

TEST(CaptureReplay, WritingLinesGiveTheRealPercentage) {
    for (const char* name : {"v4.8.1-write_flash.txt", "v5.3.1-write_flash.txt",
                             "v5.3.1-write_flash-term.txt", "v4.8.1-write_big.txt",
                             "v5.3.1-write_big.txt"}) {
        SCOPED_TRACE(name);
        const Replay r = replay(name, 1023);
        ASSERT_FALSE(r.writingLines.empty());
        for (const auto& [line, percent] : r.writingLines) {
            SCOPED_TRACE(line);
            // Integer division: a printed 27 % gives 40 + 13 = 53.
            EXPECT_EQ(percent, 40 + printedPercent(line) / 2);
        }
    }
    // The big captures must give many writing lines, so the percent check covers more than a few
    // values.
    EXPECT_GT(replay("v5.3.1-write_big.txt", 1023).writingLines.size(), 10u);
    EXPECT_GT(replay("v4.8.1-write_big.txt", 1023).writingLines.size(), 10u);
}

TEST(CaptureReplay, FailedConnectStopsAtConnecting) {
    const Replay r = replay("v4.8.1-write_flash-fail-connect.txt", 1023);
    // A failed connect never gets past Connecting.
    EXPECT_EQ(r.stages, (std::vector<std::string>{"Preparing", "Connecting"}));
}

// ---------------------------------------------------------------------------------------------
// Runs against fake-esptool

// A tools folder and an image, both below folders whose names contain blanks.
class FlasherRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Blanks in both folder names check the quoting of the program and image paths.
        toolsDir = root / "work dir" / "tools";
        std::filesystem::create_directories(toolsDir);
        std::filesystem::create_directories(root / "my images");
        imagePath = root / "my images" / "tmp data.bin";
        writeFile(imagePath, std::string(64, '\xff'));
        firmwarePath = root / "my images" / "C3 firmware.bin";
        writeFile(firmwarePath, std::string(64, '\x55'));
        port = testPort();
    }

    std::unique_ptr<EspFlasher> makeFlasher() {
        auto flasher = std::make_unique<EspFlasher>(fastTimings());
        flasher->setToolsDirectory(utf8(toolsDir));
        // Every flasher made here reports to the fixture's log.
        flasher->setCompletionCallback(log.callback());
        return flasher;
    }

    std::string image() const { return utf8(imagePath); }
    std::string firmware() const { return utf8(firmwarePath); }
    std::size_t invocations() const { return readFakeArgs(toolsDir).size(); }
    void release(const std::string& name) { writeFile(toolsDir / name, "go"); }

    // Single-stage job to its end; the flasher is destroyed, so every thread it started is over.
    void runSingle(const std::string& imageArg, const std::string& portArg) {
        auto flasher = makeFlasher();
        flasher->startFlash(portArg, imageArg, "esp32c3", "0x9000");
        ASSERT_TRUE(waitUntil([&] { return !flasher->isBurning(); }));
        last = flasher->getProgress();
        portBusyAfter = flasher->isPortBusy(portArg);
        // Resetting destroys the flasher, which waits for its threads, before the test reads the
        // log.
        flasher.reset();
    }

    TempDir root;
    std::filesystem::path toolsDir;
    std::filesystem::path imagePath;
    std::filesystem::path firmwarePath;
    std::string port;
    CompletionLog log;  // declared before any flasher, so it outlives them
    BurnProgress last;
    bool portBusyAfter = true;
};

TEST_F(FlasherRun, CommandLineIsExactAndEnvironmentClean) {
    // v5 would colour its output if the flasher passed this on.
    const std::optional<std::string> savedTerm = devices_test::getVariable("TERM");
    devices_test::setVariable("TERM", std::string("xterm-256color"));
    // Restores TERM when the scope ends, even when an ASSERT returns early.
    struct RestoreTerm {
        std::optional<std::string> value;
        ~RestoreTerm() { devices_test::setVariable("TERM", value); }
    } restoreTerm{savedTerm};
    installFakeEsptool(toolsDir, "out Hash of data verified.\\n\nexit 0\n");
    StatusRecorder status;
    runSingle(image(), port);

    const std::string program = utf8(toolsDir / esptoolFileName());
    const auto args = readFakeArgs(toolsDir);
    ASSERT_EQ(args.size(), 1u);
    // The exact argument vector the child received.
    EXPECT_EQ(args[0], expectedArgs(port, "esp32c3", "0x9000", image()));
    // The status line shows program and image in double quotes and every other argument bare.
    EXPECT_TRUE(status.contains(
        "执行: \"" + program + "\" --chip esp32c3 --port " + port +
        " --baud 921600 --before default_reset --after hard_reset write_flash --flash_mode dio"
        " --flash_size detect --flash_freq 40m 0x9000 \"" + image() + "\""));

    const auto env = readFakeEnv(toolsDir);
    ASSERT_EQ(env.size(), 1u);
    // The child ran with NO_COLOR set to 1 and with no TERM, although the test set one.
    EXPECT_EQ(env[0].noColor, std::optional<std::string>("1"));
    EXPECT_EQ(env[0].term, std::nullopt);
}

TEST_F(FlasherRun, DefaultToolsFolderIsBelowTheWorkingDirectory) {
    const std::filesystem::path work = root / "cwd with blank";
    std::filesystem::create_directories(work);
    // No setToolsDirectory: the flasher looks in tools below the current directory, here a folder
    // whose name has a blank.
    installFakeEsptool(work / "tools", "exit 0\n");
    StatusRecorder status;
    {
        testing_support::ScopedCurrentDir cwd(work);
        EspFlasher flasher(fastTimings());
        flasher.startFlash(port, image(), "esp32", "0x9000");
        ASSERT_TRUE(waitUntil([&] { return !flasher.isBurning(); }));
        EXPECT_EQ(flasher.getResultMessage(), image() + " 烧录成功");
        const std::string program = utf8(std::filesystem::current_path() / "tools" / esptoolFileName());
        EXPECT_TRUE(containsPrefix(status.messages(), "执行: \"" + program + "\" --chip esp32 "));
    }
    EXPECT_EQ(readFakeArgs(work / "tools").size(), 1u);
}

TEST_F(FlasherRun, SplitsOutputAcrossChunkBordersAndReadsTheUnterminatedTail) {
    // Lines are split across writes and pauses, end in CR, LF or CR LF, one comes through standard
    // error behind an erase sequence, and the last has no end; the expected list has each text
    // once, no empty lines, and the tail read when the pipe closes.
    installFakeEsptool(toolsDir,
                       "out Connecting...\\r\n"
                       "sleep 30\n"
                       "out \\nChip is ESP32-C3 (QFN32)\\r\\n\n"
                       "out Writing at 0x00010000... (30 %)\\r\n"
                       "sleep 30\n"
                       "out \\r\\nWrote 10 bytes (5 compressed)\\r\\n\\r\\n\n"
                       "err \\x1b[KHash of data verified.\\n\n"
                       "out Leaving...\n"
                       "exit 0\n");
    StatusRecorder status;
    runSingle(image(), port);
    EXPECT_EQ(interpretedLines(status.messages()),
              (std::vector<std::string>{"Connecting...", "Chip is ESP32-C3 (QFN32)",
                                        "Writing at 0x00010000... (30 %)",
                                        "Wrote 10 bytes (5 compressed)", "Hash of data verified.",
                                        "Leaving..."}));
    // A successful exit leaves Done and 100 %.
    EXPECT_EQ(last.stage, static_cast<int>(BurnStage::Done));
    EXPECT_EQ(last.percent, 100);
}

TEST_F(FlasherRun, ProgressFollowsTheRunningTool) {
    installFakeEsptool(toolsDir,
                       "out Writing at 0x00010000... (30 %)\\n\n"
                       "wait-file go 20000\n"
                       "exit 0\n");
    auto flasher = makeFlasher();
    flasher->startFlash(port, image(), "esp32c3", "0x9000");
    // The fake prints 30 % and then waits for go, so 55 is read while the child still runs.
    EXPECT_TRUE(waitUntil([&] { return flasher->getPercent() == 55; }));
    EXPECT_EQ(flasher->getStage(), static_cast<int>(BurnStage::Writing));
    EXPECT_TRUE(flasher->isBurning());
    EXPECT_TRUE(flasher->isPortBusy(port));
    release("go");
    ASSERT_TRUE(log.waitForCalls(1));
    // The port is free again once the completion has been called.
    EXPECT_FALSE(flasher->isPortBusy(port));
}

TEST_F(FlasherRun, ReplaysTheTerminalModeCaptureThroughThePipe) {
    writeFile(toolsDir / "capture.txt", captureBody("v5.3.1-write_flash-term.txt"));
    // The capture written in terminal mode is replayed by the fake through the real pipe.
    installFakeEsptool(toolsDir, "outfile capture.txt\nexit 0\n");
    StatusRecorder status;
    runSingle(image(), port);
    const auto lines = interpretedLines(status.messages());
    EXPECT_TRUE(containsMessage(lines, "Connected to ESP32-C3 on COM5:"));
    EXPECT_TRUE(containsMessage(lines, "Hash of data verified."));
    // No escape character reaches the status line.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(last.stage, static_cast<int>(BurnStage::Done));
}

// Every way a single run can end, with what the operator sees and what the job does. Every
// accepted job, even one that never started a child, ends with exactly one completion.
TEST_F(FlasherRun, FailureTable) {
    // Missing leaves the tool out; Fake installs the row's scenario; NotAProgram puts a text file
    // under the tool's name, which cannot be started.
    enum class Tool { Missing, Fake, NotAProgram };
    const std::string missingImage = utf8(root / "my images" / "missing.bin");
    // A blank and an option inside the port name would add arguments to the command line; the
    // flasher rejects the name.
    const std::string badPort = "COM5 --after no_reset";
    const struct Row {
        const char* name;
        Tool tool;
        std::string scenario;
        std::string imageArg;
        std::string portArg;
        std::string status;  // expected on the status line (prefix when `statusIsPrefix`)
        bool statusIsPrefix;
        int percent;
        BurnStage stage;
        std::string result;
        // children is the number of invocations the fake recorded; callbacks the number of
        // completion calls.
        std::size_t children;
        int callbacks;
        bool success;
    } rows[] = {
        {"flasher missing", Tool::Missing, "", image(), port,
         std::string("错误: 找不到") + esptoolFileName(), false, 0, BurnStage::Failed,
         std::string("错误: 找不到") + esptoolFileName(), 0, 1, false},
        {"image missing", Tool::Fake, "exit 0\n", missingImage, port,
         "错误: 找不到固件文件: " + missingImage, false, 0, BurnStage::Failed,
         "错误: 找不到固件文件: " + missingImage, 0, 1, false},
        {"child not started", Tool::NotAProgram, "", image(), port, "创建烧录进程失败", false, 0,
         BurnStage::Failed, "创建烧录进程失败", 0, 1, false},
        // Once threw out of the interpreter and ended the reading ("读取进程输出异常: ").
        {"percentage too large for an int", Tool::Fake,
         "out Writing at 0x0 (99999999999 %)\\n\nexit 0\n", image(), port,
         "烧录输出: Writing at 0x0 (99999999999 %)", false, 100, BurnStage::Done,
         image() + " 烧录成功", 1, 1, true},
        {"exit code 0", Tool::Fake, "out Connecting...\\n\nexit 0\n", image(), port,
         "烧录输出: Connecting...", false, 100, BurnStage::Done, image() + " 烧录成功", 1, 1, true},
        {"exit code 2", Tool::Fake, "out Connecting...\\n\nexit 2\n", image(), port,
         "烧录输出: Connecting...", false, 0, BurnStage::Failed,
         image() + " 烧录失败，错误代码: 2", 1, 1, false},
        {"port name not of this platform", Tool::Fake, "exit 0\n", image(), badPort,
         "错误: 无效的端口名称: " + badPort, false, 0, BurnStage::Failed,
         "错误: 无效的端口名称: " + badPort, 0, 1, false},
        {"image path that would split the command", Tool::Fake, "exit 0\n", "bad\"name.bin", port,
         "错误: 无效的文件路径: bad\"name.bin", false, 0, BurnStage::Failed,
         "错误: 无效的文件路径: bad\"name.bin", 0, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty tools folder.
        std::filesystem::remove_all(toolsDir);
        std::filesystem::create_directories(toolsDir);
        if (row.tool == Tool::Fake)
            installFakeEsptool(toolsDir, row.scenario);
        if (row.tool == Tool::NotAProgram)
            writeFile(toolsDir / esptoolFileName(), "not a program\n");

        // Each row has its own log and recorder, created before its flasher so they outlive it.
        CompletionLog rowLog;
        StatusRecorder status;
        {
            auto flasher = std::make_unique<EspFlasher>(fastTimings());
            flasher->setToolsDirectory(utf8(toolsDir));
            flasher->setCompletionCallback(rowLog.callback());
            flasher->startFlash(row.portArg, row.imageArg, "esp32c3", "0x9000");
            ASSERT_TRUE(waitUntil([&] { return !flasher->isBurning(); }));
            const BurnProgress p = flasher->getProgress();
            EXPECT_EQ(p.percent, row.percent);
            EXPECT_EQ(stageName(p.stage), stageName(static_cast<int>(row.stage)));
            EXPECT_EQ(p.resultMessage, row.result);
            // On every end the output text equals the result message.
            EXPECT_EQ(p.outputText, row.result);
            EXPECT_FALSE(flasher->isPortBusy(row.portArg));
        }  // destroyed: every completion thread has run
        const auto messages = status.messages();
        if (row.statusIsPrefix)
            EXPECT_TRUE(containsPrefix(messages, row.status));
        else
            EXPECT_TRUE(containsMessage(messages, row.status));
        EXPECT_FALSE(containsMessage(messages, "烧录输出: Hash of data verified."));
        // Rows that fail before starting a child leave zero invocations.
        EXPECT_EQ(invocations(), row.children);
        const auto calls = rowLog.calls();
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(row.callbacks));
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].port, row.portArg);
            EXPECT_EQ(calls[0].chipType, "esp32c3");
            EXPECT_EQ(calls[0].success, row.success);
            EXPECT_EQ(calls[0].message, row.result);
        }
    }
}

TEST_F(FlasherRun, OtherExceptionEndsTheJobWithAFailedCompletion) {
    installFakeEsptool(toolsDir, "exit 0\n");
    // Reporting the command throws, so no child starts: the job still fails with a completion, and
    // the exception thrown by the completion callback is reported on its own.
    ThrowingStatus status("执行: ");
    {
        auto flasher = std::make_unique<EspFlasher>(fastTimings());
        flasher->setToolsDirectory(utf8(toolsDir));
        flasher->setCompletionCallback(
            log.callback([] { throw std::runtime_error("callback broke"); }));
        flasher->startFlash(port, image(), "esp32c3", "0x9000");
        ASSERT_TRUE(log.waitForCalls(1));
        ASSERT_TRUE(waitUntil([&] { return !flasher->isBurning(); }));
        EXPECT_EQ(flasher->getStage(), static_cast<int>(BurnStage::Failed));
        EXPECT_EQ(flasher->getResultMessage(), "烧录过程异常: injected");
        EXPECT_FALSE(flasher->isPortBusy(port));
    }
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].success);
    EXPECT_EQ(calls[0].message, "烧录过程异常: injected");
    EXPECT_TRUE(containsMessage(status.messages(), "烧录过程异常: injected"));
    EXPECT_TRUE(containsMessage(status.messages(), "异常回调异常: callback broke"));
    EXPECT_EQ(invocations(), 0u);
}

TEST_F(FlasherRun, CallbackExceptionIsReported) {
    installFakeEsptool(toolsDir, "exit 0\n");
    StatusRecorder status;
    {
        auto flasher = makeFlasher();
        flasher->setCompletionCallback(log.callback([] { throw std::runtime_error("disk full"); }));
        // Leaving the scope destroys the flasher, which waits for the job, so the call is recorded
        // when the checks run.
        flasher->startFlash(port, image(), "esp32c3", "0x9000");
    }
    EXPECT_EQ(log.calls().size(), 1u);
    EXPECT_TRUE(status.contains("回调异常: disk full"));
}

// ---------------------------------------------------------------------------------------------
// Jobs

TEST_F(FlasherRun, StartWhileAJobRunsIsRefused) {
    installFakeEsptool(toolsDir, "wait-file go 20000\nexit 0\n");
    StatusRecorder status;
    auto flasher = makeFlasher();
    flasher->setJobInfo(port, "aa:bb:cc:dd:ee:01", "ESP32-C3");
    flasher->startFlash(port, image(), "esp32c3", "0x9000");
    // Waiting for the first invocation makes sure the job is running before the second starts.
    ASSERT_TRUE(waitUntil([&] { return invocations() == 1; }));

    // Both starts are refused with the same message while the default single slot is taken, and
    // the other port stays free.
    flasher->startFlash(otherPort(), image(), "esp32s3", "0x9000");
    flasher->startTwoStageFlash(otherPort(), firmware(), image(), "esp32", "0x0", "0x9000");
    const auto messages = status.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "已有烧录进程正在进行..."), 2);
    EXPECT_TRUE(flasher->isBurning());
    EXPECT_TRUE(flasher->isPortBusy(port));
    EXPECT_FALSE(flasher->isPortBusy(otherPort()));

    release("go");
    ASSERT_TRUE(log.waitForCalls(1));
    flasher.reset();
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].port, port);
    EXPECT_EQ(calls[0].mac, "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(calls[0].chipType, "esp32c3");
    EXPECT_EQ(invocations(), 1u);
}

TEST_F(FlasherRun, StartsMeetingFromTwoThreadsRunOneJob) {
    installFakeEsptool(toolsDir, "wait-file go 20000\nexit 0\n");
    StatusRecorder status;
    auto flasher = makeFlasher();
    std::atomic<bool> go{false};
    // Both threads spin on go and call startFlash nearly together; which one wins varies, so the
    // test only checks that exactly one port is busy and one refusal appeared.
    auto starter = [&](const std::string& p) {
        while (!go)
            std::this_thread::yield();
        flasher->startFlash(p, image(), "esp32c3", "0x9000");
    };
    std::thread manual(starter, port);
    std::thread automatic(starter, otherPort());
    go = true;
    manual.join();
    automatic.join();
    const auto messages = status.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "已有烧录进程正在进行..."), 1);
    EXPECT_NE(flasher->isPortBusy(port), flasher->isPortBusy(otherPort()));
    release("go");
    ASSERT_TRUE(log.waitForCalls(1));
    flasher.reset();
    EXPECT_EQ(log.calls().size(), 1u);
    EXPECT_EQ(invocations(), 1u);
}

TEST_F(FlasherRun, JobMacBelongsToItsOwnBoard) {
    installFakeEsptool(toolsDir, "exit 0\n");
    auto flasher = makeFlasher();
    auto runJob = [&](std::size_t calls) {
        flasher->startFlash(port, image(), "esp32c3", "0x9000");
        ASSERT_TRUE(log.waitForCalls(calls));
        ASSERT_TRUE(waitUntil([&] { return !flasher->isBurning(); }));
    };
    // Job info applies to the next job on the same port only: job 2 without it and job 3 with info
    // for another port report an empty MAC.
    flasher->setJobInfo(port, "aa:aa:aa:aa:aa:01", "ESP32-C3");
    runJob(1);
    runJob(2);  // no setJobInfo for this job
    flasher->setJobInfo(otherPort(), "aa:aa:aa:aa:aa:03", "ESP32-C3");
    runJob(3);  // the stored info is for another port
    flasher.reset();
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].mac, "aa:aa:aa:aa:aa:01");
    EXPECT_EQ(calls[1].mac, "");
    EXPECT_EQ(calls[2].mac, "");
}

TEST_F(FlasherRun, DestructionWaitsForTheRunningJobAndItsCompletion) {
    // The 200 ms sleep keeps the child running when the scope ends, so destruction must wait for
    // it and its completion.
    installFakeEsptool(toolsDir, "sleep 200\nout Hash of data verified.\\n\nexit 0\n");
    {
        auto flasher = makeFlasher();
        flasher->startFlash(port, image(), "esp32c3", "0x9000");
    }
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].success);
    EXPECT_EQ(invocations(), 1u);
}

// Scenario: invocation 1 writes the firmware; 2.. write the configuration image.
std::string twoStageScenario(const std::string& second, const std::string& third,
                             const std::string& fourth = "exit 2\n",
                             const std::string& first = "out Connecting...\\n\nexit 0\n") {
    // when-call N picks the block for the Nth invocation; by default call 1 prints Connecting and
    // exits 0, and call 4 exits 2.
    return "when-call 1\n" + first + "when-call 2\n" + second + "when-call 3\n" + third +
           "when-call 4\n" + fourth;
}

TEST_F(FlasherRun, TwoStageSucceedsOnTheSecondAttempt) {
    const std::string writing = "out Writing at 0x00010000 (30 %)\\n\n";
    // Call 1 writes the firmware and waits for go1; call 2 writes the image and fails after go2;
    // call 3, the retry, succeeds after go3.
    installFakeEsptool(toolsDir,
                       twoStageScenario(writing + "wait-file go2 20000\nexit 2\n",
                                        "out Connecting...\\n\nwait-file go3 20000\n"
                                        "out Hash of data verified.\\n\nexit 0\n",
                                        "exit 2\n", writing + "wait-file go1 20000\nexit 0\n"));
    const TempDir configDir;
    // Records go to a temporary config folder; clearRecords empties them before and after the
    // test.
    setConfigDirectoryForTesting(utf8(configDir.path()));
    clearRecords();
    RecollectObserver recollect;
    StatusRecorder status;
    auto flasher = makeFlasher();
    // onFlashComplete runs before the log entry, so waitForCalls returning also means the record
    // was written.
    flasher->setCompletionCallback([record = log.callback()](
                                       const std::string& p, const std::string& mac,
                                       const std::string& chip, bool ok, const std::string& msg) {
        onFlashComplete(p, mac, chip, ok, msg);
        record(p, mac, chip, ok, msg);
    });
    flasher->setJobInfo(port, "58:cf:79:a1:b2:c3", "ESP32-C3");
    flasher->startTwoStageFlash(port, firmware(), image(), "esp32c3", "0x0", "0x9000");

    // The first stage fills the lower half of the bar, the second stage the upper half.
    ASSERT_TRUE(waitUntil([&] { return flasher->getPercent() == 27; }));
    EXPECT_EQ(flasher->getStage(), static_cast<int>(BurnStage::Writing));
    release("go1");
    // The second stage adds 50 to its halved percentage: 55 becomes 50 + 27 = 77.
    ASSERT_TRUE(waitUntil([&] { return invocations() == 2 && flasher->getPercent() == 77; }));
    EXPECT_EQ(flasher->getStage(), static_cast<int>(BurnStage::SecondStage));
    release("go2");

    // The retry: the port stays busy and the flasher stays burning throughout.
    ASSERT_TRUE(waitUntil([&] { return invocations() == 3 && flasher->getPercent() == 5; }));
    EXPECT_EQ(flasher->getStage(), static_cast<int>(BurnStage::Connecting));
    EXPECT_TRUE(flasher->isBurning());
    EXPECT_TRUE(flasher->isPortBusy(port));
    release("go3");

    ASSERT_TRUE(log.waitForCalls(1));
    // The re-collection request follows the completion, so it is awaited separately.
    ASSERT_TRUE(waitUntil([&] { return recollected().size() == 1; }));
    EXPECT_FALSE(flasher->isBurning());
    EXPECT_FALSE(flasher->isPortBusy(port));
    EXPECT_EQ(flasher->getResultMessage(), "烧录成功");
    EXPECT_EQ(flasher->getStage(), static_cast<int>(BurnStage::Done));
    flasher.reset();
    setConfigDirectoryForTesting("");

    const auto args = readFakeArgs(toolsDir);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], expectedArgs(port, "esp32c3", "0x0", firmware()));
    EXPECT_EQ(args[1], expectedArgs(port, "esp32c3", "0x9000", image()));
    // The retry repeats the second stage's command unchanged.
    EXPECT_EQ(args[2], args[1]);

    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].port, port);
    EXPECT_EQ(calls[0].mac, "58:cf:79:a1:b2:c3");
    EXPECT_EQ(calls[0].chipType, "esp32c3");
    EXPECT_TRUE(calls[0].success);
    EXPECT_EQ(calls[0].message, "烧录成功");
    EXPECT_EQ(recollected(), std::vector<std::string>{port});

    const auto m = status.messages();
    // Each message must be present and after the one before it.
    const std::vector<std::string> sequence = {
        "开始第一阶段：烧录 " + firmware() + "...",
        "第一阶段完成. 等待设备重启后开始第二阶段：烧录 " + image() + "...",
        "开始第二阶段烧录: " + image(),
        "第二阶段烧录失败，尝试重试 #1...",
        "烧录成功，已添加记录：" + port + " 58:cf:79:a1:b2:c3",
        "烧录完成，正在重新采集设备信息...",
    };
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        SCOPED_TRACE(sequence[i]);
        ASSERT_LT(indexOf(m, sequence[i]), m.size());
        if (i > 0)
            EXPECT_LT(indexOf(m, sequence[i - 1]), indexOf(m, sequence[i]));
    }
    EXPECT_FALSE(containsPrefix(m, "第二阶段烧录失败，尝试重试 #2"));

    const std::string config = readFile(configDir.path() / "config.json");
    std::size_t records = 0;
    // Each record carries one "timestamp" key, so counting keys counts records.
    for (std::size_t at = config.find("\"timestamp\""); at != std::string::npos;
         at = config.find("\"timestamp\"", at + 1))
        ++records;
    EXPECT_EQ(records, 1u);
    EXPECT_NE(config.find("\"mac\": \"58:cf:79:a1:b2:c3\""), std::string::npos);
    EXPECT_NE(config.find("\"message\": \"烧录成功\""), std::string::npos);
    clearRecords();
}

TEST_F(FlasherRun, TwoStageGivesUpAfterThreeSecondStageAttempts) {
    // Calls 2, 3 and 4 all fail: three second-stage attempts, retries #1 and #2 reported, no #3,
    // and no re-collection after a failure.
    installFakeEsptool(toolsDir, twoStageScenario("exit 2\n", "exit 1\n", "exit 2\n"));
    RecollectObserver recollect;
    StatusRecorder status;
    {
        auto flasher = makeFlasher();
        flasher->startTwoStageFlash(port, firmware(), image(), "esp32c3", "0x0", "0x9000");
        ASSERT_TRUE(log.waitForCalls(1));
        ASSERT_TRUE(waitUntil([&] { return !flasher->isBurning(); }));
        EXPECT_EQ(flasher->getResultMessage(), "烧录失败：第二阶段烧录重试3次后仍失败");
        EXPECT_EQ(flasher->getStage(), static_cast<int>(BurnStage::Failed));
        EXPECT_FALSE(flasher->isPortBusy(port));
    }
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].success);
    EXPECT_EQ(calls[0].message, "烧录失败：第二阶段烧录重试3次后仍失败");
    EXPECT_EQ(invocations(), 4u);
    const auto m = status.messages();
    EXPECT_TRUE(containsMessage(m, "第二阶段烧录失败，尝试重试 #1..."));
    EXPECT_TRUE(containsMessage(m, "第二阶段烧录失败，尝试重试 #2..."));
    EXPECT_FALSE(containsPrefix(m, "第二阶段烧录失败，尝试重试 #3"));
    EXPECT_FALSE(containsMessage(m, "烧录完成，正在重新采集设备信息..."));
    EXPECT_TRUE(recollected().empty());
}

TEST_F(FlasherRun, FailedFirstStageEndsTheJobWithAFailureRecord) {
    const struct {
        const char* name;
        std::string scenario;
        std::string firstImage;
        std::size_t children;
    } cases[] = {
        {"tool fails", "exit 2\n", firmware(), 1},
        {"firmware missing", "exit 0\n", utf8(root / "absent.bin"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(toolsDir);
        installFakeEsptool(toolsDir, c.scenario);
        CompletionLog caseLog;
        RecollectObserver recollect;
        {
            EspFlasher flasher(fastTimings());
            flasher.setToolsDirectory(utf8(toolsDir));
            flasher.setCompletionCallback(caseLog.callback());
            flasher.startTwoStageFlash(port, c.firstImage, image(), "esp32c3", "0x0", "0x9000");
            ASSERT_TRUE(waitUntil([&] { return !flasher.isBurning(); }));
            EXPECT_EQ(flasher.getResultMessage(), "烧录失败：第一阶段未能完成");
            EXPECT_EQ(flasher.getStage(), static_cast<int>(BurnStage::Failed));
            EXPECT_FALSE(flasher.isPortBusy(port));
        }
        const auto calls = caseLog.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].success);
        EXPECT_EQ(calls[0].port, port);
        EXPECT_EQ(calls[0].message, "烧录失败：第一阶段未能完成");
        EXPECT_TRUE(recollected().empty());
        EXPECT_EQ(invocations(), c.children);
    }
}

TEST_F(FlasherRun, ExceptionInTheTwoStageSequenceEndsTheJob) {
    installFakeEsptool(toolsDir, "exit 0\n");
    // The first-stage message throws, so the job ends at 0 % with no child started.
    ThrowingStatus status("开始第一阶段");
    {
        auto flasher = makeFlasher();
        flasher->startTwoStageFlash(port, firmware(), image(), "esp32c3", "0x0", "0x9000");
        ASSERT_TRUE(waitUntil([&] { return !flasher->isBurning(); }));
        EXPECT_EQ(flasher->getResultMessage(), "两阶段烧录异常: injected");
        EXPECT_EQ(flasher->getStage(), static_cast<int>(BurnStage::Failed));
        EXPECT_EQ(flasher->getPercent(), 0);
        EXPECT_FALSE(flasher->isPortBusy(port));
    }
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].success);
    EXPECT_EQ(calls[0].message, "两阶段烧录异常: injected");
    EXPECT_TRUE(containsMessage(status.messages(), "两阶段烧录异常: injected"));
    EXPECT_EQ(invocations(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The gate, several jobs at once, and the pauses

TEST_F(FlasherRun, NoJobStartsWhileAnUpdateIsRequired) {
    installFakeEsptool(toolsDir, "exit 0\n");
    StatusRecorder status;
    // Set only for this test and cleared before the checks, since the flag is process-wide.
    AppState::updateRequired = true;
    {
        auto flasher = makeFlasher();
        EXPECT_FALSE(flasher->startFlash(port, image(), "esp32c3", "0x9000"));
        EXPECT_FALSE(flasher->startTwoStageFlash(port, firmware(), image(), "esp32c3", "0x0", "0x9000"));
        EXPECT_FALSE(flasher->isBurning());
        EXPECT_FALSE(flasher->isPortBusy(port));
    }
    AppState::updateRequired = false;
    // Each refused start reports the update message once.
    EXPECT_EQ(countOf(status.messages(), "当前版本需要更新，已禁止烧录"), 2);
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(invocations(), 0u);
}

TEST_F(FlasherRun, JobsUpToTheLimitRunSideBySideEachWithItsOwnEnd) {
    installFakeEsptool(toolsDir, "out Connecting...\\n\nwait-file go 20000\nexit 0\n");
    StatusRecorder status;
    std::atomic<int> slotsFreed{0};
    auto flasher = makeFlasher();
    flasher->setParallelLimit(2);
    flasher->setSlotFreedCallback([&] { ++slotsFreed; });
    const std::string third = isValidPortName("COM7") ? "COM7" : "/dev/ttyUSB7";

    EXPECT_TRUE(flasher->startFlash(port, image(), "esp32c3", "0x9000", JobOrigin::Automatic));
    EXPECT_TRUE(flasher->startFlash(otherPort(), image(), "esp32c3", "0x9000", JobOrigin::Automatic));
    ASSERT_TRUE(waitUntil([&] { return invocations() == 2; }));
    EXPECT_EQ(flasher->runningJobCount(), 2);
    EXPECT_FALSE(flasher->hasFreeSlot());
    // Both slots are held, so a third port is refused.
    EXPECT_FALSE(flasher->startFlash(third, image(), "esp32c3", "0x9000"));
    // Automatic jobs run without the popup while several may run.
    EXPECT_FALSE(flasher->focusedJob().running);
    ASSERT_TRUE(waitUntil([&] {
        const auto views = flasher->jobViews();
        return views.size() == 2 && views[0].running && views[1].running &&
               views[0].progress.stage == static_cast<int>(BurnStage::Connecting) &&
               views[1].progress.stage == static_cast<int>(BurnStage::Connecting);
    }));
    // Interleaved messages name their port.
    EXPECT_TRUE(status.contains("[" + port + "] 烧录输出: Connecting..."));
    EXPECT_TRUE(status.contains("[" + otherPort() + "] 烧录输出: Connecting..."));

    release("go");
    ASSERT_TRUE(log.waitForCalls(2));
    ASSERT_TRUE(waitUntil([&] { return !flasher->isBurning(); }));
    // Each ended job called the slot-freed callback once.
    EXPECT_EQ(slotsFreed.load(), 2);
    for (const FlashJobView& view : flasher->jobViews()) {
        EXPECT_FALSE(view.running);
        EXPECT_TRUE(view.success);
    }
    // After the call only port's view remains; otherPort's ended job is dropped.
    flasher->forgetEndedJobs({port});
    ASSERT_EQ(flasher->jobViews().size(), 1u);
    EXPECT_EQ(flasher->jobViews()[0].port, port);
    flasher.reset();
    std::vector<std::string> ended;
    for (const auto& call : log.calls())
        ended.push_back(call.port);
    std::sort(ended.begin(), ended.end());
    std::vector<std::string> expected = {port, otherPort()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ended, expected);
    EXPECT_EQ(invocations(), 2u);
}

TEST_F(FlasherRun, APortHeldByAJobTakesNoSecondOne) {
    installFakeEsptool(toolsDir, "wait-file go 20000\nexit 0\n");
    StatusRecorder status;
    auto flasher = makeFlasher();
    flasher->setParallelLimit(4);
    EXPECT_TRUE(flasher->startFlash(port, image(), "esp32c3", "0x9000"));
    EXPECT_FALSE(flasher->startFlash(port, image(), "esp32c3", "0x9000"));
    EXPECT_TRUE(status.contains("已有烧录进程正在进行..."));
    release("go");
    ASSERT_TRUE(log.waitForCalls(1));
    flasher.reset();
    EXPECT_EQ(log.calls().size(), 1u);
}

TEST_F(FlasherRun, EachPauseIsTakenAtItsPlace) {
    installFakeEsptool(toolsDir, twoStageScenario("exit 2\n", "exit 0\n"));
    RecollectObserver recollect;
    std::mutex pausesMutex;
    std::vector<std::chrono::milliseconds> pauses;
    FlashTimings timings;  // the defaults, recorded instead of slept
    // The sleep hook records the default durations instead of waiting.
    timings.sleep = [&](std::chrono::milliseconds pause) {
        std::lock_guard<std::mutex> lock(pausesMutex);
        pauses.push_back(pause);
    };
    {
        EspFlasher flasher(timings);
        flasher.setToolsDirectory(utf8(toolsDir));
        flasher.setCompletionCallback(log.callback());
        flasher.startTwoStageFlash(port, firmware(), image(), "esp32c3", "0x0", "0x9000");
        ASSERT_TRUE(waitUntil([&] { return recollected().size() == 1; }));
    }
    // Restart after the firmware, one retry of the image, then the re-collection.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5s, 3s, 2s}));
    ASSERT_EQ(log.calls().size(), 1u);
    EXPECT_TRUE(log.calls()[0].success);
}

// A flasher that neither prints nor exits is ended, and its job fails with a record; a hung
// board gets no retry.
TEST_F(FlasherRun, ASilentFlasherIsEndedAndItsJobRecordedAsFailed) {
    const struct {
        const char* name;
        bool twoStage;
        std::string scenario;
        std::size_t children;
    } cases[] = {
        {"single stage", false, "out Connecting...\\n\nhang\n", 1},
        {"second stage", true, twoStageScenario("hang\n", "exit 0\n"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(toolsDir);
        installFakeEsptool(toolsDir, c.scenario);
        CompletionLog caseLog;
        FlashTimings timings = fastTimings();
        // A 300 ms limit; the expected message names 1 second.
        timings.silenceLimit = 300ms;
        const std::string expected =
            std::string("烧录失败：") + esptoolFileName() + " 1 秒无输出，已终止";
        {
            EspFlasher flasher(timings);
            flasher.setToolsDirectory(utf8(toolsDir));
            flasher.setCompletionCallback(caseLog.callback());
            if (c.twoStage)
                flasher.startTwoStageFlash(port, firmware(), image(), "esp32c3", "0x0", "0x9000");
            else
                flasher.startFlash(port, image(), "esp32c3", "0x9000");
            ASSERT_TRUE(caseLog.waitForCalls(1));
            ASSERT_TRUE(waitUntil([&] { return !flasher.isBurning(); }));
            EXPECT_EQ(flasher.getStage(), static_cast<int>(BurnStage::Failed));
            EXPECT_EQ(flasher.getResultMessage(), expected);
        }
        const auto calls = caseLog.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].success);
        EXPECT_EQ(calls[0].message, expected);
        // Two-stage gets two invocations: the firmware and one hung image write, with no retry
        // after the hang.
        EXPECT_EQ(invocations(), c.children);
    }
}

std::string hexDigest(const std::string& bytes) {
    // Two hex digits per byte, high nibble first.
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : sha256(bytes)) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

// The summary that feeds the burn log names what was written: digests of both files (the
// firmware's even after the file changed between two jobs), and a duration.
TEST_F(FlasherRun, TheJobSummaryCarriesTheDigestsOfWhatWasWritten) {
    installFakeEsptool(toolsDir, "exit 0\n");
    std::mutex summariesMutex;
    std::vector<FlashJobSummary> summaries;
    auto flasher = makeFlasher();
    flasher->setJobCompletionCallback([&](const FlashJobSummary& summary) {
        std::lock_guard<std::mutex> lock(summariesMutex);
        summaries.push_back(summary);
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lock(summariesMutex);
        return summaries.size();
    };
    flasher->setJobInfo(port, "58:cf:79:a1:b2:c3", "ESP32-C3");
    ASSERT_TRUE(flasher->startTwoStageFlash(port, firmware(), image(), "esp32c3", "0x0", "0x9000"));
    ASSERT_TRUE(waitUntil([&] { return count() == 1 && !flasher->isBurning(); }));
    // A new firmware file of the same size: its digest must not be taken from the first job.
    writeFile(firmwarePath, std::string(64, '\x66'));
    // Moves the modification time 10 s ahead, so the rewritten file differs in time as well as
    // content from the first job's.
    std::filesystem::last_write_time(firmwarePath, std::filesystem::file_time_type::clock::now() +
                                                       std::chrono::seconds(10));
    ASSERT_TRUE(flasher->startTwoStageFlash(port, firmware(), image(), "esp32c3", "0x0", "0x9000"));
    ASSERT_TRUE(waitUntil([&] { return count() == 2 && !flasher->isBurning(); }));
    ASSERT_TRUE(flasher->startFlash(port, image(), "esp32c3", "0x9000"));
    ASSERT_TRUE(waitUntil([&] { return count() == 3 && !flasher->isBurning(); }));
    flasher.reset();

    std::lock_guard<std::mutex> lock(summariesMutex);
    EXPECT_EQ(summaries[0].mac, "58:cf:79:a1:b2:c3");
    EXPECT_TRUE(summaries[0].success);
    EXPECT_EQ(summaries[0].firmwareSha256, hexDigest(std::string(64, '\x55')));
    EXPECT_EQ(summaries[0].imageSha256, hexDigest(std::string(64, '\xff')));
    EXPECT_GE(summaries[0].durationSeconds, 0.0);
    EXPECT_EQ(summaries[1].firmwareSha256, hexDigest(std::string(64, '\x66')));
    // A single-stage job writes no firmware, so its firmware digest is empty.
    EXPECT_EQ(summaries[2].firmwareSha256, "");
    EXPECT_EQ(summaries[2].imageSha256, hexDigest(std::string(64, '\xff')));
}

// However a job ends, it gives up its port and its slot exactly once, so a waiting board can
// start.
TEST_F(FlasherRun, EveryEndFreesTheSlotOnce) {
    const struct {
        const char* name;
        bool installTool;
        std::string scenario;
        // Null means no listener throws.
        const char* throwOn;  // a status prefix whose report throws, or null
    } cases[] = {
        {"success", true, "exit 0\n", nullptr},
        {"flasher fails", true, "exit 2\n", nullptr},
        {"flasher missing", false, "", nullptr},
        {"exception", true, "exit 0\n", "执行: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(toolsDir);
        std::filesystem::create_directories(toolsDir);
        if (c.installTool)
            installFakeEsptool(toolsDir, c.scenario);
        // Optional so that only the exception case installs a throwing listener.
        std::optional<ThrowingStatus> throwing;
        if (c.throwOn != nullptr)
            throwing.emplace(c.throwOn);
        CompletionLog caseLog;
        std::atomic<int> freed{0};
        {
            EspFlasher flasher(fastTimings());
            flasher.setToolsDirectory(utf8(toolsDir));
            flasher.setParallelLimit(2);
            flasher.setCompletionCallback(caseLog.callback());
            flasher.setSlotFreedCallback([&] { ++freed; });
            ASSERT_TRUE(flasher.startFlash(port, image(), "esp32c3", "0x9000"));
            ASSERT_TRUE(caseLog.waitForCalls(1));
            ASSERT_TRUE(waitUntil([&] { return !flasher.isBurning(); }));
            EXPECT_TRUE(flasher.hasFreeSlot());
            EXPECT_FALSE(flasher.isPortBusy(port));
        }
        // Each way of ending freed the slot exactly once and called the completion exactly once.
        EXPECT_EQ(freed.load(), 1);
        EXPECT_EQ(caseLog.calls().size(), 1u);
    }
}

}  // namespace
