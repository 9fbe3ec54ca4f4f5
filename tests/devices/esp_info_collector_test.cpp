// Parsing flash_id output (esptool v3 to v5) and the collector's queries with fake-esptool.
#include "devices/esp_info_collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "devices/detached_thread.hpp"
#include "platform/system_names.hpp"
#include "tests/devices/devices_test_support.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/process_probe.hpp"
#include "tests/support/test_support.hpp"

using devices_test::loadCapture;
using devices_test::testPort;
using devices_test::utf8;
using devices_test::waitUntil;
using testing_support::installFakeEsptool;
using testing_support::readFakeArgs;
using testing_support::TempDir;

namespace {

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
        const EspDeviceInfo info = parseFlashIdOutput(c.output);
        EXPECT_EQ(info.chipType, c.chip);
        EXPECT_EQ(info.mac, c.mac);
        EXPECT_EQ(info.flashSize, c.flashSize);
    }
}

TEST(HasValidFacts, NeedsChipTypeAndMac) {
    EspDeviceInfo info;
    EXPECT_FALSE(hasValidFacts(info));
    info.chipType = "ESP32-C3";
    EXPECT_FALSE(hasValidFacts(info));
    info.mac = "58:cf:79:a1:b2:c3";
    EXPECT_TRUE(hasValidFacts(info));  // the flash size plays no part
    info.chipType = "";
    EXPECT_FALSE(hasValidFacts(info));
}

namespace {

struct Report {
    std::string port;
    EspDeviceInfo info;
};

// A collector whose flasher is fake-esptool in a temporary tools folder; records its callbacks.
class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeOutput("v5.3.1-flash_id.txt");
        collector = std::make_unique<EspInfoCollector>();
        collector->setToolsDir(utf8(tools));
        collector->setCallback([this](const std::string& port, const EspDeviceInfo& info) {
            std::lock_guard<std::mutex> lock(reportsMutex);
            reports.push_back({port, info});
        });
    }
    void TearDown() override {
        release();
        collector.reset();
        setThreadStartFailureForTesting(false);
    }

    void writeOutput(const std::string& capture) { testing_support::writeFile(dir / "output.txt", loadCapture(capture)); }
    void install(const std::string& scenario) { installFakeEsptool(tools, scenario); }
    // A scenario that waits for release() before it prints the capture.
    void installGated() { install("wait-file release 60000\noutfile ../output.txt\n"); }
    void release() {
        if (std::filesystem::exists(tools))
            testing_support::writeFile(tools / "release", "");
    }

    std::vector<Report> snapshot() {
        std::lock_guard<std::mutex> lock(reportsMutex);
        return reports;
    }
    bool waitForReports(std::size_t count) {
        return waitUntil([&] { return snapshot().size() >= count; });
    }
    bool waitIdle() {
        return waitUntil([&] { return collector->activeQueries() == 0; });
    }
    std::size_t invocations() { return readFakeArgs(tools).size(); }

    TempDir dir;
    std::filesystem::path tools = dir / "tools";
    std::unique_ptr<EspInfoCollector> collector;
    std::mutex reportsMutex;
    std::vector<Report> reports;
    const std::string port = testPort(5);
};

}  // namespace

TEST_F(CollectorTest, ValidQueryReportsStartAndFacts) {
    install("outfile ../output.txt\n");
    devices_test::setVariable("TERM", "xterm-256color");  // must not reach the flasher
    collector->collect(port);
    ASSERT_TRUE(waitForReports(2));
    ASSERT_TRUE(waitIdle());
    devices_test::setVariable("TERM", std::nullopt);

    const auto seen = snapshot();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].port, port);
    EXPECT_TRUE(seen[0].info.isCollecting);
    EXPECT_FALSE(seen[0].info.isValid);
    EXPECT_EQ(seen[0].info.chipType, "未知");
    EXPECT_EQ(seen[1].port, port);
    EXPECT_FALSE(seen[1].info.isCollecting);
    EXPECT_TRUE(seen[1].info.isValid);
    EXPECT_EQ(seen[1].info.chipType, "ESP32-C3");
    EXPECT_EQ(seen[1].info.mac, "58:cf:79:a1:b2:c3");
    EXPECT_EQ(seen[1].info.flashSize, "4MB");

    const auto table = collector->getAllDevices();
    ASSERT_EQ(table.count(port), 1u);
    EXPECT_TRUE(table.at(port).isValid);

    const auto args = readFakeArgs(tools);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], (std::vector<std::string>{"--port", port, "flash_id"}));
    const auto environment = testing_support::readFakeEnv(tools);
    ASSERT_EQ(environment.size(), 1u);
    EXPECT_EQ(environment[0].noColor, std::optional<std::string>("1"));
    EXPECT_EQ(environment[0].term, std::nullopt);

    // A valid port may be queried again; the old texts stay until the new result.
    collector->collect(port);
    ASSERT_TRUE(waitForReports(4));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(snapshot()[2].info.chipType, "ESP32-C3");
    EXPECT_TRUE(snapshot()[2].info.isCollecting);
    EXPECT_EQ(invocations(), 2u);
}

