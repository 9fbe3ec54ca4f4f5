// Recording of widget rectangles and texts for tests.
#include "app/widget_probe.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace {

// rects and texts fill during the frame being drawn; the last copies hold the last completed frame
// for readers, and lastWritten holds the file content last written.
struct Probe {
    bool enabled = false;
    std::string outputPath;
    std::map<std::string, ProbeRect> rects;
    std::map<std::string, std::string> texts;
    std::map<std::string, ProbeRect> lastRects;
    std::map<std::string, std::string> lastTexts;
    std::string lastWritten;
};

Probe& probe() {
    static Probe instance;
    return instance;
}

// One line per entry: "rect <name> x0 y0 x1 y1" or "text <name> <text>"; names have no blanks.
std::string render(const Probe& p) {
    std::string out;
    char line[512];
    // std::map iterates by name, so equal records render to equal text and the change check in
    // probeEndFrame works.
    for (const auto& [name, r] : p.lastRects) {
        std::snprintf(line, sizeof line, "rect %s %.0f %.0f %.0f %.0f\n", name.c_str(), r.x0, r.y0,
                      r.x1, r.y1);
        out += line;
    }
    for (const auto& [name, text] : p.lastTexts)
        out += "text " + name + " " + text + "\n";
    return out;
}

void writeFileReplacing(const std::string& path, const std::string& content) {
    // The temporary file sits beside the target, so the rename stays within one directory.
    const std::string temporary = path + ".tmp";
    {
        // The inner scope closes the stream before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out)
            return;  // a test aid: a failed write just leaves the previous frame's file
    }
    std::error_code error;
    // The error_code overload reports failure without throwing, and a failed rename is not
    // reported further.
    std::filesystem::rename(temporary, path, error);
}

}  // namespace

void enableWidgetProbe(const std::string& outputPath) {
    Probe& p = probe();
    // Resetting drops every record of an earlier run.
    p = Probe{};
    p.enabled = true;
    p.outputPath = outputPath;
}

void disableWidgetProbe() {
    probe() = Probe{};
}

void probeBeginFrame() {
    Probe& p = probe();
    p.rects.clear();
    p.texts.clear();
}

void probeEndFrame() {
    Probe& p = probe();
    if (!p.enabled)
        return;
    // Copied only at the frame's end, so probedRect and probedText see a whole frame.
    p.lastRects = p.rects;
    p.lastTexts = p.texts;
    if (p.outputPath.empty())
        return;
    std::string content = render(p);
    // Unchanged frames cause no write.
    if (content != p.lastWritten) {
        writeFileReplacing(p.outputPath, content);
        p.lastWritten = std::move(content);
    }
}

void probeItem(const std::string& name) {
    Probe& p = probe();
    // A popup's first frame only measures it, hidden and not yet in its place.
    if (!p.enabled || !ImGui::IsItemVisible() || ImGui::GetCurrentWindowRead()->Hidden)
        return;
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // A name probed twice in a frame keeps the later rectangle.
    p.rects[name] = ProbeRect{min.x, min.y, max.x, max.y};
}

void probeText(const std::string& name, const std::string& text) {
    Probe& p = probe();
    if (!p.enabled)
        return;
    std::string oneLine = text;
    // Line breaks become spaces so each text stays on one line of the file.
    for (char& c : oneLine) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    p.texts[name] = std::move(oneLine);
}

std::optional<ProbeRect> probedRect(const std::string& name) {
    const Probe& p = probe();
    // Looks in the last completed frame, not in the one being drawn.
    const auto it = p.lastRects.find(name);
    if (it == p.lastRects.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> probedText(const std::string& name) {
    const Probe& p = probe();
    const auto it = p.lastTexts.find(name);
    if (it == p.lastTexts.end())
        return std::nullopt;
    return it->second;
}
