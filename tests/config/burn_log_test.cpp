// The burn log's bytes, its durable appends, and rows waiting while the file is held.
#include "config/burn_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "config/app_config.hpp"
#include "tests/support/test_support.hpp"

using testing_support::readFile;
using testing_support::StatusRecorder;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The exact first bytes of a new log: a UTF-8 byte-order mark, then the ten column names, ended
// with CRLF like every row. Tests compare whole files against this constant, so a change to the
// header must change it too.
const std::string kHeader =
    "\xEF\xBB\xBF时间,端口,MAC地址,芯片类型,结果,消息,固件SHA-256,配置镜像SHA-256,耗时(秒),版本\r\n";

// Builds a fixed entry where only the message and the success flag vary, so two calls with the
// same arguments always format to the same row; rowsOf and the concurrency test depend on this to
// recompute the expected bytes.
BurnLogEntry entry(const std::string& message, bool success = true) {
    BurnLogEntry e;
    e.time = "2025-03-01 14:05:09";
    e.port = "COM5";
    e.mac = "58:cf:79:a1:b2:c3";
    e.chipType = "ESP32-C3";
    e.success = success;
    e.message = message;
    e.firmwareSha256 = std::string(64, 'a');
    e.imageSha256 = std::string(64, 'b');
    // Written as 12.3, one decimal, as the format test expects.
    e.durationSeconds = 12.34;
    e.version = "1.1.0";
    return e;
}

// The folder stands in for the log; tests run as root, where permissions stop nothing, and a
// folder cannot be opened for appending on either system.
class BurnLogTest : public ::testing::Test {
protected:
    // Points the configuration directory at this test's temporary folder, so burn-log.csv is
    // created there.
    void SetUp() override { setConfigDirectoryForTesting(dir.path().string()); }
    void TearDown() override {
        // closeBurnLog runs before the directory override is cleared, so rows still waiting are
        // flushed into this test's folder and not somewhere else.
        closeBurnLog();
        setConfigDirectoryForTesting("");
    }
    std::filesystem::path log() const { return dir / "burn-log.csv"; }
    // A directory under the log's name cannot be opened for appending, so appends fail as if the
    // file were held; unlockLog removes it again.
    void lockLog() { std::filesystem::create_directory(log()); }
    void unlockLog() { std::filesystem::remove(log()); }
    // Concatenates the rows the log should hold for these messages, in the given order, using the
    // same formatter the log uses.
    std::string rowsOf(std::initializer_list<const char*> messages) {
        std::string rows;
        for (const char* m : messages)
            rows += formatBurnLogRow(entry(m));
        return rows;
    }
    TempDir dir;
};