TEST_F(CollectorTest, QueryCommandQuotesTheProgramOnly) {
    const CommandLine command = collector->buildQueryCommand(port);
    EXPECT_EQ(renderCommandLine(command),
              "\"" + utf8(tools / esptoolFileName()) + "\" --port " + port + " flash_id");
}

TEST_F(CollectorTest, InvalidAnswerMarksThePortFailedUntilRemoved) {
    writeOutput("v4.8.1-flash_id-fail-connect.txt");
    install("outfile ../output.txt\nexit 2\n");
    collector->collect(port);
    ASSERT_TRUE(waitForReports(2));
    ASSERT_TRUE(waitIdle());
    const auto seen = snapshot();
    EXPECT_FALSE(seen[1].info.isValid);
    EXPECT_FALSE(seen[1].info.isCollecting);
    EXPECT_EQ(seen[1].info.chipType, "未知");
    EXPECT_EQ(seen[1].info.mac, "未知");

    collector->collect(port);  // failed: ignored
    EXPECT_EQ(snapshot().size(), 2u);
    EXPECT_EQ(collector->activeQueries(), 0);

    collector->removeDevice(port);
    EXPECT_TRUE(collector->getAllDevices().empty());
    collector->collect(port);  // the mark is gone
    ASSERT_TRUE(waitForReports(4));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(invocations(), 2u);
}

TEST_F(CollectorTest, ChipWithoutMacIsInvalid) {
    install("out Chip is ESP32-C3 (QFN32)\\nDetected flash size: 4MB\\n\n");
    collector->collect(port);
    ASSERT_TRUE(waitForReports(2));
    ASSERT_TRUE(waitIdle());
    const EspDeviceInfo info = snapshot()[1].info;
    EXPECT_EQ(info.chipType, "ESP32-C3");
    EXPECT_EQ(info.mac, "未知");
    EXPECT_FALSE(info.isValid);
    collector->collect(port);
    EXPECT_EQ(snapshot().size(), 2u);  // marked failed
}

TEST_F(CollectorTest, MissingFlasherGivesErrorFacts) {
    collector->collect(port);  // nothing installed in tools
    ASSERT_TRUE(waitForReports(2));
    ASSERT_TRUE(waitIdle());
    const EspDeviceInfo info = snapshot()[1].info;
    EXPECT_EQ(info.chipType, "错误");
    EXPECT_EQ(info.mac, "错误");
    EXPECT_EQ(info.flashSize, "错误");
    EXPECT_FALSE(info.isValid);
    EXPECT_FALSE(info.isCollecting);
    collector->collect(port);
    EXPECT_EQ(snapshot().size(), 2u);
}

TEST_F(CollectorTest, UnsafePortNameNeverReachesACommandLine) {
    install("outfile ../output.txt\n");
    for (const std::string bad : {std::string("COM5 --after no_reset"), std::string("/dev/../etc/x"), std::string("")}) {
        SCOPED_TRACE(bad);
        const std::size_t before = snapshot().size();
        collector->collect(bad);
        ASSERT_TRUE(waitForReports(before + 2));
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(snapshot().back().info.chipType, "错误");
    }
    EXPECT_EQ(invocations(), 0u);
}

TEST_F(CollectorTest, RequestWhileQueryRunsIsIgnored) {
    installGated();
    collector->collect(port);
    ASSERT_TRUE(waitUntil([&] { return invocations() == 1; }));
    collector->collect(port);
    EXPECT_EQ(snapshot().size(), 1u);
    release();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(snapshot().size(), 2u);
    EXPECT_EQ(invocations(), 1u);
}

