// Closing a popup that its owner stopped drawing.
#pragma once

// Closes the popup `name` (an id in the current window, as given to OpenPopup) and any popup
// opened over it. A modal that is simply no longer drawn stays on the GUI's popup stack and
// keeps blocking the mouse everywhere else, so every modal that stops being drawn is closed
// this way. No effect when it isn't open. Main thread, inside the window that opened it.
void closePopupIfOpen(const char* name);
