// The device section: one row per port with its facts and buttons, the manual flashing dialog
// "烧录", and the progress view.
#pragma once

#include <map>
#include <string>

#include "devices/esp_info_collector.hpp"

using DeviceSnapshot = std::map<std::string, EspDeviceInfo>;

struct DevicePanelState {
    std::string selectedPort;     // port whose "烧录" was pressed last
    bool flashDialogOpen = false;
    bool pathsSet = false;        // the two paths below are fixed on the first frame
    std::string nvsImagePath;     // "tmpdata" + separator + "tmpdata.bin"
    std::string firmwarePath;     // "tmpdata" + separator + "C3.bin"
};

// One frame of the section from a snapshot of the collector's table. Main thread, inside the
// main window; never waits for work.
void drawDeviceSection(DevicePanelState& state, const DeviceSnapshot& devices);

// The frame loop's form, with the panel's own state.
void drawDeviceSection(const DeviceSnapshot& devices);
