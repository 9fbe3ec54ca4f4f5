// The "config.json" writer's exact bytes, the tolerant reader, the history limit and locking.
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    // AppConfig's members are static and shared by every test. Each test therefore points the
    // configuration at its own temporary folder and starts from the same default values.
    void SetUp() override {
        setConfigDirectoryForTesting(dir.path().string());
        resetDefaults();
    }
    // Restored again after each test so values set here never reach a later test.
    void TearDown() override {
        resetDefaults();
        setConfigDirectoryForTesting("");
    }
    static void resetDefaults() {
        AppConfig::autoBurn = false;
        AppConfig::parallelJobs = 1;
        AppConfig::setBluetoothPrefix(AppConfig::kDefaultBluetoothPrefix);
        // records is guarded by recordsMutex, so even the fixture clears it under the lock.
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        AppConfig::records.clear();
    }
    std::filesystem::path file() const { return dir / "config.json"; }
    // Counts under the same lock that addBurnRecord uses when adding records.
    std::size_t recordCount() {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        return AppConfig::records.size();
    }
    TempDir dir;
};

// n shapes the record: its last digit goes into the timestamp and the MAC, the port is COMn,
// success is true for even n, and the message is "ok n". So sampleRecord(1) and sampleRecord(11)
// share timestamp and MAC.
BurnRecord sampleRecord(int n) {
    return {"2025-03-01 14:05:0" + std::to_string(n % 10), "COM" + std::to_string(n),
            "58:cf:79:a1:b2:c" + std::to_string(n % 10), "ESP32-C3", n % 2 == 0, "ok " + std::to_string(n)};
}

}  // namespace

// Lines end in CRLF with two-space indents and no newline after the closing brace. With no
// records, the burnRecords key is left out altogether and the prefix line has no trailing comma.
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
    // Records sit at four spaces and their fields at six, in the fixed key order shown. success is
    // a bare boolean, and empty strings are written as "".
    EXPECT_EQ(serializeConfig(true, "AB_1", records), expected);
}

TEST_F(ConfigTest, SaveWritesTheSerializedBytesAndNoTemporary) {
    AppConfig::autoBurn = true;
    AppConfig::setBluetoothPrefix("Bench1");
    saveConfig();
    EXPECT_EQ(readFile(file()), serializeConfig(true, "Bench1", {}));
    // The folder must hold only config.json after a save, so however the save writes, nothing else
    // is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "config.json");
}

TEST_F(ConfigTest, SaveToAnUnwritablePlaceKeepsMemoryAndIsSilent) {
    // The target folder does not exist, and saveConfig neither creates it nor reports the failure.
    // The in-memory value stays as set.
    setConfigDirectoryForTesting((dir / "missing-folder").string());
    StatusRecorder status;
    AppConfig::autoBurn = true;
    saveConfig();
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
    EXPECT_TRUE(AppConfig::autoBurn);
    EXPECT_TRUE(status.messages().empty());
}

TEST_F(ConfigTest, MissingFileKeepsDefaults) {
    // Without a file, load leaves the fixture's defaults: auto-burn off, prefix Yolt_, no records.
    loadConfig();
    EXPECT_FALSE(AppConfig::autoBurn);
    EXPECT_EQ(AppConfig::getBluetoothPrefix(), "Yolt_");
    EXPECT_EQ(recordCount(), 0u);
}

// The reader is lax. Only lowercase true turns autoBurn on. A value runs to the next comma or
// closing brace, so a missing comma swallows the next key into the autoBurn value, making it
// false, while the prefix is still found by its own key. The prefix is cut to 8 bytes before
// disallowed characters are removed: "AB-CD_EFGH" becomes "AB-CD_EF", then "ABCD_EF". A prefix
// without a closing quote keeps the default.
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
        // Each case starts from defaults, so a key missing from the text shows up as its default
        // value.
        resetDefaults();
        writeFile(file(), c.text);
        loadConfig();
        EXPECT_EQ(AppConfig::autoBurn.load(), c.autoBurn);
        EXPECT_EQ(AppConfig::getBluetoothPrefix(), c.prefix);
    }
}

