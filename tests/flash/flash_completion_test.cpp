// onFlashComplete: fallbacks from the last flash started, the record, the status line.
#include "flash/flash_completion.hpp"

#include <gtest/gtest.h>

#include <string>

#include "state/app_state.hpp"
#include "config/app_config.hpp"
#include "flash/esp_flasher.hpp"
#include "tests/support/test_support.hpp"

namespace {

using testing_support::StatusRecorder;
using testing_support::TempDir;

class FlashCompletion : public ::testing::Test {
protected:
    // Converting the u8string byte by byte keeps the UTF-8 path bytes unchanged. The three
    // lastBurn values seeded here are the ones the empty-port, empty-MAC and empty-chip case
    // expects to come back as fallbacks.
    void SetUp() override {
        const std::u8string dir = configDir.path().u8string();
        setConfigDirectoryForTesting(std::string(dir.begin(), dir.end()));
        clearRecords();
        AppState::lastBurnPort = "COM9";
        AppState::lastBurnMac = "11:22:33:44:55:66";
        AppState::lastBurnChipType = "ESP32-C3";
    }
    // The config directory and the last-burn fields are shared across the whole test binary, so
    // they are reset here and later tests do not inherit COM9 or this temporary directory.
    void TearDown() override {
        clearRecords();
        setConfigDirectoryForTesting("");
        AppState::lastBurnPort.clear();
        AppState::lastBurnMac.clear();
        AppState::lastBurnChipType.clear();
    }

    // Reads under recordsMutex, the same lock the writers take. EXPECT rather than ASSERT lets the
    // function still return a value. On an empty list it returns a default BurnRecord, so the
    // caller's field checks fail instead of calling front() on an empty vector.
    BurnRecord onlyRecord() {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        EXPECT_EQ(AppConfig::records.size(), 1u);
        return AppConfig::records.empty() ? BurnRecord{} : AppConfig::records.front();
    }

    TempDir configDir;
};

// Each case checks two things: how an empty message falls back to 烧录成功 or 烧录失败 according to
// success, and how empty port, MAC and chip take the COM9, 11:22:33:44:55:66 and ESP32-C3 values
// from SetUp. A given message is kept word for word.
TEST_F(FlashCompletion, FillsEmptyValuesAndReportsTheOutcome) {
    const struct {
        const char* name;
        std::string port, mac, chip;
        bool success;
        std::string message;
        BurnRecord expected;  // timestamp not compared
        std::string status;
    } cases[] = {
        {"exit code 2 on COM7", "COM7", "a0:b7:65:12:34:56", "esp32c3", false,
         "tmpdata/tmpdata.bin 烧录失败，错误代码: 2",
         {"", "COM7", "a0:b7:65:12:34:56", "esp32c3", false, "tmpdata/tmpdata.bin 烧录失败，错误代码: 2"},
         "烧录失败，已添加记录：COM7 a0:b7:65:12:34:56"},
        {"empty message, success", "COM5", "a0:b7:65:12:34:56", "esp32c3", true, "",
         {"", "COM5", "a0:b7:65:12:34:56", "esp32c3", true, "烧录成功"},
         "烧录成功，已添加记录：COM5 a0:b7:65:12:34:56"},
        {"empty message, failure", "COM5", "a0:b7:65:12:34:56", "esp32c3", false, "",
         {"", "COM5", "a0:b7:65:12:34:56", "esp32c3", false, "烧录失败"},
         "烧录失败，已添加记录：COM5 a0:b7:65:12:34:56"},
        {"empty MAC, chip and port", "", "", "", true, "烧录成功",
         {"", "COM9", "11:22:33:44:55:66", "ESP32-C3", true, "烧录成功"},
         "烧录成功，已添加记录：COM9 11:22:33:44:55:66"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's SetUp runs once for the whole table, so the list is cleared on each pass
        // for onlyRecord to see exactly this case's record.
        clearRecords();
        // A new recorder for each case, so messages() holds only what this call reported.
        StatusRecorder status;
        onFlashComplete(c.port, c.mac, c.chip, c.success, c.message);
        const BurnRecord r = onlyRecord();
        EXPECT_EQ(r.port, c.expected.port);
        EXPECT_EQ(r.mac, c.expected.mac);
        EXPECT_EQ(r.chipType, c.expected.chipType);
        EXPECT_EQ(r.success, c.expected.success);
        EXPECT_EQ(r.message, c.expected.message);
        EXPECT_FALSE(r.timestamp.empty());
        const auto messages = status.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), c.status);  // after the record's own reports
        // rfind(prefix, 0) == 0 is a starts-with test. The record's own report must come first,
        // and the outcome line must come last.
        EXPECT_EQ(messages.front().rfind("添加烧录记录 - 端口:", 0), 0u);
    }
}

