// Automatic flashing workflow: its paths and messages, the re-burn limit with an injected clock,
// the chip mapping, and how it meets the flasher.
#include "flash/auto_flash.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "state/app_state.hpp"
#include "devices/detached_thread.hpp"
#include "devices/esp_info_collector.hpp"
#include "flash/esp_flasher.hpp"
#include "tests/devices/devices_test_support.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/test_support.hpp"

using devices_test::containsInOrder;
using devices_test::countOf;
using devices_test::testPort;
using devices_test::utf8;
using devices_test::waitUntil;
using testing_support::readFakeArgs;
using testing_support::StatusRecorder;
using testing_support::TempDir;

namespace fs = std::filesystem;

namespace {

// Clock values are in nanoseconds; kT0 is 1000 s, so kT0 - 70 * kSecond, used by the busy-flasher
// test, is still positive.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kT0 = 1000 * kSecond;
// The MAC carried by the captured flash_id answer; tests that need more boards replace it inside
// copies of a capture.
const std::string kMac = "58:cf:79:a1:b2:c3";

// The scenario of a board that answers queries and takes every write.
const std::string kBoardScenario =
    "match flash_id\n"
    "outfile ../flash_id.txt\n"
    "always\n"
    "match write_flash\n"
    "out Writing at 0x00009000... (100 %)\\n\n"
    "exit 0\n";

// One completion callback call, cut down to the fields the tests compare.
struct Completion {
    std::string port;
    std::string mac;
    bool success = false;
};

// A working directory with "tmpdata" and "tools" (fake-esptool), a collector and a flasher with
// no pauses, published like the start-up code does.
class AutoFlashTest : public ::testing::Test {
public:
    void SetUp() override {
        fs::create_directories(root / "tmpdata");
        // root/flash_id.txt sits one level above tools, where the outfile ../flash_id.txt of
        // kBoardScenario points.
        testing_support::writeFile(root / "flash_id.txt", devices_test::loadCapture("v5.3.1-flash_id.txt"));
        testing_support::installFakeEsptool(tools, kBoardScenario);
        collector.setToolsDir(utf8(tools));
        flasher.setToolsDirectory(utf8(tools));
        // Completions arrive on the flasher's threads while the test thread reads finished(), so
        // both sides take mutex.
        flasher.setCompletionCallback([this](const std::string& donePort, const std::string& mac,
                                             const std::string&, bool success, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            completions.push_back({donePort, mac, success});
        });
        // runAutoFlash finds the collector and flasher through AppState; TearDown stores null
        // again so no later test reaches these destroyed objects.
        AppState::infoCollector.store(&collector);
        AppState::flasher.store(&flasher);
        // The recent-burn map and the last-burn fields are process-wide, so each test starts with
        // no history.
        clearRecentBurns();
        AppState::lastBurnPort.clear();
        AppState::lastBurnMac.clear();
        AppState::lastBurnChipType.clear();
        // The clock hook returns now, which tests move by hand; the sleep hook records each pause
        // and returns true at once, so waits take no time and are counted.
        hooks.now = [this] { return now.load(); };
        hooks.sleep = [this](std::chrono::milliseconds pause) {
            std::lock_guard<std::mutex> lock(mutex);
            pauses.push_back(pause);
            return true;
        };
    }
    void TearDown() override {
        // Writing both release files lets a fake still waiting on either go on, so the flasher can
        // finish before the fixture goes away.
        release("release-query");
        release("release-write");
        EXPECT_TRUE(waitUntil([&] { return !flasher.isBurning(); }));
        AppState::infoCollector.store(nullptr);
        AppState::flasher.store(nullptr);
        clearRecentBurns();
    }