// Record keys may come in any order or be missing. Missing strings stay empty and a missing
// success stays false. success is true for "true" after no blank or one blank, but not after two.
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

// Round trip: after save, reset and load, serializing the loaded records gives back exactly the
// bytes written, so nothing is lost, changed or reordered.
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

// addBurnRecord sends two status lines — the record described with success shown as 是, then the
// new count — and saves at once. The file's tail shows the record list was written and closed. The
// timestamp is made by addBurnRecord itself.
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

// New records go to the front. After 101 additions only 100 remain, the newest first, and the
// first record added is the one dropped.
TEST_F(ConfigTest, HistoryKeepsTheNewest100) {
    for (int i = 0; i < 100; ++i)
        addBurnRecord("COM" + std::to_string(i), "m", "c", true, "old " + std::to_string(i));
    addBurnRecord("COM200", "m", "c", false, "newest");
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    ASSERT_EQ(AppConfig::records.size(), 100u);
    EXPECT_EQ(AppConfig::records.front().message, "newest");
    EXPECT_EQ(AppConfig::records.back().message, "old 1");  // "old 0" was the oldest
}

// Loading does not trim: all 150 records from the file are kept. The limit applies only when the
// next record is added, and the file saved then also holds 100.
TEST_F(ConfigTest, LoadsAll150RecordsAndTrimsOnTheNextAddition) {
    std::vector<BurnRecord> many;
    for (int i = 0; i < 150; ++i)
        many.push_back(sampleRecord(i));
    writeFile(file(), serializeConfig(false, "Yolt_", many));
    loadConfig();
    EXPECT_EQ(recordCount(), 150u);
    StatusRecorder status;
    // Adding one to 150 leaves 100, not 101: everything past the newest hundred is dropped in this
    // one step.
    addBurnRecord("COM1", "m", "c", true, "new");
    EXPECT_EQ(recordCount(), 100u);
    EXPECT_EQ(status.messages().back(), "烧录记录已添加并保存，当前记录数: 100");
    resetDefaults();
    loadConfig();
    EXPECT_EQ(recordCount(), 100u);
}

TEST_F(ConfigTest, ClearedHistoryStaysInTheFileUntilTheNextSave) {
    // clearRecords empties memory without writing. The old records stay in the file until
    // saveConfig runs.
    addBurnRecord("COM1", "m", "c", true, "x");
    clearRecords();
    EXPECT_NE(readFile(file()).find("burnRecords"), std::string::npos);
    saveConfig();
    EXPECT_EQ(readFile(file()).find("burnRecords"), std::string::npos);
}

// Run under ThreadSanitizer: records added from workers while the main thread saves settings.
TEST_F(ConfigTest, ConcurrentAdditionsAndSavesKeepEveryRecordAndAWholeFile) {
    // Four workers add ten records each while the main thread saves twenty times, switching
    // autoBurn each time.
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
    // After the joins, one last save must give a file whose bytes match the serialized memory
    // exactly, and no record may be missing.
    saveConfig();
    EXPECT_EQ(recordCount(), static_cast<std::size_t>(kThreads * kPerThread));
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    EXPECT_EQ(readFile(file()),
              serializeConfig(AppConfig::autoBurn, AppConfig::getBluetoothPrefix(), AppConfig::records));
}

