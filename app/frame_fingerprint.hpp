// A fingerprint of what a frame draws, so the frame loop can leave an unchanged picture on the
// screen instead of rendering it again: software OpenGL (Xvfb, VMs, remote desktops) spends far
// more on drawing the same frame 30 times a second than the GUI spends on building it.
#pragma once

#include <cstdint>

struct ImDrawData;

// 64-bit hash of the draw lists: vertices, indices, commands (clip rectangles, textures, counts),
// display position and size. Equal pictures give equal fingerprints; a different picture gives a
// different one except by hash collision. Main thread, after ImGui::Render().
std::uint64_t drawDataFingerprint(const ImDrawData& data);

// Whether a changed picture is rendered now. While the operator acts (mouse, keys, a widget in
// use) every change is shown at once; changes that come only from work (progress bars, texts of
// running jobs) are shown at most every `minIntervalMs`: five pictures a second follow a bar
// well, and software OpenGL spends about 5 ms of a core on each.
inline constexpr double kWorkRedrawIntervalMs = 200.0;
bool shouldRenderChange(bool operatorActive, double sinceLastRenderMs,
                        double minIntervalMs = kWorkRedrawIntervalMs);
