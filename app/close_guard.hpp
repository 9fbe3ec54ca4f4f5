// Closing the window while a flash job runs: a write is never cut. The window stays drawn and
// answering, says it closes when the job ends, and then closes by itself. Main thread only.
#pragma once

inline constexpr const char kClosingNotice[] = "正在烧录，烧录结束后程序将自动关闭";

struct CloseStep {
    bool closing = false;    // a close was asked: no new job may start (AppState::closing)
    bool leaveLoop = false;  // end the frame loop now and shut down
};

// What the frame loop does this frame. `closeAsked`: the window's close flag is set now;
// `closing`: a close was asked in an earlier frame; `burning`: a job runs. Pure.
CloseStep nextCloseStep(bool closeAsked, bool closing, bool burning);

// Draws kClosingNotice above everything else in the window, modal popups included, and
// records it for the widget probe under "closing". Between the GUI's new frame and its render.
void drawClosingNotice();
