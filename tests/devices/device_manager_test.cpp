// Device manager: message sequences of the port reports, re-collection after a flash, and the
// boards already connected at start-up.
#include "devices/device_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "state/app_state.hpp"
#include "config/app_config.hpp"
#include "devices/detached_thread.hpp"
#include "devices/esp_info_collector.hpp"
#include "tests/devices/devices_test_support.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/test_support.hpp"

using devices_test::testPort;
using devices_test::utf8;
using devices_test::waitUntil;
using testing_support::StatusRecorder;
using testing_support::TempDir;

namespace {

// A collector on fake-esptool (held until release() unless `gated` is false) and a recording
// new-board handler, published like the start-up code does.
class Bench {
public:
    // Resets the manager's static state, then stores a captured flash_id output that the fake tool
    // prints. When gated, each fake call waits for the release file, so queries stay in progress
    // until release(). The collector is published through AppState, and the new-board handler only
    // records ports.
    explicit Bench(bool gated = true) {
        DeviceManager::resetForTesting();
        allowDetachedThreads();
        testing_support::writeFile(dir / "output.txt", devices_test::loadCapture("v5.3.1-flash_id.txt"));
        testing_support::installFakeEsptool(
            tools, std::string(gated ? "wait-file release 60000\n" : "") + "outfile ../output.txt\n");
        collector.setToolsDir(utf8(tools));
        // Query results reach the manager through onDeviceInfo, which posts the success or failure
        // messages the tests wait for.
        collector.setCallback(&DeviceManager::onDeviceInfo);
        AppState::infoCollector.store(&collector);
        DeviceManager::setNewBoardHandler([this](const std::string& port) {
            std::lock_guard<std::mutex> lock(mutex);
            workflows.push_back(port);
        });
        // Lets the control messages sent with setStatus in the re-collection tests start a
        // re-collection; the destructor removes the hook again.
        DeviceManager::installRecollectHook();
    }
    // The order matters. Releasing first lets gated fake calls end. stopDetachedThreads then waits
    // for every thread. Only after that is the collector unpublished, because it is a member
    // destroyed with this Bench and no running thread may still reach it.
    ~Bench() {
        release();
        stopDetachedThreads();  // every query and manager thread has ended after this
        // Called again after the stop, as in the constructor, so the next Bench starts threads
        // from the same state.
        allowDetachedThreads();
        setRecollectHook(nullptr);
        AppState::infoCollector.store(nullptr);
        {
            std::lock_guard<std::mutex> lock(busyPortsMutex);
            busyPorts.clear();
        }
        AppConfig::autoBurn = false;
        setThreadStartFailureForTesting(false);
        DeviceManager::resetForTesting();
    }

    void release() { testing_support::writeFile(tools / "release", ""); }
    // Adds the port to the shared set the manager reads as held by a flash job; the tests show
    // such a port is skipped for collection.
    void markBusy(const std::string& port) {
        std::lock_guard<std::mutex> lock(busyPortsMutex);
        busyPorts.insert(port);
    }
    std::vector<std::string> startedWorkflows() {
        // Workflow threads are detached: wait for the ones asked for.
        std::lock_guard<std::mutex> lock(mutex);
        return workflows;
    }
    // Names come in the collector's own order: the two-board case expects p1 before p2, although
    // p2 was reported first.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& [name, info] : collector.getAllDevices())
            names.push_back(name);
        return names;
    }
    // Copied under the manager's own mutex, because query threads change the tracked set
    // concurrently.
    static std::vector<std::string> tracked() {
        std::lock_guard<std::mutex> lock(DeviceManager::trackedPortsMutex);
        return {DeviceManager::trackedPorts.begin(), DeviceManager::trackedPorts.end()};
    }
    // The fake records one argument list per start, so this counts how often the tool ran.
    std::size_t invocations() { return testing_support::readFakeArgs(tools).size(); }

    TempDir dir;
    std::filesystem::path tools = dir / "tools";
    EspInfoCollector collector;

private:
    std::mutex mutex;
    std::vector<std::string> workflows;
};

}  // namespace