// Substring checks, so the test depends on the writer putting one space after each colon in
// config.json.
TEST_F(FlashCompletion, WritesTheRecordToTheFile) {
    onFlashComplete("COM5", "a0:b7:65:12:34:56", "esp32c3", true, "烧录成功");
    const std::string config = testing_support::readFile(configDir.path() / "config.json");
    EXPECT_NE(config.find("\"port\": \"COM5\""), std::string::npos);
    EXPECT_NE(config.find("\"mac\": \"a0:b7:65:12:34:56\""), std::string::npos);
    EXPECT_NE(config.find("\"success\": true"), std::string::npos);
}

// The complete log gets the job's row, flushed, before the window's list gets its record; a
// failure is counted.
TEST_F(FlashCompletion, AJobEndGoesToTheBurnLogAndTheHistory) {
    // Job counts are process-wide, so they are reset here and at the end. That way failed == 1 can
    // only come from this one job.
    resetJobCountsForTesting();
    StatusRecorder status;
    FlashJobSummary summary;
    summary.port = "COM5";
    summary.mac = "a0:b7:65:12:34:56";
    summary.chipType = "esp32c3";
    summary.success = false;
    summary.message = "烧录失败：第一阶段未能完成";
    summary.firmwareSha256 = std::string(64, 'a');
    summary.imageSha256 = std::string(64, 'b');
    summary.durationSeconds = 12.34;
    onJobComplete(summary);

    const std::string log = testing_support::readFile(configDir.path() / "burn-log.csv");
    // The log must begin with the UTF-8 byte order mark EF BB BF.
    EXPECT_EQ(log.rfind("\xEF\xBB\xBF", 0), 0u);
    // Skips the header up to the first CRLF. The row is matched from its first comma on, so the
    // field before it is not compared. The duration 12.34 must appear rounded to one decimal as
    // 12.3, and 失败 marks success == false.
    const std::string row = log.substr(log.find("\r\n") + 2);
    EXPECT_NE(row.find(",COM5,a0:b7:65:12:34:56,esp32c3,失败,烧录失败：第一阶段未能完成," +
                       std::string(64, 'a') + "," + std::string(64, 'b') + ",12.3," +
                       AppState::appVersion + "\r\n"),
              std::string::npos)
        << row;
    EXPECT_EQ(onlyRecord().message, "烧录失败：第一阶段未能完成");
    EXPECT_EQ(jobCounts(steadyNowNs()).failed, 1);
    resetJobCountsForTesting();
}

TEST(JobCounts, CountsEveryEndAndRatesGoodBoardsOverTheLastTenMinutes) {
    // One minute in nanoseconds, matching the nanosecond times that jobCounts and countJobEnd
    // take.
    constexpr std::int64_t kMinute = 60'000'000'000;
    const std::int64_t t0 = 1000 * kMinute;
    resetJobCountsForTesting();
    countJobEnd(true, t0);
    countJobEnd(true, t0 + 5 * kMinute);
    countJobEnd(false, t0 + 6 * kMinute);
    countJobEnd(true, t0 + 9 * kMinute);

    // The totals ignore the window and always give 3 succeeded and 1 failed. The rate counts only
    // successes less than ten minutes old, times six. At t0+9 min that is 3 × 6 = 18. At t0+10 min
    // the success at t0 is exactly ten minutes old and is dropped, leaving 2 × 6 = 12. At t0+19
    // min the last success, at t0+9, is also exactly ten minutes old, so the rate is 0.
    const struct {
        std::int64_t now;
        double perHour;
    } cases[] = {
        {t0 + 9 * kMinute, 18.0},   // three good boards in ten minutes
        {t0 + 10 * kMinute, 12.0},  // the first one has left the window
        {t0 + 19 * kMinute, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        const JobCounts counts = jobCounts(c.now);
        EXPECT_EQ(counts.succeeded, 3);
        EXPECT_EQ(counts.failed, 1);
        EXPECT_DOUBLE_EQ(counts.boardsPerHour, c.perHour);
    }
    resetJobCountsForTesting();
}

}  // namespace
