// The main window through headless frames: device rows and their buttons, the dialog, the
// prefix field, the history and the notice.
#include "app/main_window.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "config/app_config.hpp"
#include "devices/device_manager.hpp"
#include "flash/esp_flasher.hpp"
#include "platform/system_names.hpp"
#include "tests/app/headless_gui.hpp"
#include "tests/support/fake_esptool_support.hpp"
#include "tests/support/test_support.hpp"

#include <chrono>
#include <thread>

using namespace testing_support;

namespace {

// isValid is true only for a board that is not collecting and whose MAC is not one of the two
// placeholder strings. So board("错误", "错误") and any collecting board are invalid.
EspDeviceInfo board(const std::string& chip, const std::string& mac, bool collecting = false) {
    EspDeviceInfo info;
    info.chipType = chip;
    info.mac = mac;
    info.flashSize = "4MB";
    info.isCollecting = collecting;
    info.isValid = !collecting && mac != "未知" && mac != "错误";
    return info;
}

class MainWindowFrames : public ::testing::Test {
protected:
    void SetUp() override {
        setConfigDirectoryForTesting(utf8(dir.path()));
        // A known prefix to start from; the prefix tests type and paste onto it.
        AppConfig::setBluetoothPrefix("Yolt_");
        // Auto burn starts off, so the settings test's first click must turn it on.
        AppConfig::autoBurn = false;
        {
            std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
            // Three records: a real MAC, a placeholder MAC and an empty MAC. The last message
            // holds printf conversions, which must show as written.
            AppConfig::records = {
                {"2026-12-13 10:00:02", "COM5", "aa:bb:cc:dd:ee:05", "ESP32-C3", true, "烧录成功 100%"},
                {"2026-12-13 10:00:01", "COM6", "未知", "esp32", false, "失败"},
                {"2026-12-13 10:00:00", "COM7", "", "esp32", false, "%s%n"},
            };
        }
        // Four boards: two valid ones, one still collecting and one in error. COM5's long chip
        // string checks that the full text is kept.
        devices = {
            {"COM10", board("ESP32-S3", "aa:bb:cc:dd:ee:10")},
            {"COM3", board("未知", "未知", true)},
            {"COM5", board("ESP32-C3 (QFN32) (revision v0.4)", "aa:bb:cc:dd:ee:05")},
            {"COM8", board("错误", "错误")},
        };
    }
    void TearDown() override {
        setConfigDirectoryForTesting("");
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        AppConfig::records.clear();
    }
    static std::string utf8(const std::filesystem::path& p) {
        // Copies the UTF-8 bytes one by one, so a non-ASCII temp path reaches the config code as
        // UTF-8.
        const std::u8string text = p.u8string();
        return std::string(text.begin(), text.end());
    }
    std::function<void()> draw() {
        // The lambda captures `this`, so changes to `devices` between frames (the erase in the
        // dialog test) show in the next frame.
        return [this] { drawMainWindow(state, devices); };
    }

    TempDir dir;
    MainWindowState state;
    DeviceSnapshot devices;
    HeadlessGui gui;
};

}  // namespace

TEST_F(MainWindowFrames, RowsGetButtonsOnlyForUsableFacts) {
    gui.frame(draw());
    gui.frame(draw());
    // A board that is still collecting shows the same placeholder in its chip, MAC and flash size
    // cells.
    EXPECT_EQ(probedText("device:COM3:chip").value_or(""), "正在获取...");
    EXPECT_EQ(probedText("device:COM3:mac").value_or(""), "正在获取...");
    EXPECT_EQ(probedText("device:COM3:flash_size").value_or(""), "正在获取...");
    // Boards that are collecting or in error get neither a copy button nor a flash button.
    for (const char* port : {"COM3", "COM8"}) {
        SCOPED_TRACE(port);
        EXPECT_FALSE(probedRect(std::string("device:") + port + ":copy").has_value());
        EXPECT_FALSE(probedRect(std::string("device:") + port + ":flash").has_value());
    }
    for (const char* port : {"COM10", "COM5"}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(probedRect(std::string("device:") + port + ":copy").has_value());
        EXPECT_TRUE(probedRect(std::string("device:") + port + ":flash").has_value());
    }
    // Rows in the map's byte order: COM10 above COM3.
    EXPECT_LT(probedRect("device:COM10:copy")->y0, probedRect("device:COM5:copy")->y0);

    EXPECT_TRUE(probedRect("history:0:copy").has_value());
    // A history row gets a copy button only when its MAC is real.
    EXPECT_FALSE(probedRect("history:1:copy").has_value());  // "未知"
    EXPECT_FALSE(probedRect("history:2:copy").has_value());  // empty
    // The status cell comes from the success flag, not from the message: row 0's message is longer
    // than its status text.
    EXPECT_EQ(probedText("history:0:status").value_or(""), "成功");
    EXPECT_EQ(probedText("history:1:status").value_or(""), "失败");
    EXPECT_EQ(probedText("history:2:message").value_or(""), "%s%n");
}