namespace {

// Values that end a string, a record or the list for a reader that scans for quotes or
// brackets, and backslashes next to every escape form.
const std::string kNastyValues[] = {
    "filesystem error: cannot create directory: No such file or directory [tmpdata\\x]",
    "say \"hi\"",
    "a]}b],{\"message\": \"forged\"}",
    "line1\r\nline2\nline3\rend",
    "\\u0022 literal escape text",
    "\\u005c\\u000d\\u000a\\u0000",
    "\\\\u0022",
    "ends with a backslash\\",
    "\\",
    "\"",
    "\\\"",
    std::string("nul\0inside", 10),
    "tmpdata\\new.bin C:\\u\\x\\",
    "烧录失败：第一阶段未能完成 \"引号\" [括号]",
    "",
};

// n mod 5 picks which field gets the nasty value, and the value is also appended to the message.
// So each value is tried in the message and in one other field. A plain record numbered 100+n
// follows, so damage that spills into the next record shows up.
std::vector<BurnRecord> nastyRecords() {
    std::vector<BurnRecord> records;
    int n = 0;
    for (const std::string& v : kNastyValues) {
        // Every field carries a nasty value in turn; a plain record follows each one.
        BurnRecord r = sampleRecord(n);
        switch (n % 5) {
        case 0: r.message = v; break;
        case 1: r.port = v; break;
        case 2: r.mac = v; break;
        case 3: r.chipType = v; break;
        case 4: r.timestamp = v; break;
        }
        r.message += v;
        records.push_back(r);
        records.push_back(sampleRecord(100 + n));
        ++n;
    }
    return records;
}

// Compares field by field so a failure names the record index and the field.
void expectSameRecords(const std::vector<BurnRecord>& actual, const std::vector<BurnRecord>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(actual[i].timestamp, expected[i].timestamp);
        EXPECT_EQ(actual[i].port, expected[i].port);
        EXPECT_EQ(actual[i].mac, expected[i].mac);
        EXPECT_EQ(actual[i].chipType, expected[i].chipType);
        EXPECT_EQ(actual[i].success, expected[i].success);
        EXPECT_EQ(actual[i].message, expected[i].message);
    }
}

// Collects the copies set aside as config.json.bad-…, sorted so their order does not depend on
// directory iteration.
std::vector<std::filesystem::path> badCopies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("config.json.bad-"))
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// Builds UTF-16 from ASCII by pairing each byte with a zero byte, the zero first for big-endian.
// An optional byte-order mark goes in front.
std::string toUtf16(const std::string& ascii, bool bigEndian, bool bom) {
    std::string out;
    if (bom)
        out += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii) {
        out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
}

}  // namespace

// The file written from the nasty records must load as Complete, return every field unchanged and
// save to identical bytes. No bad copy may appear, so the loader never judged the file incomplete.
TEST_F(ConfigTest, NastyValuesSurviveSaveLoadSaveByteForByte) {
    const std::vector<BurnRecord> original = nastyRecords();
    {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        AppConfig::records = original;
    }
    saveConfig();
    const std::string first = readFile(file());
    resetDefaults();
    const ConfigLoadResult result = loadConfig();
    EXPECT_EQ(result.state, ConfigFileState::Complete);
    {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        expectSameRecords(AppConfig::records, original);
    }
    saveConfig();
    EXPECT_EQ(readFile(file()), first);
    EXPECT_TRUE(badCopies(dir.path()).empty());
}

