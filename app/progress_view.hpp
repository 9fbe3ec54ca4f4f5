// The "烧录进度" popup: stage sentence, bar, last output line and, after the job, its result.
#pragma once

#include "app/ui_logic.hpp"
#include "flash/esp_flasher.hpp"

inline constexpr const char kProgressPopupId[] = "烧录进度";

// One frame of the view, drawn from the given flasher state; `state` carries what the view
// remembers between frames. Returns whether the popup is shown. Main thread, inside the main
// window.
bool drawProgressView(ProgressViewState& state, bool burning, const BurnProgress& progress,
                      unsigned jobNumber = 0);

// The device section's form: reads AppState::flasher (nothing when it is unset) and keeps the
// view's state itself.
bool drawProgressView();