    static void clearRecentBurns() {
        std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
        recentBurnTimes.clear();
    }
    // The stored burn time for the MAC, or nullopt when the board has no entry.
    static std::optional<std::int64_t> recentBurn(const std::string& mac) {
        std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
        const auto found = recentBurnTimes.find(mac);
        return found == recentBurnTimes.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
    }
    // An empty file of that name in tools is all a waiting fake needs.
    void release(const std::string& name) { testing_support::writeFile(tools / name, ""); }
    // collect queries in the background; waiting until activeQueries is 0 makes the facts present
    // before the test continues.
    void collectFacts(const std::string& board) {
        collector.collect(board);
        ASSERT_TRUE(waitUntil([&] { return collector.activeQueries() == 0; }));
    }
    std::vector<Completion> finished() {
        std::lock_guard<std::mutex> lock(mutex);
        return completions;
    }
    // The completion call and the end of burning are separate events, so both are awaited.
    bool waitForCompletions(std::size_t count) {
        return waitUntil([&] { return finished().size() >= count; }) &&
               waitUntil([&] { return !flasher.isBurning(); });
    }
    // Keeps only the recorded invocations that contain write_flash, dropping the flash_id queries.
    std::vector<std::vector<std::string>> writes() {
        std::vector<std::vector<std::string>> result;
        for (const auto& args : readFakeArgs(tools)) {
            if (std::find(args.begin(), args.end(), "write_flash") != args.end())
                result.push_back(args);
        }
        return result;
    }
    static bool has(const std::vector<std::string>& args, const std::string& text) {
        return std::find(args.begin(), args.end(), text) != args.end();
    }

    TempDir root;
    // root becomes the working directory, so the relative tmpdata paths below resolve inside it.
    testing_support::ScopedCurrentDir cwd{root.path()};
    fs::path tools = root / "tools";
    EspInfoCollector collector;
    // All three FlashTimings pauses are zero.
    EspFlasher flasher{FlashTimings{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                    std::chrono::milliseconds(0)}};
    StatusRecorder status;
    AutoFlashTimings timings;
    AutoFlashHooks hooks;
    std::atomic<std::int64_t> now{kT0};
    std::mutex mutex;
    std::vector<Completion> completions;
    std::vector<std::chrono::milliseconds> pauses;
    const std::string port = testPort(5);
    // Relative paths, as the flow passes them to the flasher, compared with the arguments the fake
    // recorded.
    const std::string imagePath = utf8(fs::path("tmpdata") / "tmpdata.bin");
    const std::string firmwarePath = utf8(fs::path("tmpdata") / "C3.bin");
};

}  // namespace

TEST_F(AutoFlashTest, NewBoardWithFirmwareGetsTwoStageJob) {
    // A C3.bin in tmpdata makes the job two-stage.
    testing_support::writeFile(root / "tmpdata" / "C3.bin", std::string(4096, '\x5a'));
    collectFacts(port);
    status.clear();

    runAutoFlash(port, timings, hooks);
    ASSERT_TRUE(waitForCompletions(1));

    EXPECT_TRUE(containsInOrder(status.messages(),
                                {"获取设备MAC地址成功: " + kMac, "设备 " + port + " (" + kMac + ") 之前未烧录，继续烧录流程",
                                 "正在为新设备 " + port + " 自动烧录...", "检测到ESP32-C3设备", "尝试生成NVS分区...",
                                 "NVS分区生成成功", "找到C3.bin，准备两阶段烧录: " + port, "开始烧录：第一阶段 C3.bin..."}));
    // Only the first wait (collectWait, 3000 ms) is taken, because the facts are already present.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(3000)}));

    const auto jobs = writes();
    ASSERT_EQ(jobs.size(), 2u);
    // Stage one writes the firmware at 0x0 for esp32c3 on the port; stage two writes the generated
    // image at 0x9000.
    EXPECT_TRUE(has(jobs[0], "0x0") && has(jobs[0], firmwarePath) && has(jobs[0], "esp32c3") && has(jobs[0], port));
    EXPECT_TRUE(has(jobs[1], "0x9000") && has(jobs[1], imagePath) && has(jobs[1], "esp32c3"));
    // The generated configuration image is expected at 0x5000 bytes.
    EXPECT_EQ(fs::file_size(root / "tmpdata" / "tmpdata.bin"), 0x5000u);

    const auto done = finished();
    EXPECT_EQ(done[0].port, port);
    EXPECT_EQ(done[0].mac, kMac);
    EXPECT_TRUE(done[0].success);
    EXPECT_EQ(AppState::lastBurnPort, port);
    EXPECT_EQ(AppState::lastBurnMac, kMac);
    EXPECT_EQ(AppState::lastBurnChipType, "ESP32-C3");
    // The recorded burn time is the clock value when the job was prepared, kT0.
    EXPECT_EQ(recentBurn(kMac), kT0);
}

