// Look of the window: style sizes, colours and the font with its fallbacks, and how they follow
// the monitor's content scale (high-DPI screens).
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ImFontAtlas;

inline constexpr float kBaseFontSize = 18.0f;   // px at a content scale of 1 (100 %)
inline constexpr int kBaseWindowWidth = 900;    // px at 100 %
inline constexpr int kBaseWindowHeight = 650;   // px at 100 %

// The GUI scale for a monitor content scale (x, y): the larger of the two, limited to 0.5..4;
// 1 when the system reports nothing usable (zero, negative, not a number). Pure.
float guiScaleFor(float contentScaleX, float contentScaleY);

// `sizeAt100` scaled and rounded to whole pixels (halves away from zero), so text and frames
// sit on the pixel grid. At scale 1 a whole size comes back unchanged. Pure.
float scaledPixels(float sizeAt100, float scale);

struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};
// Size of a new window at `scale` (900 x 650 at 1). Pure.
WindowSize windowSizeFor(float scale);
// A window moved to a monitor with another scale keeps its size in 100 % terms (an operator's
// own resize included). Pure.
WindowSize rescaledWindowSize(WindowSize current, float oldScale, float newScale);

// The scale the drawing code uses for its fixed sizes; 1 until setGuiScale. Main thread.
void setGuiScale(float scale);
float guiScale();
// A fixed size of the 100 % layout at the current scale: scaledPixels(sizeAt100, guiScale()).
float scaled(float sizeAt100);

// Default style with Korvel's sizes and colours, sizes multiplied by `scale`. Replaces the whole
// style, so applying it again at another scale does not compound. Needs a current GUI context.
void applyKorvelStyle(float scale = 1.0f);

// Font files tried in order: the Windows font first, then other Chinese fonts.
const std::vector<std::string>& fontCandidates();

// First candidate for which `exists` is true; empty when none is.
std::string chooseFontFile(const std::vector<std::string>& candidates,
                           const std::function<bool(const std::string&)>& exists);

// Adds the first font file that exists at scaledPixels(18, scale) with the full Chinese glyph
// ranges as the default font, without oversampling (CJK glyphs at this size gain nothing from it
// and it would triple the atlas). Without any file, keeps the built-in font and says so on the
// status line. Returns the file used (empty for the built-in font). The atlas is built later, by
// whoever asks for its pixels. The first form adds to the current GUI context's atlas (outside a
// frame); the second to `atlas` and needs no context, so it can run on another thread while no
// GUI context exists (the GUI library counts allocations in the current context).
std::string loadKorvelFont(float scale = 1.0f);
std::string loadKorvelFont(ImFontAtlas& atlas, float scale);

// Frees the atlas's copies in main memory (pixels, font file data) once its texture is on the
// GPU; the glyphs stay, so text still lays out and draws. Rebuilding afterwards means
// atlas.Clear() and loadKorvelFont again. Outside a frame.
void releaseFontAtlasMemory(ImFontAtlas& atlas);
