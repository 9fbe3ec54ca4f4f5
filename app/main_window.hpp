// The main window: everything the operator sees besides the update prompt and the progress view.
#pragma once

#include <imgui.h>

#include "app/device_panel.hpp"
#include "app/ui_logic.hpp"

// What the window keeps between frames.
struct MainWindowState {
    char prefixBuffer[kPrefixBufferSize] = {};  // the prefix field's edit buffer
    bool prefixBufferInitialised = false;       // filled from the configured prefix once
    NoticeTimer notice;                         // the "设备列表已更新!" notice
    DevicePanelState devicePanel;
    int parallelJobs = 0;                       // "同时烧录数" as edited; 0 until read from the settings
};

// Draws the main window for this frame from the shared state, with the collector's devices
// taken once per frame. Main thread, between the GUI's new frame and its render; never waits
// for work.
void drawMainWindow();

// The same with explicit state and device snapshot (tests).
void drawMainWindow(MainWindowState& state, const DeviceSnapshot& devices);

// Status line at the bottom of the window (text copied under statusMutex, shown for 5 s).
void drawStatusLine();

// Width of the history's MAC column: the address and its "复制" button, in the current font and
// style. Inside a frame.
float historyMacColumnWidth();

// The prefix field's character filter; the field's user data is its buffer (NUL-terminated).
int prefixCharacterFilter(ImGuiInputTextCallbackData* data);
