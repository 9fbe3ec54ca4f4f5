// Closing the window while a job runs: the frame loop's decision and the notice.
#include "app/close_guard.hpp"

#include <gtest/gtest.h>

#include "app/widget_probe.hpp"
#include "tests/app/headless_gui.hpp"

// Each table row gives the three inputs to nextCloseStep and the closing and leaveLoop values it
// must return.
TEST(NextCloseStep, AJobRunningKeepsTheWindowUntilItEnds) {
    const struct {
        const char* what;
        bool closeAsked, closing, burning;
        bool expectClosing, expectLeave;
    } cases[] = {
        {"no close asked", false, false, false, false, false},
        {"idle, no close, job runs", false, false, true, false, false},
        {"close while idle: at once", true, false, false, true, true},
        {"close while a job runs: wait", true, false, true, true, false},
        {"waiting, job still runs", false, true, true, true, false},
        {"waiting, close asked again", true, true, true, true, false},
        {"waiting, job ended: close", false, true, false, true, true},
    };
    // Read across the rows, the table says two things. Once closing is set it stays set. The loop
    // is left only when closing is set and no job is burning.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CloseStep step = nextCloseStep(c.closeAsked, c.closing, c.burning);
        EXPECT_EQ(step.closing, c.expectClosing);
        EXPECT_EQ(step.leaveLoop, c.expectLeave);
    }
}

// A modal popup is opened inside a window, and the closing notice is drawn after both have ended.
TEST(ClosingNotice, IsDrawnAboveAModalPopup) {
    HeadlessGui gui;
    const auto draw = [] {
        ImGui::Begin("main");
        ImGui::OpenPopup("烧录进度");
        if (ImGui::BeginPopupModal("烧录进度", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::TextUnformatted("progress");
            ImGui::EndPopup();
        }
        ImGui::End();
        drawClosingNotice();
    };
    gui.frame(draw);
    // The assertions below look at the draw data and probe of this second frame.
    gui.frame(draw);
    EXPECT_EQ(probedText("closing").value_or(""), kClosingNotice);
    // The notice is in the foreground list, which is drawn last: after the modal's window.
    const ImDrawData* data = ImGui::GetDrawData();
    ASSERT_GT(data->CmdListsCount, 0);
    const ImDrawList* last = data->CmdLists[data->CmdListsCount - 1];
    EXPECT_EQ(last, ImGui::GetForegroundDrawList());
    // Vertices in that list show the notice actually produced geometry; an empty foreground list
    // alone would not prove that.
    EXPECT_GT(last->VtxBuffer.Size, 0);
}
