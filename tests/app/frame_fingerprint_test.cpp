// Frame fingerprints: the same picture twice is recognised, any change is not.
#include "app/frame_fingerprint.hpp"

#include <gtest/gtest.h>

#include <imgui.h>

#include "tests/app/headless_gui.hpp"

namespace {

// Draws one frame, then hashes the draw data that frame left behind.
std::uint64_t fingerprintOf(HeadlessGui& gui, const std::function<void()>& draw) {
    gui.frame(draw);
    return drawDataFingerprint(*ImGui::GetDrawData());
}

}  // namespace

TEST(DrawDataFingerprint, SamePictureSameFingerprintAnyChangeAnother) {
    HeadlessGui gui;
    std::string text = "状态: ready";
    float x = 10.0f;
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(x, 10.0f));
        ImGui::Begin("w");
        ImGui::TextUnformatted(text.c_str());
        ImGui::End();
    };
    fingerprintOf(gui, draw);  // a new window settles in its first frames
    fingerprintOf(gui, draw);
    const std::uint64_t first = fingerprintOf(gui, draw);
    EXPECT_EQ(fingerprintOf(gui, draw), first);

    // A single character changes, and so must the fingerprint.
    text = "状态: readx";
    const std::uint64_t changedText = fingerprintOf(gui, draw);
    EXPECT_NE(changedText, first);

    // A one-pixel move of the window, with the same text, gives yet another fingerprint.
    x = 11.0f;
    EXPECT_NE(fingerprintOf(gui, draw), changedText);

    // Only the display width changes between these two frames; the window and text stay the same,
    // and the fingerprint must still differ.
    ImGui::GetIO().DisplaySize = ImVec2(800.0f, 650.0f);
    const std::uint64_t moved = fingerprintOf(gui, draw);
    ImGui::GetIO().DisplaySize = ImVec2(900.0f, 650.0f);
    EXPECT_NE(fingerprintOf(gui, draw), moved);
}

TEST(ShouldRenderChange, OperatorChangesAtOnceWorkChangesAtMostFiveTimesASecond) {
    // Operator changes render whatever time has passed. Other changes wait for 200 ms, and the
    // bound is inclusive: 199.9 waits, 200.0 renders.
    EXPECT_TRUE(shouldRenderChange(true, 0.0));
    EXPECT_TRUE(shouldRenderChange(true, 33.0));
    EXPECT_FALSE(shouldRenderChange(false, 33.0));
    EXPECT_FALSE(shouldRenderChange(false, 199.9));
    EXPECT_TRUE(shouldRenderChange(false, 200.0));
    EXPECT_TRUE(shouldRenderChange(false, 1e9));  // the first frame after a long idle
}
