// The whole road of one board, wired like the start-up code does: port appears -> facts
// collected -> automatic two-stage job -> record -> re-collection.
#include <gtest/gtest.h>

#include <deque>

#include "state/app_state.hpp"
#include "config/app_config.hpp"
#include "devices/detached_thread.hpp"
#include "devices/device_manager.hpp"
#include "app/device_wiring.hpp"
#include "devices/esp_info_collector.hpp"
#include "devices/usb_detector.hpp"
#include "flash/auto_flash.hpp"
#include "flash/esp_flasher.hpp"
#include "tests/devices/devices_test_support.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/test_support.hpp"

using devices_test::containsInOrder;
using devices_test::countOf;
using devices_test::testPort;
using devices_test::utf8;
using devices_test::waitUntil;

namespace fs = std::filesystem;

namespace {

// The port list and the device events the detector sees.
class InjectedPorts {
public:
    // Returns a copy taken under the lock, so the detector thread can walk it while the test
    // thread plugs in more ports.
    PortList list() {
        std::lock_guard<std::mutex> lock(mutex);
        return ports;
    }
    // Each plug-in adds the port to the list and queues one arrival event, so the detector sees
    // both the event and the new port.
    void plugIn(const std::string& port) {
        std::lock_guard<std::mutex> lock(mutex);
        ports.push_back(port);
        events.push_back(kDeviceArrival);
    }
    // Returns 0 when nothing is queued; otherwise it returns the oldest event first.
    unsigned next() {
        std::lock_guard<std::mutex> lock(mutex);
        if (events.empty())
            return 0;
        const unsigned event = events.front();
        events.pop_front();
        return event;
    }

private:
    std::mutex mutex;
    PortList ports;
    std::deque<unsigned> events;
};

}  // namespace

