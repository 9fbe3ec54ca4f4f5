// Where the window's named widgets were drawn in the last frame, and texts worth checking.
// Off unless switched on: the end-to-end entry point writes it to a file that the test driver
// reads to find what to click; headless frame tests read it in memory. Main thread only.
#pragma once

#include <optional>
#include <string>

// Starts recording. With a path, every frame whose record differs from the last one written
// replaces that file (written beside it, then renamed, so a reader never sees half a frame).
void enableWidgetProbe(const std::string& outputPath = {});
void disableWidgetProbe();

// Frame brackets, called by the main window around its drawing.
void probeBeginFrame();
void probeEndFrame();

// The last drawn item's rectangle under `name` (screen units, window client coordinates), when
// the item is visible. No effect while the probe is off.
void probeItem(const std::string& name);
void probeText(const std::string& name, const std::string& text);

struct ProbeRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// From the last completed frame.
std::optional<ProbeRect> probedRect(const std::string& name);
std::optional<std::string> probedText(const std::string& name);
