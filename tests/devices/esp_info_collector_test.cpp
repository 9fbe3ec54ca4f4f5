// The validity rule and the collector's queries with fake-esptool.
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

// A default info fails, a chip type without a MAC fails, and a chip type emptied again fails; only
// a chip type together with a MAC passes.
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

// One recorded callback call: the port it named and the facts delivered with it.
struct Report {
    std::string port;
    EspDeviceInfo info;
};

// A collector whose flasher is fake-esptool in a temporary tools folder; records its callbacks.
class CollectorTest : public ::testing::Test {
protected:
    // The capture is written before the collector exists, so a fake flasher installed later by a
    // test finds output.txt. Appends to reports take reportsMutex because results arrive while the
    // test thread polls.
    void SetUp() override {
        writeOutput("v5.3.1-flash_id.txt");
        collector = std::make_unique<EspInfoCollector>();
        collector->setToolsDir(utf8(tools));
        collector->setCallback([this](const std::string& port, const EspDeviceInfo& info) {
            std::lock_guard<std::mutex> lock(reportsMutex);
            reports.push_back({port, info});
        });
    }
    // release() runs first so a gated fake flasher can exit before the collector goes. The
    // thread-start failure switch is reset here too, so a failed assertion cannot leave it on for
    // later tests.
    void TearDown() override {
        release();
        collector.reset();
        setThreadStartFailureForTesting(false);
    }

    // The scenario's outfile step names ../output.txt relative to the tools folder, which is this
    // file in dir.
    void writeOutput(const std::string& capture) { testing_support::writeFile(dir / "output.txt", loadCapture(capture)); }
    void install(const std::string& scenario) { installFakeEsptool(tools, scenario); }
    // A scenario that waits for release() before it prints the capture.
    void installGated() { install("wait-file release 60000\noutfile ../output.txt\n"); }
    // Writes the file only when tools exists, since tests without an installed flasher have no
    // such folder. The file wakes a scenario's wait-file release step.
    void release() {
        if (std::filesystem::exists(tools))
            testing_support::writeFile(tools / "release", "");
    }

    // Returns a copy taken under the lock, so callers can inspect it while callbacks keep
    // appending.
    std::vector<Report> snapshot() {
        std::lock_guard<std::mutex> lock(reportsMutex);
        return reports;
    }
    // A query that runs reports twice, a start and then a result, so callers wait for twice the
    // number of queries.
    bool waitForReports(std::size_t count) {
        return waitUntil([&] { return snapshot().size() >= count; });
    }
    // Reports alone do not show the worker has finished, so tests also wait for activeQueries to
    // reach zero before counting or calling collect again.
    bool waitIdle() {
        return waitUntil([&] { return collector->activeQueries() == 0; });
    }
    // Counts fake-esptool launches by the argument lists it recorded.
    std::size_t invocations() { return readFakeArgs(tools).size(); }

    TempDir dir;
    // Initialised from dir, which is declared earlier and so already exists.
    std::filesystem::path tools = dir / "tools";
    std::unique_ptr<EspInfoCollector> collector;
    std::mutex reportsMutex;
    std::vector<Report> reports;
    const std::string port = testPort(5);
};

}  // namespace

// One query yields a start report (isCollecting, not valid, chip 未知) and then the parsed facts,
// and the port's table entry becomes valid.
TEST_F(CollectorTest, ValidQueryReportsStartAndFacts) {
    install("outfile ../output.txt\n");
    devices_test::setVariable("TERM", "xterm-256color");  // must not reach the flasher
    collector->collect(port);
    ASSERT_TRUE(waitForReports(2));
    ASSERT_TRUE(waitIdle());
    // TERM is unset afterwards; any value it had before this test is not restored.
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

    // One launch, with only the port option and the flash_id command as arguments.
    const auto args = readFakeArgs(tools);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], (std::vector<std::string>{"--port", port, "flash_id"}));
    // The child saw NO_COLOR=1 and no TERM, although TERM was set in this process.
    const auto environment = testing_support::readFakeEnv(tools);
    ASSERT_EQ(environment.size(), 1u);
    EXPECT_EQ(environment[0].noColor, std::optional<std::string>("1"));
    EXPECT_EQ(environment[0].term, std::nullopt);

    // A valid port may be queried again; the old texts stay until the new result.
    collector->collect(port);
    // Reports 2 and 3 belong to the second query; its start, at index 2, still carries the chip
    // type of the first result.
    ASSERT_TRUE(waitForReports(4));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(snapshot()[2].info.chipType, "ESP32-C3");
    EXPECT_TRUE(snapshot()[2].info.isCollecting);
    EXPECT_EQ(invocations(), 2u);
}

TEST_F(CollectorTest, QueryCommandQuotesTheProgramOnly) {
    // Only the program path is quoted; the port and the command follow as plain words.
    const CommandLine command = collector->buildQueryCommand(port);
    EXPECT_EQ(renderCommandLine(command),
              "\"" + utf8(tools / esptoolFileName()) + "\" --port " + port + " flash_id");
}