TEST_F(CollectorTest, RemovalWhileQueryRunsDropsTheResult) {
    installGated();
    collector->collect(port);
    ASSERT_TRUE(waitUntil([&] { return invocations() == 1; }));
    collector->removeDevice(port);
    release();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(snapshot().size(), 1u);  // only the start
    EXPECT_TRUE(collector->getAllDevices().empty());
    collector->collect(port);  // a valid result left no failed mark
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(invocations(), 2u);
}

TEST_F(CollectorTest, FailureAfterRemovalStillMarksThePort) {
    writeOutput("v4.8.1-flash_id-fail-connect.txt");
    installGated();
    collector->collect(port);
    ASSERT_TRUE(waitUntil([&] { return invocations() == 1; }));
    collector->removeDevice(port);
    release();
    ASSERT_TRUE(waitIdle());
    collector->collect(port);
    EXPECT_EQ(snapshot().size(), 1u);
    EXPECT_TRUE(collector->getAllDevices().empty());
}

TEST_F(CollectorTest, LateResultFillsAnEntryRequestedAgain) {
    installGated();
    collector->collect(port);
    ASSERT_TRUE(waitUntil([&] { return invocations() == 1; }));
    collector->removeDevice(port);
    collector->collect(port);  // a new entry and a second query
    ASSERT_TRUE(waitUntil([&] { return invocations() == 2; }));
    release();
    ASSERT_TRUE(waitIdle());
    const auto table = collector->getAllDevices();
    ASSERT_EQ(table.count(port), 1u);
    EXPECT_TRUE(table.at(port).isValid);
    EXPECT_EQ(snapshot().size(), 4u);
}

TEST_F(CollectorTest, TableIsOrderedByteWise) {
    install("outfile ../output.txt\n");
    for (int n : {3, 10, 7})
        collector->collect(testPort(n));
    ASSERT_TRUE(waitForReports(6));
    ASSERT_TRUE(waitIdle());
    std::vector<std::string> order;
    for (const auto& [name, info] : collector->getAllDevices())
        order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{testPort(10), testPort(3), testPort(7)}));
}

// Closing the window while a board is queried: the query's child (here one that neither prints
// nor exits until the test lets it go after a minute) is ended at once and destruction returns.
TEST_F(CollectorTest, DestructionEndsARunningQueryAtOnce) {
    install("pidfile query.pid\nwait-file release 60000\noutfile ../output.txt\n");
    collector->collect(port);
    const auto pid = testing_support::waitForFakePid(tools, "query.pid");
    ASSERT_TRUE(pid.has_value());

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        collector.reset();
        destroyed = true;
    });
    const bool promptly = waitUntil([&] { return destroyed.load(); }, std::chrono::seconds(30));
    release();  // unblocks a destructor that waits for the child, so a failure ends
    destroyer.join();
    EXPECT_TRUE(promptly);
    EXPECT_EQ(testing_support::processPresence(*pid), testing_support::ProcessPresence::Gone);
    // Only the start was reported: a cut query says nothing about the board.
    const auto seen = snapshot();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].info.isCollecting);
}

TEST_F(CollectorTest, CancelledCollectorStartsNoQuery) {
    install("pidfile query.pid\nwait-file release 60000\noutfile ../output.txt\n");
    collector->collect(port);
    ASSERT_TRUE(testing_support::waitForFakePid(tools, "query.pid").has_value());
    collector->cancelQueries();
    ASSERT_TRUE(waitIdle());
    EXPECT_FALSE(collector->getAllDevices().at(port).isCollecting);
    collector->collect(testPort(6));
    collector->collect(port);  // not marked failed, but refused all the same
    EXPECT_EQ(collector->activeQueries(), 0);
    EXPECT_EQ(invocations(), 1u);
    EXPECT_EQ(snapshot().size(), 1u);
}

TEST_F(CollectorTest, WorkerThatCannotStartIsReportedAndCleared) {
    install("outfile ../output.txt\n");
    testing_support::StatusRecorder status;
    setThreadStartFailureForTesting(true);
    collector->collect(port);
    setThreadStartFailureForTesting(false);

    const auto seen = snapshot();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].info.isCollecting);
    EXPECT_FALSE(seen[1].info.isCollecting);
    EXPECT_FALSE(seen[1].info.isValid);
    EXPECT_EQ(collector->activeQueries(), 0);
    const auto messages = status.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("启动ESP信息采集线程失败: ", 0), 0u);

    collector->collect(port);  // not marked failed: a later request runs
    ASSERT_TRUE(waitForReports(4));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(snapshot()[3].info.isValid);
}