// Polls instead of sleeping a fixed time: sanitizers and wine are slow.
template <typename Condition>
bool waitFor(Condition condition) {
    // On timeout it returns false, so the caller's ASSERT fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// Each case sets only the message of a failed entry. A field is quoted only when it holds a comma,
// a double quote, CR or LF, and inner quotes are doubled, e.g. say "hi" becomes "say ""hi""".
// Backslashes, single quotes, brackets and semicolons pass through unquoted.
TEST(FormatBurnLogRow, QuotesOnlyFieldsThatNeedIt) {
    const struct {
        std::string message;
        std::string written;
    } cases[] = {
        {"烧录成功", "烧录成功"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line1\r\nline2", "\"line1\r\nline2\""},
        {"cr\ronly", "\"cr\ronly\""},
        {"lf\nonly", "\"lf\nonly\""},
        {"[tmpdata\\x] 'quote' ;semicolon", "[tmpdata\\x] 'quote' ;semicolon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(formatBurnLogRow(entry(c.message, false)),
                  "2025-03-01 14:05:09,COM5,58:cf:79:a1:b2:c3,ESP32-C3,失败," + c.written + "," +
                      std::string(64, 'a') + "," + std::string(64, 'b') + ",12.3,1.1.0\r\n");
    }
}

// An empty firmware hash leaves an empty field between two commas. Duration 0 prints as 0.0, and
// 95.96 prints as 96.0, so the one-decimal value is rounded, not cut off.
TEST(FormatBurnLogRow, ResultDurationAndEmptyFirmwareHash) {
    BurnLogEntry e = entry("ok");
    e.firmwareSha256.clear();  // single-stage job
    e.durationSeconds = 0;
    e.port = "/dev/ttyUSB0";
    EXPECT_EQ(formatBurnLogRow(e), "2025-03-01 14:05:09,/dev/ttyUSB0,58:cf:79:a1:b2:c3,ESP32-C3,成功,ok,," +
                                       std::string(64, 'b') + ",0.0,1.1.0\r\n");
    e.durationSeconds = 95.96;
    EXPECT_NE(formatBurnLogRow(e).find(",96.0,"), std::string::npos);
}

// The header is written only when the file is new, and each append adds exactly one row. A
// successful append posts no status message and leaves nothing waiting. burnLogPath must be
// absolute and resolve to the file in the test folder.
TEST_F(BurnLogTest, HeaderOnceThenRowsInOrder) {
    StatusRecorder status;
    EXPECT_TRUE(appendBurnLog(entry("first")));
    EXPECT_EQ(readFile(log()), kHeader + rowsOf({"first"}));
    EXPECT_TRUE(appendBurnLog(entry("second")));
    EXPECT_EQ(readFile(log()), kHeader + rowsOf({"first", "second"}));
    EXPECT_EQ(pendingBurnLogRows(), 0u);
    EXPECT_TRUE(status.messages().empty());
    EXPECT_TRUE(std::filesystem::path(burnLogPath()).is_absolute());
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(burnLogPath()), log()));
}

