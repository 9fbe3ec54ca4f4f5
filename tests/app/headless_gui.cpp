// Headless GUI frames for drawing tests.
#include "tests/app/headless_gui.hpp"

#include <imgui.h>

#include "app/gui_style.hpp"

namespace {

// ImGui passes back ClipboardUserData, which the constructor sets to this HeadlessGui, so copying
// in the GUI reads the test's own string. The pointer returned stays valid only until `clipboard`
// is assigned again.
const char* getClipboard(void* user) {
    return static_cast<HeadlessGui*>(user)->clipboard.c_str();
}

// Copy actions in the GUI land in `clipboard`, where tests read them; tests can also set it before
// a paste.
void setClipboard(void* user, const char* text) {
    static_cast<HeadlessGui*>(user)->clipboard = text;
}

}  // namespace

HeadlessGui::HeadlessGui() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // With no ini file, no window layout is loaded from or saved to disk, so each run starts from
    // the same layout.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(900.0f, 650.0f);
    io.DeltaTime = 1.0f / 60.0f;
    // The callbacks receive `this` through ClipboardUserData, which is one reason copying the
    // object is deleted in the header.
    io.ClipboardUserData = this;
    io.GetClipboardTextFn = getClipboard;
    io.SetClipboardTextFn = setClipboard;
    // The legacy key map, as the GLFW backend would fill it.
    io.KeyMap[ImGuiKey_Tab] = 258;
    // Tests press Enter through io.KeysDown[io.KeyMap[ImGuiKey_Enter]], so the index set here is
    // the one those tests write.
    io.KeyMap[ImGuiKey_Backspace] = 259;
    io.KeyMap[ImGuiKey_Enter] = 257;
    io.KeyMap[ImGuiKey_Escape] = 256;
    applyKorvelStyle();
    // The atlas must be built before NewFrame, and with no renderer there is nothing to upload, so
    // the pixel data is fetched and dropped.
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // With the probe on, each frame records widget rects and texts, and probedRect and probedText
    // can read them.
    enableWidgetProbe();
}

HeadlessGui::~HeadlessGui() {
    // Puts the GUI scale back to 1 so a scale set by setScale does not carry into the next test.
    // The probe is turned off before the context goes away.
    setGuiScale(1.0f);
    disableWidgetProbe();
    ImGui::DestroyContext();
}

void HeadlessGui::frame(const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    // DeltaTime is read on every frame, so a test can change `deltaTime` between frames to move
    // GUI time faster.
    io.DeltaTime = deltaTime;
    ImGui::NewFrame();
    probeBeginFrame();
    draw();
    probeEndFrame();
    ImGui::Render();
}

bool HeadlessGui::click(const std::string& name, const std::function<void()>& draw, int button) {
    // The rect comes from the last frame drawn, so a click needs at least one frame first. When
    // the widget is missing, no frame runs and the result is false.
    const auto rect = probedRect(name);
    if (!rect)
        return false;
    ImGuiIO& io = ImGui::GetIO();
    // Aims at the rect's centre: x0 100 and x1 160 give x 130.
    io.MousePos = ImVec2((rect->x0 + rect->x1) * 0.5f, (rect->y0 + rect->y1) * 0.5f);
    frame(draw);  // hover first, as a real pointer would
    // ImGui buttons fire on release while hovered, so the press and the release each need their
    // own frame.
    io.MouseDown[button] = true;
    frame(draw);
    io.MouseDown[button] = false;
    frame(draw);
    return true;
}

void HeadlessGui::setScale(float scale, const std::string& fontFile, const std::string& glyphText) {
    ImGuiIO& io = ImGui::GetIO();
    setGuiScale(scale);
    applyKorvelStyle(scale);
    const WindowSize window = windowSizeFor(scale);
    io.DisplaySize = ImVec2(static_cast<float>(window.width), static_cast<float>(window.height));
    // Drops every font; the atlas is then rebuilt below with the one font chosen here.
    io.Fonts->Clear();
    if (fontFile.empty()) {
        ImFontConfig config;
        config.SizePixels = scaledPixels(13.0f, scale);
        io.Fonts->AddFontDefault(&config);
    } else {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(io.Fonts->GetGlyphRangesDefault());
        builder.AddText(glyphText.c_str());
        // The ranges are built into the `glyphRanges` member because the atlas keeps a pointer to
        // them. A local vector would be gone before the atlas reads it.
        builder.BuildRanges(&glyphRanges);
        io.Fonts->AddFontFromFileTTF(fontFile.c_str(), scaledPixels(kBaseFontSize, scale), nullptr,
                                     glyphRanges.Data);
    }
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

void HeadlessGui::type(const std::string& ascii, const std::function<void()>& draw) {
    for (const char c : ascii)
        ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
    frame(draw);
}