TEST_F(MainWindowFrames, CopyButtonsPutTheMacOnTheClipboard) {
    StatusRecorder status;
    // One frame first, so the probe has rects for click to aim at.
    gui.frame(draw());
    ASSERT_TRUE(gui.click("device:COM10:copy", draw()));
    EXPECT_EQ(gui.clipboard, "aa:bb:cc:dd:ee:10");
    ASSERT_TRUE(gui.click("history:0:copy", draw()));
    EXPECT_EQ(gui.clipboard, "aa:bb:cc:dd:ee:05");
    // Exactly two messages, in click order, each naming the MAC copied.
    EXPECT_EQ(status.messages(), (std::vector<std::string>{"已复制MAC地址: aa:bb:cc:dd:ee:10",
                                                           "已复制MAC地址: aa:bb:cc:dd:ee:05"}));
}

TEST_F(MainWindowFrames, FlashButtonOpensTheDialogAndCancelGivesTheWindowBack) {
    gui.frame(draw());
    ASSERT_TRUE(gui.click("device:COM5:flash", draw()));
    // A frame after the click lets the dialog open.
    gui.frame(draw());
    gui.frame(draw());  // an auto-sized popup is measured, hidden, in its first frame
    EXPECT_EQ(probedText("dialog:port").value_or(""), "COM5");
    EXPECT_TRUE(probedRect("dialog:flash").has_value());
    ASSERT_TRUE(gui.click("dialog:cancel", draw()));
    gui.frame(draw());
    EXPECT_FALSE(probedText("dialog:port").has_value());
    // Cancel closes the dialog but keeps the selected port.
    EXPECT_FALSE(state.devicePanel.flashDialogOpen);
    EXPECT_EQ(state.devicePanel.selectedPort, "COM5");
    // No modal may be left behind: the window's buttons answer again.
    ASSERT_TRUE(gui.click("device:COM10:copy", draw()));
    EXPECT_EQ(gui.clipboard, "aa:bb:cc:dd:ee:10");
}

TEST_F(MainWindowFrames, DialogWarnsAboutMissingFirmwareAndAGoneBoard) {
    // The dialog looks for its firmware by a relative path, so with the temporary directory as the
    // current directory the firmware is missing.
    ScopedCurrentDir cwd(dir.path());  // no tmpdata/C3.bin here
    gui.frame(draw());
    ASSERT_TRUE(gui.click("device:COM5:flash", draw()));
    gui.frame(draw());
    gui.frame(draw());
    EXPECT_TRUE(probedText("dialog:firmware_missing").has_value());
    EXPECT_TRUE(probedRect("dialog:download").has_value());

    // The board goes away while its dialog is open; two frames let the dialog switch to the
    // disconnected message.
    devices.erase("COM5");
    gui.frame(draw());
    gui.frame(draw());
    EXPECT_EQ(probedText("dialog:gone").value_or(""), "设备不存在或已断开连接");
    ASSERT_TRUE(gui.click("dialog:close", draw()));
    gui.frame(draw());
    EXPECT_FALSE(state.devicePanel.flashDialogOpen);
    // Clicking the main window again shows that closing the dialog left no modal blocking input.
    ASSERT_TRUE(gui.click("device:COM10:copy", draw()));
    EXPECT_EQ(gui.clipboard, "aa:bb:cc:dd:ee:10");
}

TEST_F(MainWindowFrames, NoBoardsShowsTheNotice) {
    // An empty snapshot makes the device list show its notice instead of rows.
    devices.clear();
    gui.frame(draw());
    EXPECT_EQ(probedText("devices:none").value_or(""), "未检测到ESP设备信息");
}