TEST(ConfigEscaping, EscapesOnlyWhatWouldBreakOrBeDecoded) {
    const struct {
        std::string raw;
        std::string written;
    } cases[] = {
        {"tmpdata\\new.bin", "tmpdata\\new.bin"},
        {"C:\\x\\y\\", "C:\\x\\y\\"},
        {"[a]{b}", "[a]{b}"},
        {"a\"b", "a\\u0022b"},
        {"\r\n", "\\u000d\\u000a"},
        {std::string("\0", 1), "\\u0000"},
        {"\\u0022", "\\u005cu0022"},
        {"\\u005c", "\\u005cu005c"},
        {"\\u000A", "\\u000A"},  // only the lower-case forms are decoded, so this stays plain
        {"\\u002", "\\u002"},
        {"\\\\u000a", "\\\\u005cu000a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(escapeConfigString(c.raw), c.written);
        EXPECT_EQ(unescapeConfigString(c.written), c.raw);
    }
}

TEST_F(ConfigTest, FileOfTheOldWriterLoadsAsBeforeAndIsRewrittenUnchanged) {
    // As written before escaping existed: single backslashes, brackets inside values.
    const std::string old =
        "{\r\n"
        "  \"autoBurn\": true,\r\n"
        "  \"bluetoothPrefix\": \"Yolt_\",\r\n"
        "  \"burnRecords\": [\r\n"
        "    {\r\n"
        "      \"timestamp\": \"2025-03-01 14:05:09\",\r\n"
        "      \"port\": \"COM5\",\r\n"
        "      \"mac\": \"58:cf:79:a1:b2:c3\",\r\n"
        "      \"chipType\": \"ESP32-C3\",\r\n"
        "      \"success\": false,\r\n"
        "      \"message\": \"filesystem error: cannot open [tmpdata\\new.bin] {x}\"\r\n"
        "    },\r\n"
        "    {\r\n"
        "      \"timestamp\": \"2025-03-01 14:00:00\",\r\n"
        "      \"port\": \"COM6\",\r\n"
        "      \"mac\": \"\",\r\n"
        "      \"chipType\": \"\",\r\n"
        "      \"success\": true,\r\n"
        "      \"message\": \"tmpdata\\tmpdata.bin 烧录成功 C:\\\"\r\n"
        "    }\r\n"
        "  ]\r\n"
        "}";
    writeFile(file(), old);
    StatusRecorder status;
    EXPECT_EQ(loadConfig().state, ConfigFileState::Complete);
    EXPECT_TRUE(status.messages().empty());
    EXPECT_TRUE(AppConfig::autoBurn);
    {
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        ASSERT_EQ(AppConfig::records.size(), 2u);
        EXPECT_EQ(AppConfig::records[0].message, "filesystem error: cannot open [tmpdata\\new.bin] {x}");
        EXPECT_FALSE(AppConfig::records[0].success);
        EXPECT_EQ(AppConfig::records[1].message, "tmpdata\\tmpdata.bin 烧录成功 C:\\");
        EXPECT_EQ(AppConfig::records[1].port, "COM6");
    }
    saveConfig();
    EXPECT_EQ(readFile(file()), old);
}

// A raw NUL byte inside a value of an ordinary UTF-8 file is read as part of the message, not as a
// sign of UTF-16, and the following record still parses.
TEST_F(ConfigTest, RawNulInAnOldFileIsAValueNotUtf16) {
    const std::string message("cut\0here", 8);
    std::string old = serializeConfig(false, "Yolt_", {sampleRecord(1), sampleRecord(2)});
    old.replace(old.find("ok 1"), 4, message);
    writeFile(file(), old);
    EXPECT_EQ(loadConfig().state, ConfigFileState::Complete);
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    ASSERT_EQ(AppConfig::records.size(), 2u);
    EXPECT_EQ(AppConfig::records[0].message, message);
    EXPECT_EQ(AppConfig::records[1].message, "ok 2");
}

// Each case gives a file the reader cannot take in full. Load keeps what it could read, returns
// Incomplete with a problem kind and sends one status line. The next save moves the file aside
// under a bad- name before writing a fresh one.
TEST_F(ConfigTest, FileNotReadInFullIsKeptAsideAndAFreshOneWritten) {
    std::vector<BurnRecord> three = {sampleRecord(1), sampleRecord(2), sampleRecord(3)};
    const std::string good = serializeConfig(true, "Bench_", three);
    // Offset of the second record's opening line: the first "    {" found after the first
    // record's.
    const std::size_t secondRecord = good.find("    {", good.find("    {") + 1);
    std::string badRecord = good;
    // Inserting " ," after the second record's mac key breaks only that record, so the first and
    // third still load.
    badRecord.replace(badRecord.find("\"mac\"", secondRecord), 5, "\"mac\" ,");  // "mac" , : value
    const struct {
        const char* name;
        std::string bytes;
        ConfigProblem problem;
        bool autoBurn;
        std::size_t records;
    } cases[] = {
        {"UTF-16 LE with mark", toUtf16(good, false, true), ConfigProblem::Utf16, true, 3},
        {"UTF-16 BE with mark", toUtf16(good, true, true), ConfigProblem::Utf16, true, 3},
        {"UTF-16 LE without mark", toUtf16(good, false, false), ConfigProblem::Utf16, true, 3},
        {"cut inside the second record", good.substr(0, secondRecord + 40),
         ConfigProblem::RecordListUnclosed, true, 1},
        {"list never closed", good.substr(0, good.rfind("  ]")), ConfigProblem::RecordListUnclosed,
         true, 3},
        {"cut before the list", good.substr(0, good.find("\"bluetoothPrefix\"")), ConfigProblem::CutShort,
         true, 0},
        {"final brace missing", good.substr(0, good.size() - 1), ConfigProblem::CutShort, true, 3},
        {"empty file", "", ConfigProblem::CutShort, false, 0},
        {"record that does not parse", badRecord, ConfigProblem::BadRecord, true, 2},
        {"stray text after the object", good + "\r\n}", ConfigProblem::BadLayout, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies from the previous case are removed so that exactly one new copy can be counted.
        for (const auto& copy : badCopies(dir.path()))
            std::filesystem::remove(copy);
        resetDefaults();
        writeFile(file(), c.bytes);
        StatusRecorder status;
        const ConfigLoadResult result = loadConfig();
        // Even UTF-16 files load their settings and all three records. Cuts keep whatever was read
        // before the break, and an empty file keeps the defaults.
        EXPECT_EQ(result.state, ConfigFileState::Incomplete);
        EXPECT_EQ(result.problem, c.problem);
        EXPECT_EQ(AppConfig::autoBurn.load(), c.autoBurn);
        EXPECT_EQ(recordCount(), c.records);
        ASSERT_EQ(status.messages().size(), 1u);
        EXPECT_TRUE(status.messages()[0].starts_with("config.json 无法完整读取（" +
                                                     configProblemText(c.problem) + "）"))
            << status.messages()[0];

        status.clear();
        saveConfig();
        const auto copies = badCopies(dir.path());
        ASSERT_EQ(copies.size(), 1u);
        // The save, not the load, moves the file aside, and the copy holds the original bytes
        // unchanged.
        EXPECT_EQ(readFile(copies[0]), c.bytes);
        // The copy's name is config.json.bad- followed by eight digits, a dash and six digits.
        EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                     std::regex(R"(config\.json\.bad-\d{8}-\d{6})")));
        ASSERT_EQ(status.messages().size(), 1u);
        EXPECT_EQ(status.messages()[0], "config.json 无法完整读取，已另存为 " +
                                            copies[0].filename().string() + "，将写入新文件");
        {
            std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
            // The fresh file is the plain serialization of what was loaded.
            EXPECT_EQ(readFile(file()), serializeConfig(AppConfig::autoBurn, AppConfig::getBluetoothPrefix(),
                                                        AppConfig::records));
        }
        saveConfig();  // the fresh file is complete: nothing more is moved aside
        EXPECT_EQ(badCopies(dir.path()).size(), 1u);
    }
}