// Each case optionally reports `before`, clears the messages and the updated flag, then reports
// `report`. It checks the exact messages, the known ports, the tracked ports, the collector
// entries and the workflows started. A port held by a flash job is skipped and not tracked. With
// no collector, only the connect or disconnect messages appear.
TEST(DeviceManagerReport, MessagesAndBookkeepingForEachKindOfChange) {
    const std::string p1 = testPort(3);
    const std::string p2 = testPort(7);
    const struct Case {
        const char* name;
        std::vector<std::string> before;  // reported first, with automatic flashing off
        std::vector<std::string> report;
        bool autoBurn;
        bool busy;  // p1 held by a flash job
        bool withCollector;
        std::vector<std::string> messages;
        std::vector<std::string> workflows;
        std::vector<std::string> tracked;
        std::vector<std::string> entries;
    } cases[] = {
        {"one board, automatic flashing off", {}, {p1}, false, false, true,
         {"新设备已连接", "检测到新端口: " + p1, "自动烧录状态: 开关=关闭", "正在从 " + p1 + " 获取ESP信息...",
          "开始采集端口 " + p1 + " 的ESP信息"},
         {}, {p1}, {p1}},
        {"one board, automatic flashing on", {}, {p1}, true, false, true,
         {"新设备已连接", "检测到新端口: " + p1, "自动烧录状态: 开关=开启", "正在从 " + p1 + " 获取ESP信息...",
          "开始采集端口 " + p1 + " 的ESP信息", "尝试为端口 " + p1 + " 启动自动烧录..."},
         {p1}, {p1}, {p1}},
        {"two boards in one report", {}, {p2, p1}, true, false, true,
         {"新设备已连接", "检测到新端口: " + p2, "检测到新端口: " + p1, "自动烧录状态: 开关=开启",
          "正在从 " + p2 + " 获取ESP信息...", "开始采集端口 " + p2 + " 的ESP信息",
          "尝试为端口 " + p2 + " 启动自动烧录...", "正在从 " + p1 + " 获取ESP信息...",
          "开始采集端口 " + p1 + " 的ESP信息", "尝试为端口 " + p1 + " 启动自动烧录..."},
         {p2, p1}, {p1, p2}, {p1, p2}},
        {"one board pulled out", {p1, p2}, {p2}, true, false, true, {"设备已断开连接"}, {}, {p2}, {p2}},
        {"one board replaced by another", {p1}, {p2}, false, false, true,
         {"设备已更新（有设备连接和断开）", "自动烧录状态: 开关=关闭", "正在从 " + p2 + " 获取ESP信息...",
          "开始采集端口 " + p2 + " 的ESP信息"},
         {}, {p2}, {p2}},
        {"no change", {p1}, {p1}, true, false, true, {}, {}, {p1}, {p1}},
        {"port held by a flash job", {}, {p1}, true, true, true,
         {"新设备已连接", "检测到新端口: " + p1, "自动烧录状态: 开关=开启", "端口 " + p1 + " 正在烧录中，跳过设备信息采集"},
         {}, {}, {}},
        {"no collector", {}, {p1}, true, false, false, {"新设备已连接", "检测到新端口: " + p1}, {}, {}, {}},
        {"no collector, board pulled out", {p1}, {}, true, false, false, {"设备已断开连接"}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        // Unpublishing after the Bench constructor hides the collector for this case only; the
        // destructor stores nullptr anyway.
        if (!c.withCollector)
            AppState::infoCollector.store(nullptr);
        if (c.busy)
            bench.markBusy(p1);
        StatusRecorder status;
        // The earlier report runs before autoBurn is set for the case. Its messages and the
        // updated flag are then cleared, so only the second report is checked, even in the
        // no-change case.
        if (!c.before.empty())
            DeviceManager::onPortsChanged(c.before);
        status.clear();
        {
            std::lock_guard<std::mutex> lock(DeviceManager::knownPortsMutex);
            DeviceManager::deviceListUpdated = false;
        }
        AppConfig::autoBurn = c.autoBurn;

        DeviceManager::onPortsChanged(c.report);

        EXPECT_EQ(status.messages(), c.messages);
        {
            std::lock_guard<std::mutex> lock(DeviceManager::knownPortsMutex);
            EXPECT_EQ(DeviceManager::knownPorts, c.report);
            EXPECT_TRUE(DeviceManager::deviceListUpdated);
        }
        EXPECT_EQ(Bench::tracked(), c.tracked);
        EXPECT_EQ(bench.entries(), c.entries);
        // One workflow thread per port; the threads themselves may run in any order.
        ASSERT_TRUE(waitUntil([&] { return bench.startedWorkflows().size() >= c.workflows.size(); }));
        auto started = bench.startedWorkflows();
        auto expectedWorkflows = c.workflows;
        std::sort(started.begin(), started.end());
        std::sort(expectedWorkflows.begin(), expectedWorkflows.end());
        EXPECT_EQ(started, expectedWorkflows);
    }
}

// With the gated fake, the query stays open until release, so the success message must come after
// the two start messages.
TEST(DeviceManagerReport, QueryOutcomeFollowsFromTheCollector) {
    Bench bench;
    StatusRecorder status;
    const std::string port = testPort(4);
    DeviceManager::onPortsChanged({port});
    bench.release();
    ASSERT_TRUE(waitUntil([&] { return status.contains("成功获取 " + port + " 的ESP信息"); }));
    EXPECT_TRUE(devices_test::containsInOrder(
        status.messages(), {"正在从 " + port + " 获取ESP信息...", "开始采集端口 " + port + " 的ESP信息",
                            "成功获取 " + port + " 的ESP信息"}));
}

TEST(DeviceManagerReport, FailedQueryIsReported) {
    Bench bench(false);
    // Replaces the constructor's output before any query starts, so the ungated fake prints the
    // no-port capture and the collector fails.
    testing_support::writeFile(bench.dir / "output.txt", devices_test::loadCapture("v5.3.1-flash_id-noport.txt"));
    StatusRecorder status;
    const std::string port = testPort(9);
    DeviceManager::onPortsChanged({port});
    ASSERT_TRUE(waitUntil([&] { return status.contains("无法获取 " + port + " 的ESP信息"); }));
}

// With thread starts forced to fail, onPortsChanged must not throw. Each failure posts a message
// starting with its prefix, the port's entry is left with isCollecting false, and no workflow is
// recorded.
TEST(DeviceManagerReport, ThreadsThatCannotStartAreReported) {
    Bench bench;
    StatusRecorder status;
    AppConfig::autoBurn = true;
    setThreadStartFailureForTesting(true);
    const std::string port = testPort(6);
    EXPECT_NO_THROW(DeviceManager::onPortsChanged({port}));
    setThreadStartFailureForTesting(false);
    const auto messages = status.messages();
    // Only the start of a message is compared: rfind with position 0 can match only there.
    const auto startsWith = [&](const std::string& prefix) {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(startsWith("启动ESP信息采集线程失败: "));
    EXPECT_TRUE(startsWith("启动自动烧录线程失败: "));
    EXPECT_FALSE(bench.collector.getAllDevices().at(port).isCollecting);
    EXPECT_TRUE(bench.startedWorkflows().empty());
}

// The detector's first report arrives before a collector exists, so no port is tracked.
// collectKnownPorts then queries each known port that is neither tracked nor busy, and starts no
// workflow even with autoBurn on. The busy port never becomes tracked, so each call reports it as
// skipped again.
TEST(DeviceManagerStartup, BoardsPresentBeforeTheCollectorAreQueriedButNotFlashed) {
    Bench bench;
    AppState::infoCollector.store(nullptr);
    AppConfig::autoBurn = true;
    const std::string p1 = testPort(3);
    const std::string p2 = testPort(8);
    DeviceManager::onPortsChanged({p1, p2});  // the detector's first report
    EXPECT_TRUE(Bench::tracked().empty());

    StatusRecorder status;
    AppState::infoCollector.store(&bench.collector);
    bench.markBusy(p2);
    DeviceManager::collectKnownPorts();
    EXPECT_EQ(status.messages(),
              (std::vector<std::string>{"正在从 " + p1 + " 获取ESP信息...", "开始采集端口 " + p1 + " 的ESP信息",
                                        "端口 " + p2 + " 正在烧录中，跳过设备信息采集"}));
    EXPECT_EQ(Bench::tracked(), (std::vector<std::string>{p1}));
    status.clear();
    DeviceManager::collectKnownPorts();  // tracked ports are not asked again
    EXPECT_EQ(status.messages(), (std::vector<std::string>{"端口 " + p2 + " 正在烧录中，跳过设备信息采集"}));
    bench.release();
    ASSERT_TRUE(waitUntil([&] { return status.contains("成功获取 " + p1 + " 的ESP信息"); }));
    EXPECT_TRUE(bench.startedWorkflows().empty());
}

// After a first query leaves a valid entry, a status message of kCollectControlPrefix plus the
// port starts a second query after the zero delay. Exactly three messages appear, and the fake
// tool runs twice in all.
TEST(DeviceManagerRecollect, ControlMessageQueriesThePortAgain) {
    Bench bench(false);
    DeviceManager::setTimings({std::chrono::milliseconds(0)});
    const std::string port = testPort(5);
    DeviceManager::onPortsChanged({port});
    ASSERT_TRUE(waitUntil([&] { return bench.collector.activeQueries() == 0; }));
    ASSERT_TRUE(bench.collector.getAllDevices().at(port).isValid);

    StatusRecorder status;
    setStatus(std::string(kCollectControlPrefix) + port);
    const std::string started = "正在从 " + port + " 获取ESP信息...";
    const std::string recollecting = "烧录后重新采集端口 " + port + " 的ESP信息";
    const std::string collected = "成功获取 " + port + " 的ESP信息";
    ASSERT_TRUE(waitUntil([&] { return status.contains(collected) && status.contains(recollecting); }));
    // The query's worker and the re-collection thread report at the same time: only the order
    // within each thread is fixed.
    const auto messages = status.messages();
    EXPECT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_TRUE(devices_test::containsInOrder(messages, {started, recollecting}));
    EXPECT_TRUE(devices_test::containsInOrder(messages, {started, collected}));
    // Tracking is restored by the query's own thread and may come after the messages, so the test
    // polls for it.
    ASSERT_TRUE(waitUntil([&] { return Bench::tracked() == std::vector<std::string>{port}; }));
    EXPECT_EQ(bench.invocations(), 2u);
}

// With an hour's delay, the control message untracks the port at once and shows nothing.
// stopDetachedThreads cuts the wait short, so no re-collection message ever appears.
TEST(DeviceManagerRecollect, PortIsUntrackedAtOnceAndShutdownCutsTheWait) {
    Bench bench;
    DeviceManager::setTimings({std::chrono::hours(1)});
    const std::string port = testPort(5);
    DeviceManager::onPortsChanged({port});
    StatusRecorder status;
    setStatus(std::string(kCollectControlPrefix) + port);
    EXPECT_TRUE(Bench::tracked().empty());
    EXPECT_TRUE(status.messages().empty());  // a control message is never shown
    bench.release();
    stopDetachedThreads();  // returns although the re-collection was waiting for an hour
    EXPECT_TRUE(Bench::tracked().empty());
    EXPECT_FALSE(status.contains("烧录后重新采集端口 " + port + " 的ESP信息"));
}

// For a port held by a flash job, the re-collection posts only the postponed message, tracks
// nothing, and never runs the fake tool.
TEST(DeviceManagerRecollect, PortHeldByAFlashJobIsNotQueried) {
    Bench bench(false);
    DeviceManager::setTimings({std::chrono::milliseconds(0)});
    const std::string port = testPort(5);
    bench.markBusy(port);
    StatusRecorder status;
    setStatus(std::string(kCollectControlPrefix) + port);
    ASSERT_TRUE(waitUntil([&] { return !status.messages().empty(); }));
    stopDetachedThreads();
    EXPECT_EQ(status.messages(), (std::vector<std::string>{"端口 " + port + " 正在被占用，推迟设备信息采集"}));
    EXPECT_TRUE(Bench::tracked().empty());
    EXPECT_EQ(bench.invocations(), 0u);
}

// Neither the bare prefix nor a control message while no collector is published does anything: no
// message, the port stays tracked from the first query, and the fake ran only once.
TEST(DeviceManagerRecollect, NothingWithoutCollectorOrPort) {
    Bench bench(false);
    DeviceManager::setTimings({std::chrono::milliseconds(0)});
    const std::string port = testPort(5);
    DeviceManager::onPortsChanged({port});
    ASSERT_TRUE(waitUntil([&] { return bench.collector.activeQueries() == 0; }));
    StatusRecorder status;
    setStatus(kCollectControlPrefix);  // no port
    AppState::infoCollector.store(nullptr);
    setStatus(std::string(kCollectControlPrefix) + port);
    stopDetachedThreads();
    EXPECT_TRUE(status.messages().empty());
    EXPECT_EQ(Bench::tracked(), (std::vector<std::string>{port}));
    EXPECT_EQ(bench.invocations(), 1u);
}

// A re-collection thread that cannot start is reported in exactly one message with this prefix,
// and setStatus does not throw.
TEST(DeviceManagerRecollect, ThreadThatCannotStartIsReported) {
    Bench bench;
    StatusRecorder status;
    setThreadStartFailureForTesting(true);
    EXPECT_NO_THROW(setStatus(std::string(kCollectControlPrefix) + testPort(5)));
    setThreadStartFailureForTesting(false);
    ASSERT_EQ(status.messages().size(), 1u);
    EXPECT_EQ(status.messages()[0].rfind("启动重新采集线程失败: ", 0), 0u);
}

TEST(DeviceManagerTimings, Defaults) {
    // By default, a re-collection waits one second before it queries the port.
    EXPECT_EQ(DeviceManagerTimings{}.recollectDelay, std::chrono::milliseconds(1000));
}
