// The "config.json" writer's exact bytes, the tolerant reader, the history limit and locking.
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/test_support.hpp"

using testing_support::readFile;
using testing_support::StatusRecorder;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Points the configuration at a fresh folder and restores the defaults afterwards.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        setConfigDirectoryForTesting(dir.path().string());
        resetDefaults();
    }
    void TearDown() override {
        resetDefaults();
        setConfigDirectoryForTesting("");
    }
    static void resetDefaults() {
        AppConfig::autoBurn = false;
        AppConfig::setBluetoothPrefix(AppConfig::kDefaultBluetoothPrefix);
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        AppConfig::records.clear();
    }
    std::filesystem::path file() const { return dir / "config.json"; }
    std::size_t recordCount() {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        return AppConfig::records.size();
    }
    TempDir dir;
};

BurnRecord sampleRecord(int n) {
    return {"2025-03-01 14:05:0" + std::to_string(n % 10), "COM" + std::to_string(n),
            "58:cf:79:a1:b2:c" + std::to_string(n % 10), "ESP32-C3", n % 2 == 0, "ok " + std::to_string(n)};
}

}  // namespace

TEST(SerializeConfig, WritesExactBytesWithoutRecords) {
    EXPECT_EQ(serializeConfig(false, "Yolt_", {}),
              "{\r\n  \"autoBurn\": false,\r\n  \"bluetoothPrefix\": \"Yolt_\"\r\n}");
}

TEST(SerializeConfig, WritesExactBytesWithRecords) {
    const std::vector<BurnRecord> records = {
        {"2025-03-01 14:05:09", "COM5", "58:cf:79:a1:b2:c3", "ESP32-C3", true, "tmpdata.bin 烧录成功"},
        {"2025-03-01 14:00:00", "COM6", "", "", false, "失败"},
    };
    const std::string expected =
        "{\r\n"
        "  \"autoBurn\": true,\r\n"
        "  \"bluetoothPrefix\": \"AB_1\",\r\n"
        "  \"burnRecords\": [\r\n"
        "    {\r\n"
        "      \"timestamp\": \"2025-03-01 14:05:09\",\r\n"
        "      \"port\": \"COM5\",\r\n"
        "      \"mac\": \"58:cf:79:a1:b2:c3\",\r\n"
        "      \"chipType\": \"ESP32-C3\",\r\n"
        "      \"success\": true,\r\n"
        "      \"message\": \"tmpdata.bin 烧录成功\"\r\n"
        "    },\r\n"
        "    {\r\n"
        "      \"timestamp\": \"2025-03-01 14:00:00\",\r\n"
        "      \"port\": \"COM6\",\r\n"
        "      \"mac\": \"\",\r\n"
        "      \"chipType\": \"\",\r\n"
        "      \"success\": false,\r\n"
        "      \"message\": \"失败\"\r\n"
        "    }\r\n"
        "  ]\r\n"
        "}";
    EXPECT_EQ(serializeConfig(true, "AB_1", records), expected);
}

TEST_F(ConfigTest, SaveWritesTheSerializedBytesAndNoTemporary) {
    AppConfig::autoBurn = true;
    AppConfig::setBluetoothPrefix("Bench1");
    saveConfig();
    EXPECT_EQ(readFile(file()), serializeConfig(true, "Bench1", {}));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "config.json");
}

TEST_F(ConfigTest, SaveToAnUnwritablePlaceKeepsMemoryAndIsSilent) {
    setConfigDirectoryForTesting((dir / "missing-folder").string());
    StatusRecorder status;
    AppConfig::autoBurn = true;
    saveConfig();
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
    EXPECT_TRUE(AppConfig::autoBurn);
    EXPECT_TRUE(status.messages().empty());
}

TEST_F(ConfigTest, MissingFileKeepsDefaults) {
    loadConfig();
    EXPECT_FALSE(AppConfig::autoBurn);
    EXPECT_EQ(AppConfig::getBluetoothPrefix(), "Yolt_");
    EXPECT_EQ(recordCount(), 0u);
}