TEST_F(MainWindowFrames, PrefixFieldTakesOnlyPrefixCharactersAndAppliesOnEnter) {
    StatusRecorder status;
    gui.frame(draw());
    // The click makes the field active, so the typed characters go into it.
    ASSERT_TRUE(gui.click("field:##bluetoothPrefix", draw()));
    gui.type("a-b 中.", draw());  // only 'a' and 'b' pass
    // An extra frame before the buffer is read.
    gui.frame(draw());
    EXPECT_STREQ(state.prefixBuffer, "Yolt_ab");
    // The buffer holds eight characters, so after "Yolt_ab" only 'x' is kept; the same limit shows
    // in the long-prefix test.
    gui.type("xyz", draw());  // the eighth byte fits, the ninth doesn't
    EXPECT_STREQ(state.prefixBuffer, "Yolt_abx");
    EXPECT_EQ(AppConfig::getBluetoothPrefix(), "Yolt_") << "typing alone applies nothing";

    ImGuiIO& io = ImGui::GetIO();
    // Enter is held for one frame and released in the next, through the legacy key map set up by
    // HeadlessGui.
    io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = true;
    gui.frame(draw());
    io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = false;
    gui.frame(draw());
    EXPECT_EQ(AppConfig::getBluetoothPrefix(), "Yolt_abx");
    EXPECT_TRUE(status.contains("蓝牙前缀已更新为: Yolt_abx"));
    // Applying the prefix also writes it to config.json in the temporary directory.
    EXPECT_NE(readFile(dir / "config.json").find("Yolt_abx"), std::string::npos);
}

TEST_F(MainWindowFrames, PastedPrefixAppliesAtOnceButAHyphenIsRefused) {
    StatusRecorder status;
    gui.frame(draw());
    gui.clipboard = "a-";
    // Button 1 is a right click, which opens the field's context menu with paste and clear.
    ASSERT_TRUE(gui.click("field:##bluetoothPrefix", draw(), 1));
    ASSERT_TRUE(gui.click("menu:paste", draw()));
    // A paste holding a refused character changes nothing and reports nothing.
    EXPECT_STREQ(state.prefixBuffer, "Yolt_");
    EXPECT_TRUE(status.messages().empty());

    gui.clipboard = "ab";
    ASSERT_TRUE(gui.click("field:##bluetoothPrefix", draw(), 1));
    ASSERT_TRUE(gui.click("menu:paste", draw()));
    // Unlike typing, a paste that passes applies at once, with no Enter needed.
    EXPECT_EQ(AppConfig::getBluetoothPrefix(), "Yolt_ab");
    EXPECT_TRUE(status.contains("蓝牙前缀已更新为: Yolt_ab"));

    ASSERT_TRUE(gui.click("field:##bluetoothPrefix", draw(), 1));
    // Clear empties the prefix and applies it at once.
    ASSERT_TRUE(gui.click("menu:clear", draw()));
    EXPECT_EQ(AppConfig::getBluetoothPrefix(), "");
}

TEST_F(MainWindowFrames, ATooLongConfiguredPrefixIsCutAndSavedOnTheFirstFrame) {
    // Set before any frame and longer than eight characters: the first frame cuts "ABCDEFGHIJ" to
    // "ABCDEFGH" and saves it.
    AppConfig::setBluetoothPrefix("ABCDEFGHIJ");
    gui.frame(draw());
    EXPECT_STREQ(state.prefixBuffer, "ABCDEFGH");
    EXPECT_EQ(AppConfig::getBluetoothPrefix(), "ABCDEFGH");
    EXPECT_NE(readFile(dir / "config.json").find("ABCDEFGH"), std::string::npos);
}

TEST_F(MainWindowFrames, SettingsButtonsSaveAndReport) {
    StatusRecorder status;
    gui.frame(draw());
    ASSERT_TRUE(gui.click("settings:auto_burn", draw()));
    EXPECT_TRUE(AppConfig::autoBurn);
    ASSERT_TRUE(gui.click("settings:auto_burn", draw()));
    EXPECT_FALSE(AppConfig::autoBurn);
    ASSERT_TRUE(gui.click("settings:confirm", draw()));
    // Both toggles report, then confirm saves the config.
    EXPECT_EQ(status.messages(), (std::vector<std::string>{"已开启自动烧录功能", "已关闭自动烧录功能",
                                                           "设置已保存"}));
    EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
}

