// Headless GUI frames for drawing tests: a GUI context without a window (no renderer), an
// in-memory clipboard, and clicks on widgets found through the widget probe.
#pragma once

#include <functional>
#include <string>

#include <imgui.h>

#include "app/widget_probe.hpp"

class HeadlessGui {
public:
    HeadlessGui();  // 900 x 650, Korvel's style, default font, probe on (in memory)
    ~HeadlessGui();
    HeadlessGui(const HeadlessGui&) = delete;
    HeadlessGui& operator=(const HeadlessGui&) = delete;

    // One frame: new frame, probe brackets, `draw`, render.
    void frame(const std::function<void()>& draw);
    // Presses and releases a mouse button over the probed widget `name` (two frames, plus one
    // to settle). False when the widget was not drawn in the last frame.
    bool click(const std::string& name, const std::function<void()>& draw, int button = 0);
    // Rebuilds style, font and display size as the window does at a content scale: Korvel's style at `scale`,
    // the GUI scale for fixed sizes, and the built-in font at 13 px * scale, or `fontFile` at
    // 18 px * scale with only the glyphs of `glyphText` (keeps the atlas small). Outside a frame.
    void setScale(float scale, const std::string& fontFile = {}, const std::string& glyphText = {});
    // Types characters into the active widget (one frame).
    void type(const std::string& ascii, const std::function<void()>& draw);

    std::string clipboard;
    ImVector<ImWchar> glyphRanges;  // the ranges the atlas points to (setScale)
    float deltaTime = 1.0f / 60.0f;  // GUI time each frame adds
};