TEST_F(ConfigTest, ReaderToleranceCases) {
    const struct {
        const char* name;
        std::string text;
        bool autoBurn;
        std::string prefix;
    } cases[] = {
        {"true", "{\"autoBurn\": true, \"bluetoothPrefix\": \"Yolt_\"}", true, "Yolt_"},
        {"upper TRUE is off", "{\"autoBurn\": TRUE, \"bluetoothPrefix\": \"Yolt_\"}", false, "Yolt_"},
        {"1 is off", "{\"autoBurn\": 1,\r\n\"bluetoothPrefix\": \"Yolt_\"}", false, "Yolt_"},
        {"no blank", "{\"autoBurn\":true,\"bluetoothPrefix\":\"Abc\"}", true, "Abc"},
        {"brace ends value", "{\"bluetoothPrefix\": \"Abc\", \"autoBurn\": true }", true, "Abc"},
        {"missing comma runs to next comma", "{\r\n  \"autoBurn\": true\r\n  \"bluetoothPrefix\": \"Abc\",\r\n  \"x\": 1\r\n}",
         false, "Abc"},
        {"prefix cut then cleaned", "{\"autoBurn\": false, \"bluetoothPrefix\": \"AB-CD_EFGH\"}", false, "ABCD_EF"},
        {"prefix with blank and Chinese", "{\"bluetoothPrefix\": \"a b蓝\"}", false, "ab"},
        {"prefix missing closing quote", "{\"autoBurn\": true, \"bluetoothPrefix\": \"Abc}", true, "Yolt_"},
        {"other keys and order", "{\"x\": \"y\", \"bluetoothPrefix\": \"Q_1\", \"autoBurn\": true}", true, "Q_1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetDefaults();
        writeFile(file(), c.text);
        loadConfig();
        EXPECT_EQ(AppConfig::autoBurn.load(), c.autoBurn);
        EXPECT_EQ(AppConfig::getBluetoothPrefix(), c.prefix);
    }
}

TEST_F(ConfigTest, ReadsRecordsTolerantly) {
    writeFile(file(),
              "{\"burnRecords\": [ {\"port\": \"COM3\", \"success\": true, \"mac\": \"aa\"},"
              " {\"success\":  true, \"message\": \"two blanks\"},"
              " {\"timestamp\": \"t\", \"chipType\": \"ESP32\", \"success\":true} ] }");
    loadConfig();
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    ASSERT_EQ(AppConfig::records.size(), 3u);
    EXPECT_EQ(AppConfig::records[0].port, "COM3");
    EXPECT_EQ(AppConfig::records[0].mac, "aa");
    EXPECT_TRUE(AppConfig::records[0].success);
    EXPECT_EQ(AppConfig::records[0].timestamp, "");
    EXPECT_FALSE(AppConfig::records[1].success);  // two blanks before true
    EXPECT_EQ(AppConfig::records[1].message, "two blanks");
    EXPECT_TRUE(AppConfig::records[2].success);
    EXPECT_EQ(AppConfig::records[2].chipType, "ESP32");
}

TEST_F(ConfigTest, WrittenFileReadsBackTheSame) {
    {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        for (int i = 0; i < 3; ++i)
            AppConfig::records.push_back(sampleRecord(i));
    }
    AppConfig::autoBurn = true;
    AppConfig::setBluetoothPrefix("Zx_9");
    saveConfig();
    const std::string written = readFile(file());
    resetDefaults();
    loadConfig();
    EXPECT_TRUE(AppConfig::autoBurn);
    EXPECT_EQ(AppConfig::getBluetoothPrefix(), "Zx_9");
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    EXPECT_EQ(serializeConfig(true, "Zx_9", AppConfig::records), written);
}

TEST_F(ConfigTest, AddRecordReportsSavesAndEndsWithTheClosingLines) {
    StatusRecorder status;
    addBurnRecord("COM5", "58:cf:79:a1:b2:c3", "ESP32-C3", true, "done");
    const auto messages = status.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0],
              "添加烧录记录 - 端口:COM5, MAC:58:cf:79:a1:b2:c3, 芯片:ESP32-C3, 成功:是, 信息:done");
    EXPECT_EQ(messages[1], "烧录记录已添加并保存，当前记录数: 1");
    const std::string text = readFile(file());
    EXPECT_TRUE(text.ends_with("    }\r\n  ]\r\n}")) << text;
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    EXPECT_TRUE(std::regex_match(AppConfig::records[0].timestamp,
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST_F(ConfigTest, HistoryKeepsTheNewest100) {
    for (int i = 0; i < 100; ++i)
        addBurnRecord("COM" + std::to_string(i), "m", "c", true, "old " + std::to_string(i));
    addBurnRecord("COM200", "m", "c", false, "newest");
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    ASSERT_EQ(AppConfig::records.size(), 100u);
    EXPECT_EQ(AppConfig::records.front().message, "newest");
    EXPECT_EQ(AppConfig::records.back().message, "old 1");  // "old 0" was the oldest
}

TEST_F(ConfigTest, LoadsAll150RecordsAndTrimsOnTheNextAddition) {
    std::vector<BurnRecord> many;
    for (int i = 0; i < 150; ++i)
        many.push_back(sampleRecord(i));
    writeFile(file(), serializeConfig(false, "Yolt_", many));
    loadConfig();
    EXPECT_EQ(recordCount(), 150u);
    StatusRecorder status;
    addBurnRecord("COM1", "m", "c", true, "new");
    EXPECT_EQ(recordCount(), 100u);
    EXPECT_EQ(status.messages().back(), "烧录记录已添加并保存，当前记录数: 100");
    resetDefaults();
    loadConfig();
    EXPECT_EQ(recordCount(), 100u);
}

TEST_F(ConfigTest, ClearedHistoryStaysInTheFileUntilTheNextSave) {
    addBurnRecord("COM1", "m", "c", true, "x");
    clearRecords();
    EXPECT_NE(readFile(file()).find("burnRecords"), std::string::npos);
    saveConfig();
    EXPECT_EQ(readFile(file()).find("burnRecords"), std::string::npos);
}

// Run under ThreadSanitizer: records added from workers while the main thread saves settings.
TEST_F(ConfigTest, ConcurrentAdditionsAndSavesKeepEveryRecordAndAWholeFile) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 10;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i)
                addBurnRecord("COM" + std::to_string(t), "m", "c", true, std::to_string(i));
        });
    }
    for (int i = 0; i < 20; ++i) {
        AppConfig::autoBurn = (i % 2) == 0;
        saveConfig();
    }
    for (auto& w : workers)
        w.join();
    saveConfig();
    EXPECT_EQ(recordCount(), static_cast<std::size_t>(kThreads * kPerThread));
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    EXPECT_EQ(readFile(file()),
              serializeConfig(AppConfig::autoBurn, AppConfig::getBluetoothPrefix(), AppConfig::records));
}