TEST_F(AutoFlashTest, WithoutFirmwareOnlyTheImageIsWritten) {
    collectFacts(port);
    status.clear();
    runAutoFlash(port, timings, hooks);
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_TRUE(containsInOrder(status.messages(), {"NVS分区生成成功", "未找到C3.bin，准备单阶段烧录NVS分区: " + port,
                                                    "开始烧录：仅NVS分区..."}));
    const auto jobs = writes();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(has(jobs[0], "0x9000") && has(jobs[0], imagePath));
    EXPECT_FALSE(has(jobs[0], "0x0"));
    EXPECT_EQ(finished()[0].mac, kMac);
}

// With the 60 s reburnInterval, kT0 + 20 s is Recent: skipped, no write, entry still kT0; kT0 + 70
// s is Expired: the job runs and the entry moves to kT0 + 70 s.
TEST_F(AutoFlashTest, SameBoardSkippedAtTwentySecondsFlashedAtSeventy) {
    collectFacts(port);
    runAutoFlash(port, timings, hooks);
    ASSERT_TRUE(waitForCompletions(1));

    status.clear();
    now = kT0 + 20 * kSecond;
    runAutoFlash(port, timings, hooks);
    EXPECT_EQ(status.messages().back(), "设备 " + port + " (" + kMac + ") 最近已烧录，跳过自动烧录");
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(recentBurn(kMac), kT0);

    status.clear();
    now = kT0 + 70 * kSecond;
    runAutoFlash(port, timings, hooks);
    ASSERT_TRUE(waitForCompletions(2));
    EXPECT_TRUE(containsInOrder(status.messages(), {"设备 " + port + " (" + kMac + ") 超过重烧时间限制，可以重新烧录",
                                                    "正在为新设备 " + port + " 自动烧录...", "开始烧录：仅NVS分区..."}));
    EXPECT_EQ(writes().size(), 2u);
    EXPECT_EQ(recentBurn(kMac), kT0 + 70 * kSecond);
}

TEST_F(AutoFlashTest, LateFactsGetOneSecondLook) {
    // The leading block makes the fake wait for release-query when asked for flash_id, so the
    // collector stays busy until the test writes that file.
    testing_support::writeFakeScenario(tools, "match flash_id\nwait-file release-query 60000\n" + kBoardScenario);
    collector.collect(port);  // held by the fake
    hooks.sleep = [this](std::chrono::milliseconds pause) {
        std::lock_guard<std::mutex> lock(mutex);
        pauses.push_back(pause);
        // Releasing the query during the second pause means the check after secondLookWait finds
        // the MAC; pauses are 3000 then 2000 ms.
        if (pauses.size() == 2) {  // the facts arrive during the second wait
            release("release-query");
            EXPECT_TRUE(waitUntil([&] { return collector.activeQueries() == 0; }));
        }
        return true;
    };
    runAutoFlash(port, timings, hooks);
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_TRUE(containsInOrder(status.messages(), {"端口 " + port + " 仍在采集设备信息，自动烧录可能会延迟",
                                                    "获取设备MAC地址成功: " + kMac, "开始烧录：仅NVS分区..."}));
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(3000),
                                                              std::chrono::milliseconds(2000)}));
}

