// The burn history table at several display scales: its MAC column holds the address and the
// whole "复制" button.
#include "app/main_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/gui_style.hpp"
#include "config/app_config.hpp"
#include "tests/app/headless_gui.hpp"
#include "tests/support/test_support.hpp"

using namespace testing_support;

namespace {

// The parameter is the display scale given to setScale.
class HistoryTable : public ::testing::TestWithParam<float> {
protected:
    // Config saves go to a temporary directory. The records are replaced under their mutex: one
    // row succeeded and one failed, and both have a MAC, so both rows get a copy button.
    void SetUp() override {
        const std::u8string path = dir.path().u8string();
        setConfigDirectoryForTesting(std::string(path.begin(), path.end()));
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        AppConfig::records = {
            {"2026-12-13 10:00:02", "COM5", "58:cf:79:a1:b2:c3", "ESP32-C3", true, "烧录成功 100%"},
            {"2026-12-13 10:00:01", "COM12", "dd:dd:dd:dd:dd:dd", "ESP32-C3", false, "失败"},
        };
    }
    // Resets the config directory and empties the records so the next test starts clean.
    void TearDown() override {
        setConfigDirectoryForTesting("");
        std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
        AppConfig::records.clear();
    }
    void expectButtonsInsideTheColumn() {
        const auto draw = [this] { drawMainWindow(state, devices); };
        // Two frames, so the rects checked come from a layout that has already been drawn once.
        gui.frame(draw);
        gui.frame(draw);
        for (const char* row : {"history:0", "history:1"}) {
            SCOPED_TRACE(row);
            const auto copy = probedRect(std::string(row) + ":copy");
            const auto chip = probedRect(std::string(row) + ":chip");
            ASSERT_TRUE(copy.has_value());
            ASSERT_TRUE(chip.has_value());
            // The next column's text starts after this column's right edge and its padding.
            EXPECT_LE(copy->x1, chip->x0 - ImGui::GetStyle().CellPadding.x);
            // The button must be wider than its label's text, so the whole label shows and is not
            // cut off.
            EXPECT_GT(copy->x1 - copy->x0, ImGui::CalcTextSize("复制").x);
        }
    }

    TempDir dir;
    MainWindowState state;
    DeviceSnapshot devices;
    // Members are destroyed in reverse order, so the GUI context goes first, before the temporary
    // directory.
    HeadlessGui gui;
};

}  // namespace

TEST_P(HistoryTable, CopyButtonFitsInTheMacColumnWithTheBuiltInFont) {
    // No font file given, so setScale uses the built-in font at this scale.
    gui.setScale(GetParam());
    expectButtonsInsideTheColumn();
}

TEST_P(HistoryTable, CopyButtonFitsInTheMacColumnWithTheChineseFont) {
    const std::string font = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
    // The test is skipped, not failed, when the font file is missing.
    if (!std::filesystem::is_regular_file(font))
        GTEST_SKIP() << "no Chinese font on this machine";
    // The glyph text lists the characters the window draws, so the atlas holds them and stays
    // small.
    gui.setScale(GetParam(), font, "复制MAC地址时间设备芯片类型状态备注成功失败烧录记录清空");
    expectButtonsInsideTheColumn();
}

INSTANTIATE_TEST_SUITE_P(Scales, HistoryTable, testing::Values(1.0f, 1.25f, 1.5f, 2.0f),
                         [](const testing::TestParamInfo<float>& info) {
                             // Names the cases by percent: 1.25 * 100 gives 125, so that case is
                             // named Percent125.
                             return "Percent" + std::to_string(static_cast<int>(info.param * 100));
                         });
