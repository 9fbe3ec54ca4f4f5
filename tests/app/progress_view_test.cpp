// The progress popup through headless frames: appearance, result and "关闭".
#include "app/progress_view.hpp"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include "tests/app/headless_gui.hpp"
#include "tests/support/test_support.hpp"

namespace {

// The popup is drawn inside a window, as it is in the app.
struct View {
    ProgressViewState state;
    bool burning = false;
    BurnProgress progress;
    void draw() {
        ImGui::Begin("main");
        drawProgressView(state, burning, progress);
        ImGui::End();
    }
};

}  // namespace

TEST(ProgressViewFrames, ShowsTheJobAndWaitsForCloseAfterItEnds) {
    HeadlessGui gui;
    testing_support::StatusRecorder status;
    View view;
    const auto draw = [&] { view.draw(); };

    gui.frame(draw);
    // The first frame has no job, so no popup.
    EXPECT_FALSE(probedText("progress:stage").has_value()) << "nothing before the first job";

    view.burning = true;
    view.progress.stage = 5;
    view.progress.percent = 57;
    view.progress.outputText = "Writing at 0x00010000... (57 %)";
    gui.frame(draw);
    // Two frames, so the popup is past its first, hidden frame before it is read.
    gui.frame(draw);
    EXPECT_EQ(probedText("progress:stage").value_or(""), "正在写入数据...");
    EXPECT_EQ(probedText("progress:percent").value_or(""), "57");
    EXPECT_EQ(probedText("progress:output").value_or(""), view.progress.outputText);
    // No close button while the job is running.
    EXPECT_FALSE(probedRect("progress:close").has_value());
    // Seeing a new job produces one status message.
    EXPECT_EQ(status.messages(), std::vector<std::string>{"开始新的烧录过程，重置状态标志"});

    view.burning = false;
    view.progress.stage = 8;
    view.progress.percent = 100;
    view.progress.resultMessage = "烧录成功";
    gui.frame(draw);
    // After the job, the popup stays with its result until closed.
    gui.frame(draw);
    EXPECT_EQ(probedText("progress:stage").value_or(""), "烧录完成！");
    EXPECT_EQ(probedText("progress:result").value_or(""), "烧录成功");
    ASSERT_TRUE(gui.click("progress:close", draw));
    gui.frame(draw);
    EXPECT_FALSE(probedText("progress:stage").has_value());
    // Clicking close clears the pending result, so the popup stays hidden.
    EXPECT_FALSE(view.state.resultPending);
}

TEST(ProgressViewFrames, TitleBarCloseOnlyHidesItForOneFrame) {
    HeadlessGui gui;
    View view;
    view.burning = true;
    view.progress.stage = 1;
    const auto draw = [&] { view.draw(); };
    gui.frame(draw);
    gui.frame(draw);
    // The internal API finds the popup's window by its title, to read where its title bar is.
    ImGuiWindow* popup = ImGui::FindWindowByName("烧录进度");
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->Active);
    // The title bar's close button sits at its right end, one font size wide.
    const ImRect bar = popup->TitleBarRect();
    const float size = ImGui::GetFontSize();
    // Aims at the centre of the title bar's close button: the right edge minus the frame padding
    // and half a font size, and the top plus the padding and half a font size.
    const ImVec2 button(bar.Max.x - ImGui::GetStyle().FramePadding.x - size * 0.5f,
                        bar.Min.y + ImGui::GetStyle().FramePadding.y + size * 0.5f);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = button;
    // Hover, press and release in three frames, as click does.
    gui.frame(draw);
    io.MouseDown[0] = true;
    gui.frame(draw);
    io.MouseDown[0] = false;
    gui.frame(draw);
    EXPECT_FALSE(probedText("progress:stage").has_value()) << "the close button did nothing";
    gui.frame(draw);
    // The job is still running, so the next frame shows the popup again with the stage 1 text.
    EXPECT_EQ(probedText("progress:stage").value_or(""), "正在连接ESP设备...");
}