// Nothing releases the query, so the facts are still missing after both waits; the job is
// cancelled after exactly two pauses and leaves no burn entry.
TEST_F(AutoFlashTest, FactsStillMissingAfterSecondLookCancel) {
    testing_support::writeFakeScenario(tools, "match flash_id\nwait-file release-query 60000\n" + kBoardScenario);
    collector.collect(port);
    status.clear();
    runAutoFlash(port, timings, hooks);
    EXPECT_EQ(status.messages(), (std::vector<std::string>{"端口 " + port + " 仍在采集设备信息，自动烧录可能会延迟",
                                                           "采集端口 " + port + " 信息超时，自动烧录取消"}));
    EXPECT_EQ(recentBurn(kMac), std::nullopt);
    EXPECT_EQ(pauses.size(), 2u);
}

// Each row sets up one reason to stop; every row must end with its own last message, no write, no
// burn entry and no last-burn port.
TEST_F(AutoFlashTest, SkipsWithAReasonAndLeavesNoTrace) {
    const std::string other = testPort(6);
    const struct {
        const char* name;
        std::function<void(AutoFlashTest&)> setup;
        std::string lastMessage;
    } cases[] = {
        {"no collector", [](AutoFlashTest&) { AppState::infoCollector.store(nullptr); },
         "ESP信息采集器未初始化，自动烧录已跳过"},
        {"port never queried", [](AutoFlashTest& t) { t.collectFacts(testPort(9)); },
         "未找到端口 " + port + " 的设备信息，自动烧录已跳过"},
        {"query failed (MAC 错误)",
         [](AutoFlashTest& t) {
             // An empty folder holds no fake, so the query fails.
             t.collector.setToolsDir(utf8(t.root / "empty"));
             t.collectFacts(t.port);
         },
         "无法获取设备 " + port + " 的有效MAC地址，自动烧录已跳过"},
        {"no MAC in the answer (MAC 未知)",
         [](AutoFlashTest& t) {
             // The fake answers with a chip line but no MAC.
             testing_support::writeFakeScenario(t.tools, "out Chip is ESP32-C3 (QFN32)\\n\n");
             t.collectFacts(t.port);
         },
         "无法获取设备 " + port + " 的有效MAC地址，自动烧录已跳过"},
        {"no flasher",
         [](AutoFlashTest& t) {
             t.collectFacts(t.port);
             AppState::flasher.store(nullptr);
         },
         "错误: 烧录器未初始化，无法执行自动烧录"},
        {"configuration image cannot be written",
         [](AutoFlashTest& t) {
             t.collectFacts(t.port);
             // Without tmpdata the image cannot be generated.
             fs::remove_all(t.root / "tmpdata");
         },
         "NVS分区生成失败，自动烧录已中止"},
    };
    // Undoes what earlier rows changed: both instances published again, all devices forgotten,
    // tools folder and scenario restored, tmpdata recreated.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState::infoCollector.store(&collector);
        AppState::flasher.store(&flasher);
        for (const auto& [name, info] : collector.getAllDevices())
            collector.removeDevice(name);
        collector.setToolsDir(utf8(tools));
        testing_support::writeFakeScenario(tools, kBoardScenario);
        fs::create_directories(root / "tmpdata");
        c.setup(*this);
        status.clear();
        runAutoFlash(port, timings, hooks);
        ASSERT_FALSE(status.messages().empty());
        EXPECT_EQ(status.messages().back(), c.lastMessage);
        EXPECT_EQ(recentBurn(kMac), std::nullopt);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(AppState::lastBurnPort, "");
    }
}

