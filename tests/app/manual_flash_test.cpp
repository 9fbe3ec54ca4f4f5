// The dialog's "烧录" with the real flasher and fake-esptool: which job starts, with which
// identity, and what a failed image or a busy preparation leaves behind.
#include "app/manual_flash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "state/app_state.hpp"
#include "app/ui_logic.hpp"
#include "config/app_config.hpp"
#include "flash/auto_flash.hpp"
#include "flash/esp_flasher.hpp"
#include "platform/system_names.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// COM5 where that is a valid port name, or /dev/ttyUSB5 otherwise, for the same number.
std::string portName(int n) {
    const std::string com = "COM" + std::to_string(n);
    return isValidPortName(com) ? com : "/dev/ttyUSB" + std::to_string(n);
}

// One completion callback's port, MAC and result.
struct Completion {
    std::string port;
    std::string mac;
    bool success = false;
};

class ManualFlash : public ::testing::Test {
protected:
    void SetUp() override {
        tools = dir / "tools";
        // A fake tool that prints a verified-hash line and exits with 0, so each job succeeds.
        installFakeEsptool(tools, "out Hash of data verified.\\n\nexit 0\n");
        setConfigDirectoryForTesting(utf8(dir.path()));
        std::filesystem::create_directories(dir / "tmpdata");
        request.port = portName(5);
        request.mac = "aa:bb:cc:dd:ee:05";
        request.nvsImagePath = utf8(dir / "tmpdata" / "tmpdata.bin");
        request.firmwarePath = utf8(dir / "tmpdata" / "C3.bin");
        // Cleared under its mutex so that prepared() sees only the times this test stores.
        std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
        recentBurnTimes.clear();
    }
    void TearDown() override { setConfigDirectoryForTesting(""); }

    std::unique_ptr<EspFlasher> makeFlasher() {
        // Pauses cut to 1 ms so that retries and restarts do not slow the test.
        FlashTimings fast;
        fast.restartPause = 1ms;
        fast.retryPause = 1ms;
        fast.recollectPause = 1ms;
        auto flasher = std::make_unique<EspFlasher>(fast);
        flasher->setToolsDirectory(utf8(tools));
        // The callback stores each completion under `mutex` and wakes waitForCompletions.
        flasher->setCompletionCallback([this](const std::string& port, const std::string& mac,
                                              const std::string&, bool success, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            completions.push_back({port, mac, success});
            changed.notify_all();
        });
        return flasher;
    }

    bool waitForCompletions(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits at most 30 s and returns false on timeout. The predicate also covers completions
        // stored before the wait began.
        return changed.wait_for(lock, 30s, [&] { return completions.size() >= count; });
    }

    bool prepared(const std::string& mac) {
        std::lock_guard<std::mutex> lock(recentBurnTimesMutex);
        // startManualFlash stores a time for the MAC it prepares; its presence is the sign that
        // preparation happened.
        return recentBurnTimes.count(mac) > 0;
    }

    TempDir dir;
    std::filesystem::path tools;
    ManualFlashRequest request;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Completion> completions;
};

// Each argument is followed by a space, so {"a", "b"} gives "a b ", and a piece like "--chip
// esp32c3 " matches whole arguments only.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args)
        out += a + " ";
    return out;
}

}  // namespace