TEST_F(ConfigTest, UnreadableFileIsMovedAsideNotReplaced) {
    // A folder where the file should be: it exists but cannot be read.
    std::filesystem::create_directory(file());
    // A folder named config.json exists but cannot be read as a file. The save moves the whole
    // folder aside with its contents and then writes a fresh file from the current settings.
    writeFile(file() / "inside.txt", "kept");
    const ConfigLoadResult result = loadConfig();
    EXPECT_EQ(result.state, ConfigFileState::Incomplete);
    EXPECT_EQ(result.problem, ConfigProblem::Unreadable);
    AppConfig::autoBurn = true;
    saveConfig();
    const auto copies = badCopies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0] / "inside.txt"), "kept");
    EXPECT_EQ(readFile(file()), serializeConfig(true, "Yolt_", {}));
}

TEST_F(ConfigTest, SecondBadFileNeverOverwritesTheFirstCopy) {
    // Both copies may fall in the same second; the second then gets a suffix.
    for (const std::string bytes : {"{\"autoBurn\": true", "{\"autoBurn\": false"}) {
        writeFile(file(), bytes);
        loadConfig();
        saveConfig();
    }
    const auto copies = badCopies(dir.path());
    ASSERT_EQ(copies.size(), 2u);
    std::vector<std::string> contents = {readFile(copies[0]), readFile(copies[1])};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"{\"autoBurn\": false", "{\"autoBurn\": true"}));
}