// Existing bytes are never rewritten. An empty file still gets the header. A file with any
// content, even text that is not a valid row, gets only the new row and no header.
TEST_F(BurnLogTest, ExistingFileIsOnlyAppendedTo) {
    const struct {
        const char* name;
        std::string before;
        std::string expected;
    } cases[] = {
        {"empty file gets the header", "", kHeader + rowsOf({"new"})},
        {"old rows are kept as they are", "old,row\r\n", "old,row\r\n" + rowsOf({"new"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(log(), c.before);
        EXPECT_TRUE(appendBurnLog(entry("new")));
        EXPECT_EQ(readFile(log()), c.expected);
    }
}

// The real log is moved aside and a directory put in its place. Each failed append keeps its row
// in memory and posts a message with the running count, 1 then 2. Once the file is back, the next
// append writes the waiting rows before its own, so the order is before, one, two, three. One
// recovery message then reports 3.
TEST_F(BurnLogTest, HeldFileKeepsRowsWaitingAndTheNextAppendCatchesUp) {
    ASSERT_TRUE(appendBurnLog(entry("before")));
    // Renaming, rather than deleting, keeps the first header and row, so the end result can be
    // checked as one continuous file.
    std::filesystem::rename(log(), dir / "aside.csv");
    lockLog();
    StatusRecorder status;
    EXPECT_FALSE(appendBurnLog(entry("one")));
    EXPECT_FALSE(appendBurnLog(entry("two")));
    EXPECT_EQ(pendingBurnLogRows(), 2u);
    EXPECT_EQ(status.messages(), (std::vector<std::string>{
                                     "烧录日志 burn-log.csv 被占用，1 条记录暂存内存，稍后自动写入",
                                     "烧录日志 burn-log.csv 被占用，2 条记录暂存内存，稍后自动写入"}));
    unlockLog();
    std::filesystem::rename(dir / "aside.csv", log());
    status.clear();
    EXPECT_TRUE(appendBurnLog(entry("three")));
    EXPECT_EQ(pendingBurnLogRows(), 0u);
    EXPECT_EQ(readFile(log()), kHeader + rowsOf({"before", "one", "two", "three"}));
    EXPECT_EQ(status.messages(),
              std::vector<std::string>{"烧录日志 burn-log.csv 已恢复写入，暂存的 3 条记录已写入"});
}

// The retry thread, polling every 10 ms, writes the held rows by itself once the directory is
// gone, with no further append. Because no file existed, this write also creates the header.
TEST_F(BurnLogTest, RetryThreadWritesWaitingRowsOnceTheFileIsFree) {
    lockLog();
    startBurnLogRetry(std::chrono::milliseconds(10));
    EXPECT_FALSE(appendBurnLog(entry("one")));
    EXPECT_FALSE(appendBurnLog(entry("two")));
    // The recorder starts after the failures, so it sees only what the retry thread posts.
    StatusRecorder status;
    unlockLog();
    ASSERT_TRUE(waitFor([] { return pendingBurnLogRows() == 0; }));
    stopBurnLogRetry();
    EXPECT_EQ(readFile(log()), kHeader + rowsOf({"one", "two"}));
    EXPECT_TRUE(status.contains("烧录日志 burn-log.csv 已恢复写入，暂存的 2 条记录已写入"));
}

// If the log is still held at closeBurnLog, the waiting rows are not dropped. They go, under a
// header, into exactly one new file named burn-log.pending- followed by an eight-digit and a
// six-digit group. The waiting count drops to 0, and rows with commas and quotes keep their
// quoting.
TEST_F(BurnLogTest, ShutdownWritesStillWaitingRowsToAPendingFile) {
    startBurnLogRetry(std::chrono::milliseconds(10));
    lockLog();
    EXPECT_FALSE(appendBurnLog(entry("one")));
    EXPECT_FALSE(appendBurnLog(entry("two, with \"quotes\"")));
    StatusRecorder status;
    closeBurnLog();
    EXPECT_EQ(pendingBurnLogRows(), 0u);
    std::vector<std::filesystem::path> pending;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("burn-log.pending-"))
            pending.push_back(e.path());
    ASSERT_EQ(pending.size(), 1u);
    const std::string name = pending[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(burn-log\.pending-\d{8}-\d{6}\.csv)"))) << name;
    EXPECT_EQ(readFile(pending[0]), kHeader + formatBurnLogRow(entry("one")) +
                                        formatBurnLogRow(entry("two, with \"quotes\"")));
    EXPECT_TRUE(std::filesystem::is_directory(log()));  // the held log itself is not touched
    EXPECT_TRUE(status.contains("烧录日志 burn-log.csv 仍被占用，2 条暂存记录已另存为 " + name));
}

// If the file is free by shutdown, closeBurnLog appends the waiting row to the log itself. The
// loop checks that no pending file was created beside it.
TEST_F(BurnLogTest, ShutdownWithTheFileFreeAppendsToTheLog) {
    lockLog();
    EXPECT_FALSE(appendBurnLog(entry("one")));
    unlockLog();
    closeBurnLog();
    EXPECT_EQ(readFile(log()), kHeader + rowsOf({"one"}));
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "burn-log.csv");
}

// Run under ThreadSanitizer: jobs finishing at once while the retry thread runs.
TEST_F(BurnLogTest, ConcurrentAppendsKeepEveryRowWhole) {
    // A 1 ms retry interval makes the thread run often while four workers each append 20 rows.
    startBurnLogRetry(std::chrono::milliseconds(1));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i)
                appendBurnLog(entry("t" + std::to_string(t) + "-" + std::to_string(i)));
        });
    for (auto& w : workers)
        w.join();
    stopBurnLogRetry();
    const std::string text = readFile(log());
    ASSERT_TRUE(text.starts_with(kHeader));
    std::size_t expectedSize = kHeader.size();
    // Rows from different threads interleave, so only each thread's own order is checked: every
    // row must be found after that thread's previous row.
    for (int t = 0; t < kThreads; ++t) {
        std::size_t last = 0;
        for (int i = 0; i < kPerThread; ++i) {
            const std::string row = formatBurnLogRow(entry("t" + std::to_string(t) + "-" + std::to_string(i)));
            expectedSize += row.size();
            const std::size_t at = text.find(row);
            ASSERT_NE(at, std::string::npos) << row;
            EXPECT_GT(at, last);  // each thread's rows keep their order
            last = at;
        }
    }
    // Every row was found, and header plus all rows sum to the file length, so the file has no
    // duplicate row and no extra bytes.
    EXPECT_EQ(text.size(), expectedSize);  // no row twice
}
