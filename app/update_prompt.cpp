// Update prompt: the only thing drawn once an update is required.
#include "app/update_prompt.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/gui_style.hpp"
#include "state/app_state.hpp"

void drawUpdatePrompt(GLFWwindow* window) {
    // Opened every frame and begun without a close flag, so the modal has no close button and
    // stays up.
    ImGui::OpenPopup("更新提示");
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 center(viewport->Pos.x + viewport->Size.x * 0.5f,
                        viewport->Pos.y + viewport->Size.y * 0.5f);
    // Centred only on the frame it appears; the 0.5 pivot puts its middle on the viewport's
    // centre.
    ImGui::SetNextWindowPos(center, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(scaled(400.0f), scaled(200.0f)));
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::BeginPopupModal("更新提示", nullptr, flags)) {
        ImGui::TextColored(ImVec4(1.0f, 0.3f, 0.3f, 1.0f), "程序需要更新!");
        ImGui::Separator();
        ImGui::TextWrapped("当前版本: %s", AppState::appVersion.c_str());
        ImGui::TextWrapped("服务器版本: %s", AppState::serverVersion.c_str());
        ImGui::TextWrapped("请下载最新版本后再使用。");
        ImGui::Separator();
        // Centres the 120-wide button by taking half of the width the window leaves beside it.
        ImGui::SetCursorPosX((ImGui::GetWindowWidth() - scaled(120.0f)) * 0.5f);
        if (ImGui::Button("退出程序", ImVec2(scaled(120.0f), scaled(40.0f))))
            glfwSetWindowShouldClose(window, GLFW_TRUE);
        ImGui::EndPopup();
    }
}
