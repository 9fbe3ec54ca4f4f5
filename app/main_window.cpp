// Main window drawing.
#include "app/main_window.hpp"

#include <imgui.h>

#include "app/app_state.hpp"

namespace {

const ImVec4 kStatusColor(1.0f, 0.8f, 0.0f, 1.0f);

}  // namespace

void drawStatusLine() {
    const StatusSnapshot status = readStatus(steadyNowNs());
    if (!status.visible)
        return;
    ImGui::Separator();
    ImGui::TextColored(kStatusColor, "状态: %s", status.text.c_str());
}

void drawMainWindow() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse;
    ImGui::Begin("Yolt烧录工具", nullptr, flags);
    ImGui::Separator();

    ImGui::Spacing();
    ImGui::Separator();
    // Keep the status line at the bottom of the window.
    const float free = ImGui::GetWindowHeight() - ImGui::GetCursorPosY() - 30.0f;
    if (free > 0.0f)
        ImGui::Dummy(ImVec2(0.0f, free));
    drawStatusLine();
    ImGui::End();
}