TEST_F(ConfigTest, CompleteFileIsRewrittenInPlace) {
    // A complete file with parallelJobs 3 loads and saves with no copy and no message. The bytes
    // come out unchanged, so the loaded 3 is written back.
    writeFile(file(), serializeConfig(true, "Q_1", {sampleRecord(1)}, 3));
    StatusRecorder status;
    EXPECT_EQ(loadConfig().state, ConfigFileState::Complete);
    saveConfig();
    EXPECT_TRUE(badCopies(dir.path()).empty());
    EXPECT_TRUE(status.messages().empty());
    EXPECT_EQ(readFile(file()), serializeConfig(true, "Q_1", {sampleRecord(1)}, 3));
}

// The parallelJobs line is written only when the value is not 1, placed after the prefix and
// before burnRecords. With 1 the bytes equal the three-argument call's, matching files that never
// had the line.
TEST(SerializeConfig, ParallelJobsLineOnlyWhenNotOne) {
    EXPECT_EQ(serializeConfig(false, "Yolt_", {}, 1), serializeConfig(false, "Yolt_", {}));
    EXPECT_EQ(serializeConfig(false, "Yolt_", {}, 4),
              "{\r\n  \"autoBurn\": false,\r\n  \"bluetoothPrefix\": \"Yolt_\",\r\n"
              "  \"parallelJobs\": 4\r\n}");
    const std::string withRecords = serializeConfig(true, "AB", {sampleRecord(1)}, 8);
    EXPECT_TRUE(withRecords.starts_with("{\r\n  \"autoBurn\": true,\r\n  \"bluetoothPrefix\": \"AB\",\r\n"
                                        "  \"parallelJobs\": 8,\r\n  \"burnRecords\": [\r\n    {\r\n"))
        << withRecords;
}

// Only a bare integer from 1 to 8 is taken. Anything else — 0, 9, 12, negative, decimal, quoted, a
// word or nothing — sets 1 rather than keeping the 5 set before the load. autoBurn is still read
// around it.
TEST_F(ConfigTest, ParallelJobsReadTolerantly) {
    const struct {
        const char* line;
        int expected;
    } cases[] = {
        {"", 1},
        {",\r\n  \"parallelJobs\": 4", 4},
        {",\r\n  \"parallelJobs\": 8", 8},
        {",\r\n  \"parallelJobs\":2", 2},
        {",\r\n  \"parallelJobs\": 1", 1},
        {",\r\n  \"parallelJobs\": 0", 1},
        {",\r\n  \"parallelJobs\": 9", 1},
        {",\r\n  \"parallelJobs\": 12", 1},
        {",\r\n  \"parallelJobs\": -3", 1},
        {",\r\n  \"parallelJobs\": 4.5", 1},
        {",\r\n  \"parallelJobs\": \"4\"", 1},
        {",\r\n  \"parallelJobs\": four", 1},
        {",\r\n  \"parallelJobs\": ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AppConfig::parallelJobs = 5;
        writeFile(file(), std::string("{\r\n  \"autoBurn\": true,\r\n  \"bluetoothPrefix\": \"Yolt_\"") +
                              c.line + "\r\n}");
        loadConfig();
        EXPECT_EQ(AppConfig::parallelJobs.load(), c.expected);
        EXPECT_TRUE(AppConfig::autoBurn);
    }
}

TEST_F(ConfigTest, ParallelJobsSurvivesSaveAndLoad) {
    AppConfig::parallelJobs = 6;
    saveConfig();
    // Saving again with 1 drops the line, so the file equals the default serialization.
    AppConfig::parallelJobs = 1;
    loadConfig();
    EXPECT_EQ(AppConfig::parallelJobs.load(), 6);
    AppConfig::parallelJobs = 1;
    saveConfig();
    EXPECT_EQ(readFile(file()), serializeConfig(false, "Yolt_", {}));
}
