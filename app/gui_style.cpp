// Style, colours and font of the window, and their scaling.
#include "app/gui_style.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "state/app_state.hpp"

namespace {

constexpr float kMinScale = 0.5f;
constexpr float kMaxScale = 4.0f;

// Read through scaled() by the drawing code; it has no synchronisation, so it is set and read on
// the main thread only.
float currentScale = 1.0f;  // main thread

}  // namespace

// A non-finite axis becomes 0 so the other axis decides: (1.5, NaN) gives 1.5, (0, 0) gives 1, (6,
// 1) is clamped to 4.
float guiScaleFor(float contentScaleX, float contentScaleY) {
    const float x = std::isfinite(contentScaleX) ? contentScaleX : 0.0f;
    const float y = std::isfinite(contentScaleY) ? contentScaleY : 0.0f;
    const float scale = std::max(x, y);
    if (scale <= 0.0f)
        return 1.0f;
    return std::clamp(scale, kMinScale, kMaxScale);
}

float scaledPixels(float sizeAt100, float scale) {
    // std::round takes halves away from zero: 18 at scale 1.25 is 22.5, which becomes 23.
    return std::round(sizeAt100 * scale);
}

// At scale 1.5 this gives 1350 x 975.
WindowSize windowSizeFor(float scale) {
    return {static_cast<int>(scaledPixels(static_cast<float>(kBaseWindowWidth), scale)),
            static_cast<int>(scaledPixels(static_cast<float>(kBaseWindowHeight), scale))};
}

// A 1000 x 700 window moved from scale 1 to 2 becomes 2000 x 1400; a non-positive scale leaves the
// size as it is instead of dividing by zero or going negative.
WindowSize rescaledWindowSize(WindowSize current, float oldScale, float newScale) {
    if (oldScale <= 0.0f || newScale <= 0.0f)
        return current;
    const float factor = newScale / oldScale;
    return {static_cast<int>(std::lround(static_cast<float>(current.width) * factor)),
            static_cast<int>(std::lround(static_cast<float>(current.height) * factor))};
}

void setGuiScale(float scale) {
    currentScale = scale;
}

float guiScale() {
    return currentScale;
}

float scaled(float sizeAt100) {
    return scaledPixels(sizeAt100, currentScale);
}

void applyKorvelStyle(float scale) {
    ImGuiStyle& style = ImGui::GetStyle();
    // Resetting to the defaults first is what keeps a second call from multiplying in the previous
    // scale.
    style = ImGuiStyle();
    ImGui::StyleColorsDark();
    style.WindowRounding = 8.0f;
    style.FrameRounding = 4.0f;
    style.PopupRounding = 4.0f;
    style.ScrollbarRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.TabRounding = 4.0f;
    style.FramePadding = ImVec2(8.0f, 6.0f);
    style.ItemSpacing = ImVec2(8.0f, 6.0f);
    // The roundings and paddings above are set before this call, so they are scaled with the other
    // sizes.
    if (scale != 1.0f)
        style.ScaleAllSizes(scale);

    // Set after StyleColorsDark so these entries replace its values; scaling leaves colours alone.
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
    // Function-local static: built once, on the first call, with thread-safe initialisation.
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
    // The list's order decides the font; the first match wins even if a later file also exists.
    for (const std::string& file : candidates) {
        if (exists(file))
            return file;
    }
    return {};
}

std::string loadKorvelFont(float scale) {
    return loadKorvelFont(*ImGui::GetIO().Fonts, scale);
}

std::string loadKorvelFont(ImFontAtlas& atlas, float scale) {
    // The GUI library asserts on a missing font file, so check first.
    const std::string file = chooseFontFile(fontCandidates(), [](const std::string& path) {
        // The error_code overload makes a path that can't be inspected count as absent instead of
        // throwing.
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
    });
    // Tens of thousands of glyphs: an atlas height rounded up to a power of two would waste up
    // to half of it.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    ImFontConfig config;
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    // 18 px at scale 1.5 gives 27 px.
    const float size = scaledPixels(kBaseFontSize, scale);
    // The built-in font is also used when the file exists but the library fails to load it and
    // returns nullptr.
    if (file.empty() || atlas.AddFontFromFileTTF(file.c_str(), size, &config,
                                                 atlas.GetGlyphRangesChineseFull()) == nullptr) {
        ImFontConfig fallback;
        // At scale 2 this gives 26 px.
        fallback.SizePixels = scaledPixels(13.0f, scale);  // the built-in font's own size
        atlas.AddFontDefault(&fallback);
        setStatus("未找到中文字体，界面文字可能无法显示 (Chinese font not found)");
        // The empty result tells the caller the built-in font is in use.
        return {};
    }
    return file;
}

void releaseFontAtlasMemory(ImFontAtlas& atlas) {
    atlas.ClearTexData();
    atlas.ClearInputData();
}