TEST_F(CollectorTest, InvalidAnswerMarksThePortFailedUntilRemoved) {
    writeOutput("v4.8.1-flash_id-fail-connect.txt");
    // exit 2 makes the fake flasher fail after printing the connect-failure capture, so no fact
    // can be read.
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
    // A refused request adds no start report and leaves no query running.
    EXPECT_EQ(snapshot().size(), 2u);
    EXPECT_EQ(collector->activeQueries(), 0);

    collector->removeDevice(port);
    EXPECT_TRUE(collector->getAllDevices().empty());
    collector->collect(port);  // the mark is gone
    ASSERT_TRUE(waitForReports(4));
    ASSERT_TRUE(waitIdle());
    // Two launches in all, so the refused request in between never started fake-esptool.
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
    // A chip type alone is not enough: the port counts as failed, and a new request is refused.
    EXPECT_EQ(snapshot().size(), 2u);  // marked failed
}

TEST_F(CollectorTest, MissingFlasherGivesErrorFacts) {
    // With no flasher in tools, all three facts become 错误 and the port is marked failed, like an
    // invalid answer.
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
    // Each bad name still gets a start and a 错误 result, but fake-esptool is never launched for any
    // of them.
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
    // Waiting for the first recorded launch makes sure the query is running before the second
    // request.
    ASSERT_TRUE(waitUntil([&] { return invocations() == 1; }));
    collector->collect(port);
    // The second request adds no start report, and later no second launch either.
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
    // Removing the entry mid-query drops its result, so only the start report remains.
    collector->removeDevice(port);
    release();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(snapshot().size(), 1u);  // only the start
    EXPECT_TRUE(collector->getAllDevices().empty());
    collector->collect(port);  // a valid result left no failed mark
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(invocations(), 2u);
}

// Unlike a valid result, a failure that ends after removal still marks the port, so the next
// request is refused and the table stays empty.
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
    // Both queries wait on the same release file, so one release() ends both. The table then holds
    // one valid entry, and four reports arrive in all.
    ASSERT_TRUE(waitUntil([&] { return invocations() == 2; }));
    release();
    ASSERT_TRUE(waitIdle());
    const auto table = collector->getAllDevices();
    ASSERT_EQ(table.count(port), 1u);
    EXPECT_TRUE(table.at(port).isValid);
    EXPECT_EQ(snapshot().size(), 4u);
}

// Names are ordered by byte comparison, so testPort(10) comes before testPort(3) because '1' sorts
// before '3'.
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
    // pidfile records the child's process id so the test can check afterwards that the child was
    // ended.
    install("pidfile query.pid\nwait-file release 60000\noutfile ../output.txt\n");
    collector->collect(port);
    const auto pid = testing_support::waitForFakePid(tools, "query.pid");
    ASSERT_TRUE(pid.has_value());

    std::atomic<bool> destroyed{false};
    // The reset runs on its own thread so a destructor stuck on the child cannot hang the test;
    // the wait below is limited to 30 seconds.
    std::thread destroyer([&] {
        collector.reset();
        destroyed = true;
    });
    const bool promptly = waitUntil([&] { return destroyed.load(); }, std::chrono::seconds(30));
    release();  // unblocks a destructor that waits for the child, so a failure ends
    destroyer.join();
    EXPECT_TRUE(promptly);
    // The recorded process no longer exists, so the child was ended rather than left running.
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
    // Cancelling ends the running query and clears isCollecting. After it, every new request is
    // refused, for new ports as well.
    collector->cancelQueries();
    ASSERT_TRUE(waitIdle());
    EXPECT_FALSE(collector->getAllDevices().at(port).isCollecting);
    collector->collect(testPort(6));
    collector->collect(port);  // not marked failed, but refused all the same
    EXPECT_EQ(collector->activeQueries(), 0);
    // Only the original launch happened and only its start was reported, so the cut query gave no
    // result report.
    EXPECT_EQ(invocations(), 1u);
    EXPECT_EQ(snapshot().size(), 1u);
}

TEST_F(CollectorTest, WorkerThatCannotStartIsReportedAndCleared) {
    install("outfile ../output.txt\n");
    // Captures the status messages emitted while it exists; exactly one is expected, about the
    // failed thread start.
    testing_support::StatusRecorder status;
    // The switch is on only around this one collect call, so both reports arrive before collect
    // returns, with no worker left counted as active.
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
    // rfind at position 0 checks that the message begins with the failure prefix; the error text
    // follows it.
    EXPECT_EQ(messages[0].rfind("启动ESP信息采集线程失败: ", 0), 0u);

    collector->collect(port);  // not marked failed: a later request runs
    ASSERT_TRUE(waitForReports(4));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(snapshot()[3].info.isValid);
}