TEST_F(MainWindowFrames, ClearRecordsEmptiesTheHistory) {
    gui.frame(draw());
    ASSERT_TRUE(gui.click("history:clear", draw()));
    // The frame after the click draws the emptied history.
    gui.frame(draw());
    EXPECT_FALSE(probedText("history:0:status").has_value());
    std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
    EXPECT_TRUE(AppConfig::records.empty());
}

TEST_F(MainWindowFrames, DeviceListNoticeClearsTheFlagAfterThreeSeconds) {
    {
        // The flag is shared with the device manager, so it is set under the same mutex.
        std::lock_guard<std::mutex> lock(DeviceManager::knownPortsMutex);
        DeviceManager::deviceListUpdated = true;
    }
    // Each frame adds 0.5 s, so six frames after the first make 3.0 s, and two more make 4.0 s.
    gui.deltaTime = 0.5f;
    gui.frame(draw());
    EXPECT_TRUE(probedText("notice").has_value());
    for (int i = 0; i < 6; ++i)  // 3.0 s: still shown
        gui.frame(draw());
    EXPECT_TRUE(probedText("notice").has_value());
    gui.frame(draw());
    gui.frame(draw());
    EXPECT_FALSE(probedText("notice").has_value());
    std::lock_guard<std::mutex> lock(DeviceManager::knownPortsMutex);
    // When the notice ends, the flag is cleared too, not just the notice hidden.
    EXPECT_FALSE(DeviceManager::deviceListUpdated);
}

TEST_F(MainWindowFrames, StatusLineShowsForFiveSeconds) {
    setStatus("hello");
    gui.frame(draw());
    EXPECT_EQ(probedText("status").value_or(""), "hello");
    {
        std::lock_guard<std::mutex> lock(AppState::statusMutex);
        // Moves the status time 6 s into the past (6e9 ns), beyond the five seconds, without
        // sleeping.
        AppState::statusTime = steadyNowNs() - 6'000'000'000;
    }
    gui.frame(draw());
    EXPECT_FALSE(probedText("status").has_value());
}

TEST_F(MainWindowFrames, AJobStartedElsewhereTakesOverFromTheDialog) {
    const std::filesystem::path tools = dir / "tools";
    // The fake tool waits for a file named "go" before it exits, so the job stays running while
    // the frames are checked.
    installFakeEsptool(tools, "wait-file go 20000\nexit 0\n");
    writeFile(dir / "image.bin", std::string(64, '\xff'));
    EspFlasher flasher;
    flasher.setToolsDirectory(utf8(tools));
    // Publish sets AppState::flasher and clears it again when the test leaves, including after a
    // failed ASSERT.
    struct Publish {
        explicit Publish(EspFlasher* f) { AppState::flasher = f; }
        ~Publish() { AppState::flasher = nullptr; }
    } publish(&flasher);

    gui.frame(draw());
    ASSERT_TRUE(gui.click("device:COM5:flash", draw()));
    gui.frame(draw());
    gui.frame(draw());
    ASSERT_EQ(probedText("dialog:port").value_or(""), "COM5");

    // The automatic workflow starts a job while the operator looks at the dialog.
    const std::string port = isValidPortName("COM9") ? "COM9" : "/dev/ttyUSB9";
    flasher.startFlash(port, utf8(dir / "image.bin"), "esp32", "0x9000");
    // A job now runs that the dialog did not start; a few frames let the window swap the dialog
    // for the progress popup.
    for (int i = 0; i < 3; ++i)
        gui.frame(draw());
    EXPECT_FALSE(state.devicePanel.flashDialogOpen);
    EXPECT_FALSE(probedText("dialog:port").has_value());
    EXPECT_TRUE(probedText("progress:stage").has_value()) << "the progress popup must show";

    // Writing "go" lets the fake tool finish; the loop polls every 2 ms, for at most 30 s, so the
    // test ends with no job running.
    writeFile(tools / "go", "go");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (flasher.isBurning() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(flasher.isBurning());
}
