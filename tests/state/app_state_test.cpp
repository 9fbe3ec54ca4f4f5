// setStatus: the status line, its 5-second display rule and the control-message routing.
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/support/test_support.hpp"

namespace {

// Ports the recollect hook has received; hookMutex guards them because the hook writes and the
// test reads them.
std::mutex hookMutex;
std::vector<std::string> hookPorts;

// Installed as the recollect hook; it only records the port, so tests can compare exactly what
// setStatus routed.
void recordHook(const std::string& port) {
    std::lock_guard<std::mutex> lock(hookMutex);
    hookPorts.push_back(port);
}

// Any non-null address stands for "a collector exists"; setStatus only tests the pointer.
EspInfoCollector* const kSomeCollector = reinterpret_cast<EspInfoCollector*>(0x1000);

class SetStatusTest : public ::testing::Test {
protected:
    // Each test starts with an empty record, the hook installed, a collector present and the line
    // reading "before", so a control message that leaves the line alone is seen as "before".
    void SetUp() override {
        std::lock_guard<std::mutex> lock(hookMutex);
        hookPorts.clear();
        setRecollectHook(&recordHook);
        AppState::infoCollector = kSomeCollector;
        setStatus("before");
    }
    // Resets the shared globals so later tests see neither this fixture's collector nor its hook.
    void TearDown() override {
        AppState::infoCollector = nullptr;
        setRecollectHook(nullptr);
    }
    static std::vector<std::string> ports() {
        std::lock_guard<std::mutex> lock(hookMutex);
        return hookPorts;
    }
};

}  // namespace

// The line is visible while now minus set is below 5,000,000,000 ns: 4,999,999,999 is visible,
// exactly 5,000,000,000 is not. Only the difference counts, so set at -3e9 and now at 1e9 is 4e9
// ns apart and still visible.
TEST(StatusDisplay, VisibleForFiveSeconds) {
    const struct {
        std::int64_t setNs, nowNs;
        bool visible;
    } cases[] = {
        {0, 0, true},
        {0, 4'999'999'999, true},
        {0, 5'000'000'000, false},
        {1'000, 6'000'001'000, false},
        {-3'000'000'000, 1'000'000'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nowNs - c.setNs);
        EXPECT_EQ(isStatusVisible(c.setNs, c.nowNs), c.visible);
    }
}

TEST_F(SetStatusTest, OrdinaryMessageReplacesTheLine) {
    setStatus("first");
    setStatus("second");
    const StatusSnapshot shot = readStatus(steadyNowNs());
    EXPECT_EQ(shot.text, "second");
    EXPECT_TRUE(shot.visible);
    // Reads the time that setStatus stamped, under the status mutex, so visibility can be tested 6
    // s later without waiting; the text stays after it stops being visible.
    std::int64_t setAt;
    {
        std::lock_guard<std::mutex> lock(AppState::statusMutex);
        setAt = AppState::statusTime;
    }
    EXPECT_FALSE(readStatus(setAt + 6'000'000'000).visible);
    EXPECT_EQ(readStatus(setAt + 6'000'000'000).text, "second");
}

// A message starting with the collect prefix hands the rest to the hook as the port and changes
// neither the line nor what a status listener receives.
TEST_F(SetStatusTest, ControlMessageRoutesThePortAndLeavesTheLine) {
    testing_support::StatusRecorder recorder;
    setStatus(std::string(kCollectControlPrefix) + "COM7");
    EXPECT_EQ(ports(), std::vector<std::string>{"COM7"});
    EXPECT_EQ(readStatus(steadyNowNs()).text, "before");
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(SetStatusTest, ControlMessageCases) {
    const struct {
        std::string message;
        bool collectorSet;
        std::vector<std::string> routed;
        std::string line;
    } cases[] = {
        {"$COLLECT_ESP_INFO:", true, {}, "before"},                     // empty port
        {"$COLLECT_ESP_INFO:COM3", false, {}, "before"},                // no collector
        {"$COLLECT_ESP_INFO", true, {}, "$COLLECT_ESP_INFO"},           // 17 bytes: ordinary
        {"$COLLECT_ESP_INFO:/dev/ttyUSB0", true, {"/dev/ttyUSB0"}, "before"},
        {"x$COLLECT_ESP_INFO:COM3", true, {}, "x$COLLECT_ESP_INFO:COM3"},
    };
    // A control message is routed only with a non-empty port and a collector present, but it is
    // swallowed either way; the prefix without its colon, or not at the very start, is ordinary
    // text that replaces the line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        {
            std::lock_guard<std::mutex> lock(hookMutex);
            hookPorts.clear();
        }
        setStatus("before");
        // The collector is switched only after the line is reset to "before", so only the message
        // under test sees the row's setting.
        AppState::infoCollector = c.collectorSet ? kSomeCollector : nullptr;
        setStatus(c.message);
        EXPECT_EQ(ports(), c.routed);
        EXPECT_EQ(readStatus(steadyNowNs()).text, c.line);
    }
}

// With the hook removed after SetUp, the control message is still kept off the line and nothing is
// recorded.
TEST_F(SetStatusTest, ControlMessageWithoutAHookDoesNothing) {
    setRecollectHook(nullptr);
    setStatus("$COLLECT_ESP_INFO:COM9");
    EXPECT_TRUE(ports().empty());
    EXPECT_EQ(readStatus(steadyNowNs()).text, "before");
}
