// Look of the window: style sizes, colours and the font with its fallbacks.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Dark preset with Korvel's sizes and colours. Needs a current GUI context.
void applyKorvelStyle();

// Font files tried in order: the Windows font first, then other Chinese fonts.
const std::vector<std::string>& fontCandidates();

// First candidate for which `exists` is true; empty when none is.
std::string chooseFontFile(const std::vector<std::string>& candidates,
                           const std::function<bool(const std::string&)>& exists);

// Adds the first font file that exists at 18 px with the full Chinese glyph ranges as the
// default font. Without any, keeps the built-in font and says so on the status line.
// Returns the file used (empty for the built-in font). Needs a current GUI context.
std::string loadKorvelFont();
