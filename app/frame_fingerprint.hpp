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