TEST_F(AutoFlashTest, BusyFlasherSkipsAndKeepsARefreshedEntry) {
    testing_support::writeFile(root / "tmpdata" / "other.bin", "x");
    testing_support::writeFakeScenario(tools, "match write_flash\nwait-file release-write 60000\nalways\n" + kBoardScenario);
    collectFacts(port);
    flasher.startFlash(testPort(6), utf8(fs::path("tmpdata") / "other.bin"), "esp32c3", "0x9000");
    ASSERT_TRUE(flasher.isBurning());
    // An entry 70 s old at kT0 is Expired, so the flow gets as far as the flasher's busy check.
    noteBoardPrepared(kMac, kT0 - 70 * kSecond);
    status.clear();

    runAutoFlash(port, timings, hooks);
    EXPECT_TRUE(containsInOrder(status.messages(), {"设备 " + port + " (" + kMac + ") 超过重烧时间限制，可以重新烧录",
                                                    "另一个烧录过程正在进行中，跳过当前自动烧录"}));
    EXPECT_FALSE(status.contains("尝试生成NVS分区..."));  // the other job's own messages may follow
    // The skipped job still refreshes the entry to kT0.
    EXPECT_EQ(recentBurn(kMac), kT0);  // refreshed: skipped for another 60 s
    release("release-write");
    ASSERT_TRUE(waitForCompletions(1));
    // The only write is the other job's.
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(AutoFlashTest, TwoBoardsAtOnceGiveOneJobAndOneImage) {
    // The second board has a MAC of its own, so the re-burn limit plays no part.
    const std::string second = testPort(6);
    std::string otherAnswer = devices_test::loadCapture("v4.8.1-flash_id.txt");
    // The second answer carries a MAC whose last byte differs from kMac.
    otherAnswer.replace(otherAnswer.find(kMac), kMac.size(), "58:cf:79:a1:b2:c4");
    testing_support::writeFile(root / "flash_id2.txt", otherAnswer);
    // Writes wait on release-write; a flash_id block naming the second port answers from
    // flash_id2.txt, and kBoardScenario serves the first port.
    testing_support::writeFakeScenario(tools, "match write_flash\nwait-file release-write 60000\nalways\n"
                                              "match flash_id\nmatch " + second + "\noutfile ../flash_id2.txt\nexit 0\n"
                                              "always\n" + kBoardScenario);
    collectFacts(port);
    collectFacts(second);
    status.clear();
    std::thread a([&] { runAutoFlash(port, timings, hooks); });
    std::thread b([&] { runAutoFlash(second, timings, hooks); });
    a.join();
    b.join();
    const auto messages = status.messages();
    EXPECT_EQ(countOf(messages, "NVS分区生成成功"), 1);
    EXPECT_EQ(countOf(messages, "开始烧录：仅NVS分区..."), 1);
    // Exactly one of the two runs is turned away, either by the flow's busy check or by the
    // flasher's own refusal, depending on which thread gets there first.
    EXPECT_EQ(countOf(messages, "另一个烧录过程正在进行中，跳过当前自动烧录") + countOf(messages, "已有烧录进程正在进行..."), 1);
    EXPECT_EQ(collector.getAllDevices().at(second).mac, "58:cf:79:a1:b2:c4");
    release("release-write");
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(AutoFlashTest, ExceptionIsReported) {
    collectFacts(port);
    // A throwing clock checks that runAutoFlash catches the exception and reports its message.
    hooks.now = []() -> std::int64_t { throw std::runtime_error("clock broken"); };
    status.clear();
    EXPECT_NO_THROW(runAutoFlash(port, timings, hooks));
    EXPECT_EQ(status.messages().back(), "启动烧录过程异常: clock broken");
}

TEST_F(AutoFlashTest, ShutdownDuringTheFirstWaitEndsQuietly) {
    collectFacts(port);
    status.clear();
    // A sleep hook returning false ends the flow during the first wait, before any message.
    hooks.sleep = [](std::chrono::milliseconds) { return false; };
    runAutoFlash(port, timings, hooks);
    EXPECT_TRUE(status.messages().empty());
}

// Behind the update prompt, and while the window waits to close, no board gets a job.
TEST_F(AutoFlashTest, NothingIsWrittenWhileAnUpdateIsRequiredOrTheWindowCloses) {
    const struct {
        std::atomic<bool>* flag;
        std::string message;
    } cases[] = {
        {&AppState::updateRequired, "当前版本需要更新，跳过端口 " + port + " 的自动烧录"},
        {&AppState::closing, "程序正在关闭，跳过端口 " + port + " 的自动烧录"},
    };
    collectFacts(port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        status.clear();
        // Each flag is set only around its run and cleared right after, so the next case sees it
        // false.
        c.flag->store(true);
        runAutoFlash(port, timings, hooks);
        c.flag->store(false);
        EXPECT_EQ(status.messages().back(), c.message);
        EXPECT_TRUE(writes().empty());
        // The image is not even generated.
        EXPECT_FALSE(fs::exists(root / "tmpdata" / "tmpdata.bin"));
        EXPECT_EQ(recentBurn(kMac), std::nullopt);
    }
}

// Four boards with MACs of their own on a bench that flashes two at once: two run side by side,
// the others wait in line in the order they came and start as slots free; each job writes its
// own image file.
TEST_F(AutoFlashTest, WithTwoSlotsLaterBoardsWaitInLineAndStartAsSlotsFree) {
    // Each later port gets an answer file whose MAC ends d1, d2 or d3 and its own flash_id block;
    // every write waits on release-write.
    const std::vector<std::string> ports = {port, testPort(6), testPort(7), testPort(8)};
    std::string scenario = "match write_flash\nwait-file release-write 60000\nalways\n";
    for (std::size_t i = 1; i < ports.size(); ++i) {
        std::string answer = devices_test::loadCapture("v5.3.1-flash_id.txt");
        answer.replace(answer.find(kMac), kMac.size(), "58:cf:79:a1:b2:d" + std::to_string(i));
        const std::string file = "flash_id" + std::to_string(i) + ".txt";
        testing_support::writeFile(root / file, answer);
        scenario += "match flash_id\nmatch " + ports[i] + "\noutfile ../" + file + "\nexit 0\nalways\n";
    }
    testing_support::writeFakeScenario(tools, scenario + kBoardScenario);
    for (const std::string& p : ports)
        collectFacts(p);
    // Two slots; each freed slot starts the next waiting board through startNextWaitingBoard.
    flasher.setParallelLimit(2);
    flasher.setSlotFreedCallback([this] { startNextWaitingBoard(timings, hooks); });
    status.clear();

    runAutoFlash(ports[0], timings, hooks);
    runAutoFlash(ports[1], timings, hooks);
    EXPECT_EQ(flasher.runningJobCount(), 2);
    runAutoFlash(ports[2], timings, hooks);
    runAutoFlash(ports[3], timings, hooks);
    // The third and fourth boards wait in arrival order and are reported as places 1 and 2.
    EXPECT_EQ(waitingBoards(), (std::vector<std::string>{ports[2], ports[3]}));
    EXPECT_TRUE(status.contains("[" + ports[2] + "] 烧录通道已满（2个），设备排队等待，第 1 位"));
    EXPECT_TRUE(status.contains("[" + ports[3] + "] 烧录通道已满（2个），设备排队等待，第 2 位"));
    EXPECT_FALSE(status.contains("另一个烧录过程正在进行中，跳过当前自动烧录"));

    release("release-write");
    ASSERT_TRUE(waitForCompletions(4));
    EXPECT_TRUE(waitingBoards().empty());
    std::set<std::string> images;
    // args.back() is the image path, so four distinct paths show that each job wrote its own
    // image.
    for (const auto& args : writes())
        images.insert(args.back());
    EXPECT_EQ(images.size(), 4u);
    for (const std::string& p : ports)
        EXPECT_EQ(fs::file_size(configImagePathFor(p, 2)), 0x5000u) << p;
    std::set<std::string> done;
    for (const Completion& c : finished()) {
        EXPECT_TRUE(c.success);
        done.insert(c.port);
    }
    EXPECT_EQ(done, std::set<std::string>(ports.begin(), ports.end()));
    // Unhooks the callback and empties the process-wide queue so later tests start with no waiting
    // boards.
    flasher.setSlotFreedCallback(nullptr);
    clearWaitingBoards();
}

// With a limit of 1 every port shares tmpdata.bin; above 1 the name adds the port's last path
// part, so /dev/ttyUSB0 at limit 4 gives tmpdata-ttyUSB0.bin.
TEST(ConfigImagePathFor, OneSharedFileForOneJobElseOnePerPort) {
    const auto path = [](const char* name) { return (fs::path("tmpdata") / name).string(); };
    EXPECT_EQ(configImagePathFor("COM3", 1), path("tmpdata.bin"));
    EXPECT_EQ(configImagePathFor("COM3", 2), path("tmpdata-COM3.bin"));
    EXPECT_EQ(configImagePathFor("COM12", 8), path("tmpdata-COM12.bin"));
    EXPECT_EQ(configImagePathFor("/dev/ttyUSB0", 4), path("tmpdata-ttyUSB0.bin"));
    EXPECT_EQ(configImagePathFor("/dev/ttyACM1", 1), path("tmpdata.bin"));
}

// Known prefixes pick their chip argument; an empty type gives a warning and esp32, and anything
// else, lower case included, falls back to esp32.
TEST(ChooseChipArg, MapsCollectedChipTypes) {
    const struct {
        const char* chipType;
        const char* chipArg;
        const char* message;
    } cases[] = {
        {"", "esp32", "警告: 芯片类型未知，默认使用ESP32"},
        {"ESP32-C3", "esp32c3", "检测到ESP32-C3设备"},
        {"ESP32-S3 (revision v0.2)", "esp32s3", "检测到ESP32-S3设备"},
        {"ESP32-S2", "esp32s2", "检测到ESP32-S2设备"},
        {"ESP32-D0WD-V3", "esp32", "检测到ESP32设备"},
        {"未知", "esp32", "检测到ESP32设备"},
        {"esp32-c3", "esp32", "检测到ESP32设备"},  // case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chipType);
        const ChipChoice choice = chooseChipArg(c.chipType);
        EXPECT_EQ(choice.chipArg, c.chipArg);
        EXPECT_EQ(choice.message, c.message);
    }
}

TEST(CheckReburn, SixtySecondsOrMoreCountsAsExpired) {
    const std::chrono::nanoseconds interval = AutoFlashTimings{}.reburnInterval;
    const struct {
        std::int64_t age;
        ReburnCheck result;
    } cases[] = {
        {0, ReburnCheck::Recent},
        {20 * kSecond, ReburnCheck::Recent},
        {60 * kSecond - 1, ReburnCheck::Recent},
        {60 * kSecond, ReburnCheck::Expired},
        {70 * kSecond, ReburnCheck::Expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        {
            std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
            recentBurnTimes.clear();
        }
        // With no entry the board is New; noteBoardPrepared then stores kT0.
        EXPECT_EQ(checkReburn("aa", kT0, interval), ReburnCheck::New);
        noteBoardPrepared("aa", kT0);
        // Ages below 60 s stay Recent; from exactly 60 s on the result is Expired.
        EXPECT_EQ(checkReburn("aa", kT0 + c.age, interval), c.result);
        std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
        // Only an Expired check moves the entry to the checked time; a Recent one leaves kT0.
        EXPECT_EQ(recentBurnTimes.at("aa"), c.result == ReburnCheck::Expired ? kT0 + c.age : kT0);
    }
    std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
    recentBurnTimes.clear();
}

TEST(AutoFlashTimings, Defaults) {
    EXPECT_EQ(AutoFlashTimings{}.collectWait, std::chrono::milliseconds(3000));
    EXPECT_EQ(AutoFlashTimings{}.secondLookWait, std::chrono::milliseconds(2000));
    EXPECT_EQ(AutoFlashTimings{}.reburnInterval, std::chrono::seconds(60));
}
