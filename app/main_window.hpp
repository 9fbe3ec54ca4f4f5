// The main window: everything the operator sees besides the update prompt and the progress view.
#pragma once

// Draws the main window for this frame from the shared state. Main thread, between the GUI's
// new frame and its render; never waits for work.
void drawMainWindow();

// Status line at the bottom of the window (text copied under statusMutex, shown for 5 s).
void drawStatusLine();
