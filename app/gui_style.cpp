// Style, colours and font of the window.
#include "app/gui_style.hpp"

#include <imgui.h>

#include <filesystem>
#include <system_error>

#include "state/app_state.hpp"

void applyKorvelStyle() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 8.0f;
    style.FrameRounding = 4.0f;
    style.PopupRounding = 4.0f;
    style.ScrollbarRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.TabRounding = 4.0f;
    style.FramePadding = ImVec2(8.0f, 6.0f);
    style.ItemSpacing = ImVec2(8.0f, 6.0f);

    ImVec4* colors = style.Colors;
    colors[ImGuiCol_WindowBg] = ImVec4(0.08f, 0.08f, 0.12f, 0.95f);
    colors[ImGuiCol_Header] = ImVec4(0.26f, 0.59f, 0.98f, 0.31f);
    colors[ImGuiCol_HeaderHovered] = ImVec4(0.26f, 0.59f, 0.98f, 0.80f);
    colors[ImGuiCol_HeaderActive] = ImVec4(0.26f, 0.59f, 0.98f, 1.00f);
    colors[ImGuiCol_Button] = ImVec4(0.26f, 0.59f, 0.98f, 0.40f);
    colors[ImGuiCol_ButtonHovered] = ImVec4(0.26f, 0.59f, 0.98f, 1.00f);
    colors[ImGuiCol_ButtonActive] = ImVec4(0.06f, 0.53f, 0.98f, 1.00f);
}

const std::vector<std::string>& fontCandidates() {
    static const std::vector<std::string> candidates = {
        "c:\\Windows\\Fonts\\msyh.ttc",
        "c:\\Windows\\Fonts\\simhei.ttf",
        "c:\\Windows\\Fonts\\simsun.ttc",
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    };
    return candidates;
}

std::string chooseFontFile(const std::vector<std::string>& candidates,
                           const std::function<bool(const std::string&)>& exists) {
    for (const std::string& file : candidates) {
        if (exists(file))
            return file;
    }
    return {};
}

std::string loadKorvelFont() {
    // The GUI library asserts on a missing font file, so check first.
    const std::string file = chooseFontFile(fontCandidates(), [](const std::string& path) {
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
    });
    ImGuiIO& io = ImGui::GetIO();
    if (file.empty() || io.Fonts->AddFontFromFileTTF(file.c_str(), 18.0f, nullptr,
                                                     io.Fonts->GetGlyphRangesChineseFull()) == nullptr) {
        io.Fonts->AddFontDefault();
        setStatus("未找到中文字体，界面文字可能无法显示 (Chinese font not found)");
        return {};
    }
    return file;
}
