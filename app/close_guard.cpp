// Closing the window while a flash job runs.
#include "app/close_guard.hpp"

#include <imgui.h>

#include "app/widget_probe.hpp"

CloseStep nextCloseStep(bool closeAsked, bool closing, bool burning) {
    CloseStep step;
    step.closing = closing || closeAsked;
    step.leaveLoop = step.closing && !burning;
    return step;
}

void drawClosingNotice() {
    // The foreground list draws over modal popups (the progress view) and is not dimmed by them.
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 text = ImGui::CalcTextSize(kClosingNotice);
    const ImVec2 padding(style.WindowPadding.x * 2.0f, style.WindowPadding.y);
    const ImVec2 size(text.x + padding.x * 2.0f, text.y + padding.y * 2.0f);
    // Near the top, clear of the progress view in the middle.
    const ImVec2 min(viewport->Pos.x + (viewport->Size.x - size.x) * 0.5f,
                     viewport->Pos.y + size.y);
    const ImVec2 max(min.x + size.x, min.y + size.y);
    draw->AddRectFilled(min, max, IM_COL32(120, 20, 20, 240), style.WindowRounding);
    draw->AddRect(min, max, IM_COL32(255, 200, 0, 255), style.WindowRounding, 0,
                  style.WindowBorderSize > 0.0f ? style.WindowBorderSize * 2.0f : 2.0f);
    draw->AddText(ImVec2(min.x + padding.x, min.y + padding.y), IM_COL32(255, 255, 255, 255),
                  kClosingNotice);
    probeText("closing", kClosingNotice);
}