TEST_F(ManualFlash, StartsTheJobTheChipAndFirmwareCallFor) {
    // A C3 with firmware gives two calls, firmware at 0x0 then NVS at 0x9000. A C3 without
    // firmware gives one NVS call plus a warning. An S3 gives only the NVS call even with firmware
    // present.
    const struct {
        const char* chipType;
        bool firmware;
        std::vector<std::string> calls;  // pieces each invocation's arguments contain, in order
        std::vector<std::string> messages;
    } cases[] = {
        {"ESP32-C3 (QFN32) (revision v0.4)", true,
         {"--chip esp32c3 ", " 0x0 " + request.firmwarePath, " 0x9000 " + request.nvsImagePath},
         {}},
        {"ESP32-C3 (QFN32) (revision v0.4)", false,
         {"--chip esp32c3 ", " 0x9000 " + request.nvsImagePath},
         {kNvsOnlyWarningText, kNvsOnlyStartText}},
        {"ESP32-S3 (QFN56)", true,
         {"--chip esp32s3 ", " 0x9000 " + request.nvsImagePath},
         {kNvsOnlyStartText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chipType << " firmware " << c.firmware);
        // Reinstalls the tool and removes its argument and count files, so each case sees only its
        // own calls.
        installFakeEsptool(tools, "out Hash of data verified.\\n\nexit 0\n");
        std::filesystem::remove(tools / "args.txt");
        std::filesystem::remove(tools / "count.txt");
        std::filesystem::remove(dir / "tmpdata" / "C3.bin");
        if (c.firmware)
            writeFile(dir / "tmpdata" / "C3.bin", std::string(64, '\x55'));
        completions.clear();
        request.chipType = c.chipType;

        StatusRecorder status;
        {
            auto flasher = makeFlasher();
            ASSERT_TRUE(startManualFlash(*flasher, request));
            ASSERT_TRUE(waitForCompletions(1));
        }  // the flasher waits for its threads
        EXPECT_TRUE(prepared(request.mac));
        EXPECT_TRUE(std::filesystem::exists(request.nvsImagePath));

        const auto calls = readFakeArgs(tools);
        // A case with three pieces is a two-call job; its third piece is checked in the second
        // call.
        const bool twoStage = c.calls.size() == 3;
        ASSERT_EQ(calls.size(), twoStage ? 2u : 1u);
        const std::string first = joined(calls[0]);
        EXPECT_NE(first.find(c.calls[0]), std::string::npos) << first;
        EXPECT_NE(first.find(request.port), std::string::npos) << first;
        EXPECT_NE(first.find(c.calls[1]), std::string::npos) << first;
        if (twoStage)
            EXPECT_NE(joined(calls[1]).find(c.calls[2]), std::string::npos) << joined(calls[1]);

        // The plan's messages, in order, after the generator's report and before the job's.
        const auto messages = status.messages();
        auto at = messages.begin();
        for (const std::string& expected : c.messages) {
            // Each search starts at the previous match, so the messages must appear in this order.
            at = std::find(at, messages.end(), expected);
            ASSERT_NE(at, messages.end()) << expected;
        }
        if (c.messages.empty())
            EXPECT_EQ(std::count(messages.begin(), messages.end(), kNvsOnlyStartText), 0);
    }
}

TEST_F(ManualFlash, TheRecordCarriesThisBoardNotThePreviousJobs) {
    request.chipType = "ESP32-S3";
    auto flasher = makeFlasher();
    // An earlier automatic job on another board left its identity with the flasher.
    const std::string otherPort = portName(6);
    // A 0x5000-byte image at the NVS path, flashed for the other board.
    writeFile(request.nvsImagePath, std::string(0x5000, '\xff'));
    flasher->setJobInfo(otherPort, "11:22:33:44:55:66", "ESP32-C3");
    flasher->startFlash(otherPort, request.nvsImagePath, "esp32c3", "0x9000");
    ASSERT_TRUE(waitForCompletions(1));
    // Waits until the flasher is idle, so the manual start does not meet a busy flasher.
    while (flasher->isBurning())
        std::this_thread::sleep_for(1ms);

    ASSERT_TRUE(startManualFlash(*flasher, request));
    ASSERT_TRUE(waitForCompletions(2));
    // Destroying the flasher waits for its threads, so `completions` is no longer written while it
    // is read below.
    flasher.reset();
    EXPECT_EQ(completions[1].port, request.port);
    EXPECT_EQ(completions[1].mac, request.mac);
    EXPECT_EQ(AppState::lastBurnMac, request.mac);
    EXPECT_EQ(AppState::lastBurnPort, request.port);
}

TEST_F(ManualFlash, AFailedImageStartsNothingAndStoresNoTime) {
    request.chipType = "ESP32-C3";
    // The folder does not exist, so the image cannot be written.
    request.nvsImagePath = utf8(dir / "missing folder" / "tmpdata.bin");
    auto flasher = makeFlasher();
    EXPECT_FALSE(startManualFlash(*flasher, request));
    EXPECT_FALSE(flasher->isBurning());
    flasher.reset();
    EXPECT_TRUE(readFakeArgs(tools).empty());
    // No job ran and no preparation time was stored.
    EXPECT_FALSE(prepared(request.mac));
}

TEST_F(ManualFlash, ABoardBeingPreparedElsewhereIsRefusedWithoutWaiting) {
    request.chipType = "ESP32-C3";
    auto flasher = makeFlasher();
    StatusRecorder status;
    {
        // This thread holds the lock, so startManualFlash must refuse at once; blocking on the
        // lock would never return.
        std::lock_guard<std::mutex> preparation(flashPreparationMutex);  // the automatic workflow
        EXPECT_FALSE(startManualFlash(*flasher, request));
    }
    flasher.reset();
    EXPECT_TRUE(status.contains("已有烧录进程正在进行..."));
    // Refused before any image was written or the tool was run.
    EXPECT_FALSE(std::filesystem::exists(request.nvsImagePath));
    EXPECT_TRUE(readFakeArgs(tools).empty());
}