TEST(EndToEnd, PluggedInBoardIsQueriedFlashedRecordedAndQueriedAgain) {
    testing_support::TempDir root;
    testing_support::ScopedCurrentDir cwd(root.path());
    fs::create_directories(root / "tmpdata");
    // The current directory is root, so the job finds the firmware at the relative path
    // tmpdata/C3.bin, the path checked in the second tool call below.
    testing_support::writeFile(root / "tmpdata" / "C3.bin", std::string(8192, '\x3c'));
    // The fake tool's flash_id output is this capture, so the MAC the test expects must be the one
    // in it.
    testing_support::writeFile(root / "flash_id.txt", devices_test::loadCapture("v5.3.1-flash_id.txt"));
    // Script for the fake esptool. A flash_id call outputs the capture and succeeds. A write_flash
    // call prints one 100 % progress line at 0x9000 and succeeds.
    testing_support::installFakeEsptool(root / "tools",
                                        "match flash_id\noutfile ../flash_id.txt\nexit 0\n"
                                        "always\nmatch write_flash\nout Writing at 0x00009000... (100 %)\\n\nexit 0\n");
    // With an empty config directory, the record file is config.json in the current directory,
    // which is where it is read back below.
    setConfigDirectoryForTesting("");
    AppConfig::autoBurn = true;
    // Records and recent burn times are emptied, so nothing left by an earlier test can make this
    // board look already flashed.
    clearRecords();
    {
        std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
        recentBurnTimes.clear();
    }
    DeviceManager::resetForTesting();
    // Zero timings take the device manager's waits out of the run.
    DeviceManager::setTimings({std::chrono::milliseconds(0)});
    // The workflow's 3 s wait stands for "until the query is done"; here it is exactly that.
    DeviceManager::setNewBoardHandler([](const std::string& port) {
        AutoFlashHooks hooks;
        // Instead of sleeping, the hook waits until the collector holds a finished entry for the
        // port. If the collector is already gone, the wait ends at once.
        hooks.sleep = [port](std::chrono::milliseconds) {
            return waitUntil([&] {
                EspInfoCollector* collector = AppState::infoCollector.load();
                if (collector == nullptr)
                    return true;
                const auto devices = collector->getAllDevices();
                const auto found = devices.find(port);
                return found != devices.end() && !found->second.isCollecting;
            });
        };
        runAutoFlash(port, AutoFlashTimings{}, hooks);
    });
    testing_support::StatusRecorder status;
    const std::string port = testPort(4);
    const std::string mac = "58:cf:79:a1:b2:c3";

    InjectedPorts system;
    UsbDetectorOptions options;
    // A 1 ms loop pause keeps detection quick. Periodic rescans are off, so only the injected
    // arrival event makes the detector look at the port list.
    options.timings.loopPause = std::chrono::milliseconds(1);
    options.lister = [&](const std::atomic<bool>&) { return system.list(); };
    options.eventSource.next = [&] { return system.next(); };
    options.periodicRescan = false;
    {
        // Start-up, in order; the components are destroyed in reverse.
        UsbDetector detector(options);
        startDeviceDetection(detector);
        EspInfoCollector collector;
        attachInfoCollector(collector);
        EspFlasher flasher(FlashTimings{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(0)});
        attachFlasher(flasher);
        // The tools directory is set after every component is attached, so the collector calls the
        // fake esptool before any board appears.
        setCollectorToolsDir(collector, utf8(root / "tools"));
        EXPECT_TRUE(status.messages().empty());  // no board at start

        system.plugIn(port);
        const std::string collected = "成功获取 " + port + " 的ESP信息";
        // The success message appears twice: once for the first query and once for the query after
        // the burn. Waiting for the second one waits for the whole road.
        ASSERT_TRUE(waitUntil([&] { return countOf(status.messages(), collected) == 2; }))
            << ::testing::PrintToString(status.messages());
        // The recollect hook erases the port from the tracked set before collecting again, so the
        // port must come back once that ends.
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(DeviceManager::trackedPortsMutex);
            return DeviceManager::trackedPorts.count(port) == 1;
        }));

        const auto messages = status.messages();
        // The expected road in order: arrival, the first query, the workflow start, the MAC, the
        // not-yet-flashed decision, NVS generation, the first stage with C3.bin, then the
        // re-collection.
        EXPECT_TRUE(containsInOrder(
            messages, {"新设备已连接", "检测到新端口: " + port, "自动烧录状态: 开关=开启",
                       "正在从 " + port + " 获取ESP信息...", "开始采集端口 " + port + " 的ESP信息",
                       "尝试为端口 " + port + " 启动自动烧录...", "获取设备MAC地址成功: " + mac,
                       "设备 " + port + " (" + mac + ") 之前未烧录，继续烧录流程", "正在为新设备 " + port + " 自动烧录...",
                       "检测到ESP32-C3设备", "尝试生成NVS分区...", "NVS分区生成成功",
                       "找到C3.bin，准备两阶段烧录: " + port, "开始烧录：第一阶段 C3.bin...",
                       "烧录完成，正在重新采集设备信息...", "正在从 " + port + " 获取ESP信息...",
                       "烧录后重新采集端口 " + port + " 的ESP信息"}))
            << ::testing::PrintToString(messages);
        // The second query's worker reports while the re-collection thread goes on: its outcome
        // follows the start of the query, not the re-collection's own message.
        EXPECT_TRUE(containsInOrder(messages, {"烧录完成，正在重新采集设备信息...",
                                               "正在从 " + port + " 获取ESP信息...", collected}))
            << ::testing::PrintToString(messages);
        // The first query's outcome comes from its worker, after it was started and before the
        // workflow reads the facts.
        EXPECT_TRUE(containsInOrder(messages, {"正在从 " + port + " 获取ESP信息...", collected,
                                               "获取设备MAC地址成功: " + mac}));

        {
            std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
            // One record after the re-collection shows the second query did not start a second
            // job.
            ASSERT_EQ(AppConfig::records.size(), 1u);
            EXPECT_EQ(AppConfig::records[0].port, port);
            EXPECT_EQ(AppConfig::records[0].mac, mac);
            EXPECT_TRUE(AppConfig::records[0].success);
        }
        // The MAC must also be written to config.json on disk, not only kept in memory.
        EXPECT_NE(testing_support::readFile(root / "config.json").find(mac), std::string::npos);

        const auto calls = testing_support::readFakeArgs(root / "tools");
        // Four calls are expected: flash_id, the C3.bin write at 0x0, the NVS image write at
        // 0x9000, and flash_id again for the re-collection.
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0], (std::vector<std::string>{"--port", port, "flash_id"}));
        EXPECT_NE(std::find(calls[1].begin(), calls[1].end(), "0x0"), calls[1].end());
        EXPECT_NE(std::find(calls[1].begin(), calls[1].end(), utf8(fs::path("tmpdata") / "C3.bin")), calls[1].end());
        EXPECT_NE(std::find(calls[2].begin(), calls[2].end(), "0x9000"), calls[2].end());
        EXPECT_NE(std::find(calls[2].begin(), calls[2].end(), utf8(fs::path("tmpdata") / "tmpdata.bin")),
                  calls[2].end());
        // The re-collection's query uses exactly the arguments of the first query.
        EXPECT_EQ(calls[3], calls[0]);
        EXPECT_TRUE(collector.getAllDevices().at(port).isValid);

        // Shutdown: the close callback's stop, then the shutdown steps.
        stopDetectorOnClose();
        stopDevices();
        // The shutdown steps must clear every non-owning pointer before the components go out of
        // scope.
        EXPECT_EQ(AppState::usbDetector.load(), nullptr);
        EXPECT_EQ(AppState::infoCollector.load(), nullptr);
        EXPECT_EQ(AppState::flasher.load(), nullptr);
    }
    // Shared state is put back for later tests: detached threads allowed again, the hook removed,
    // autoBurn off, records and burn times cleared.
    allowDetachedThreads();
    setRecollectHook(nullptr);
    DeviceManager::resetForTesting();
    AppConfig::autoBurn = false;
    clearRecords();
    std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
    recentBurnTimes.clear();
}
