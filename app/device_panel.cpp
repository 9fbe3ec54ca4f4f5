// Device table, manual flashing dialog and the progress view's place in the window.
#include "app/device_panel.hpp"

#include <imgui.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "state/app_state.hpp"
#include "app/gui_style.hpp"
#include "app/manual_flash.hpp"
#include "app/popup_close.hpp"
#include "app/progress_view.hpp"
#include "app/ui_logic.hpp"
#include "app/widget_probe.hpp"
#include "flash/auto_flash.hpp"
#include "flash/esp_flasher.hpp"
#include "net/version_check.hpp"
#include "platform/text_encoding.hpp"

namespace {

constexpr const char kDialogId[] = "烧录";
const ImVec4 kWarningColor(1.0f, 0.5f, 0.5f, 1.0f);
const ImVec4 kBusyColor(1.0f, 1.0f, 0.0f, 1.0f);
const ImVec4 kSuccessColor(0.0f, 1.0f, 0.0f, 1.0f);
const ImVec4 kFailureColor(1.0f, 0.0f, 0.0f, 1.0f);
constexpr const char kCollectingText[] = "正在获取...";

// The error_code overload makes a path that cannot be checked count as missing instead of
// throwing.
bool fileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Each press starts a detached thread that nothing waits for. A failure inside the download, or in
// creating the thread itself, ends as a status text prefixed with kDownloadFailedText.
void startFirmwareDownload(const std::string& path) {
    try {
        std::thread([path] {
            try {
                downloadFirmware(path);
            } catch (const std::exception& e) {
                setStatus(std::string(kDownloadFailedText) + e.what());
            }
        }).detach();
    } catch (const std::exception& e) {
        setStatus(std::string(kDownloadFailedText) + e.what());
    }
}

void copyMac(const std::string& mac) {
    ImGui::SetClipboardText(mac.c_str());
    setStatus("已复制MAC地址: " + mac);
}

// Both steps are needed. While the flag stays set, drawFlashDialog opens the popup again on the
// next frame. Once it is cleared, drawDeviceSection closes the popup through closePopupIfOpen.
void closeDialog(DevicePanelState& state) {
    state.flashDialogOpen = false;
    ImGui::CloseCurrentPopup();
}

void drawFlashDialog(DevicePanelState& state, const DeviceSnapshot& devices) {
    // The popup is opened on every frame while the flag is set. BeginPopupModal clears
    // state.flashDialogOpen through its pointer when the title bar's close button is pressed.
    ImGui::OpenPopup(kDialogId);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 center(viewport->Pos.x + viewport->Size.x * 0.5f,
                        viewport->Pos.y + viewport->Size.y * 0.5f);
    // ImGuiCond_Appearing centres the dialog only when it appears, so the operator can move it
    // afterwards.
    ImGui::SetNextWindowPos(center, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(kDialogId, &state.flashDialogOpen,
                                ImGuiWindowFlags_AlwaysAutoResize))
        return;
    probeText("dialog:port", state.selectedPort);

    // The selected port is kept even when its board has gone. The dialog then shows only the
    // notice and a close button until the operator closes it.
    const auto found = devices.find(state.selectedPort);
    if (found == devices.end()) {
        ImGui::TextUnformatted("设备不存在或已断开连接");
        probeText("dialog:gone", "设备不存在或已断开连接");
        if (ImGui::Button("关闭", ImVec2(120.0f, 30.0f)))
            closeDialog(state);
        probeItem("dialog:close");
        ImGui::EndPopup();
        return;
    }
    const EspDeviceInfo& device = found->second;
    ImGui::Text("设备: %s", state.selectedPort.c_str());
    ImGui::Text("芯片类型: %s", device.chipType.c_str());
    ImGui::Text("MAC地址: %s", device.mac.c_str());
    const DialogChip chip = chooseDialogChip(device.chipType);

    if (chip.isC3) {
        ImGui::Separator();
        ImGui::TextColored(kBusyColor, "检测到ESP32-C3芯片");
        // The check runs on every frame, so the warning and the download button disappear once the
        // file exists.
        if (!fileExists(state.firmwarePath)) {
            ImGui::TextColored(kWarningColor, "警告: C3.bin文件不存在!");
            probeText("dialog:firmware_missing", "警告: C3.bin文件不存在!");
            if (ImGui::Button("下载C3.bin", ImVec2(150.0f, 30.0f)))
                startFirmwareDownload(state.firmwarePath);
            probeItem("dialog:download");
        }
        ImGui::Separator();
    }
    ImGui::Separator();

    EspFlasher* flasher = AppState::flasher.load();
    // The button is disabled when there is no flasher, when a close was asked, when every slot is
    // taken, or when this port already has a job.
    const bool busy = flasher == nullptr || AppState::closing.load() || !flasher->hasFreeSlot() ||
                      flasher->isPortBusy(state.selectedPort);
    ImGui::BeginDisabled(busy);
    if (ImGui::Button("烧录", ImVec2(150.0f, 30.0f)) && flasher != nullptr) {
        const int parallel = flasher->parallelLimit();
        // With a parallel limit above 1, each port gets its own config image from
        // configImagePathFor. With a limit of 1, the shared NVS image path fixed on the first
        // frame is used.
        const ManualFlashRequest request{
            state.selectedPort, device.mac, device.chipType,
            parallel > 1 ? configImagePathFor(state.selectedPort, parallel) : state.nvsImagePath,
            state.firmwarePath};
        // The dialog closes only when the job was accepted. A refused start leaves it open.
        if (startManualFlash(*flasher, request))
            closeDialog(state);
    }
    probeItem("dialog:flash");
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("取消", ImVec2(120.0f, 30.0f)))
        closeDialog(state);
    probeItem("dialog:cancel");
    ImGui::EndPopup();
}

// The board's job in its row while several jobs may run at once.
void drawJobCell(const std::string& port, const FlashJobView* job) {
    // With no job, jobCell is asked with every flag false and zero progress.
    const JobCell cell = job == nullptr
                             ? jobCell(false, false, false, 0, 0, std::string())
                             : jobCell(true, job->running, job->success, job->progress.stage,
                                       job->progress.percent, job->progress.resultMessage);
    switch (cell.kind) {
    case JobCellKind::None:
        return;
    case JobCellKind::Running: {
        // One line, so a table of running boards keeps the rows of an idle one.
        const std::string overlay = cell.text + " " + percentOverlay(cell.percent) + "%";
        ImGui::ProgressBar(percentFraction(cell.percent), ImVec2(scaled(260.0f), 0.0f), overlay.c_str());
        break;
    }
    case JobCellKind::Succeeded:
        ImGui::TextColored(kSuccessColor, "%s", cell.text.c_str());
        break;
    case JobCellKind::Failed:
        ImGui::TextColored(kFailureColor, "%s", cell.text.c_str());
        // The failure's tooltip appears only on hover, and only when there is a message to show.
        if (ImGui::IsItemHovered() && !cell.tooltip.empty())
            ImGui::SetTooltip("%s", cell.tooltip.c_str());
        break;
    }
    probeText("device:" + port + ":job", cell.text);
    // A non-running cell keeps the line so the flash button follows it. A running cell gets no
    // button, as drawDeviceRow skips it.
    if (cell.kind != JobCellKind::Running)
        ImGui::SameLine();
}

void drawDeviceRow(DevicePanelState& state, const std::string& port, const EspDeviceInfo& device,
                   const FlashJobView* job) {
    const DeviceRowView view = deviceRowView(device.isCollecting, device.mac);
    ImGui::TableNextRow();

    ImGui::TableNextColumn();
    ImGui::Text("%s", port.c_str());
    probeText("device:" + port + ":port", port);

    // While facts are being collected, the placeholder is both drawn and probed, so the test
    // driver reads what the operator sees.
    const auto factCell = [&](const std::string& text, const char* name) {
        if (view.collecting)
            ImGui::TextColored(kBusyColor, "%s", kCollectingText);
        else
            ImGui::Text("%s", text.c_str());
        probeText("device:" + port + ":" + name, view.collecting ? kCollectingText : text);
    };

    ImGui::TableNextColumn();
    factCell(device.chipType, "chip");
    ImGui::TableNextColumn();
    factCell(device.mac, "mac");
    if (view.copyButton) {
        ImGui::SameLine();
        // Every row has buttons with the same label. Pushing the port into the ID stack keeps
        // their IDs apart.
        ImGui::PushID(("copy_mac_" + port).c_str());
        if (ImGui::SmallButton("复制"))
            copyMac(device.mac);
        probeItem("device:" + port + ":copy");
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("复制MAC地址到剪贴板");
        ImGui::PopID();
    }
    ImGui::TableNextColumn();
    factCell(device.flashSize, "flash_size");

    ImGui::TableNextColumn();
    drawJobCell(port, job);
    // The flash button is hidden while this board's own job runs, even if deviceRowView allows it.
    if (view.flashButton && !(job != nullptr && job->running)) {
        ImGui::PushID(("flash_" + port).c_str());
        if (ImGui::SmallButton("烧录")) {
            state.selectedPort = port;
            state.flashDialogOpen = true;
        }
        probeItem("device:" + port + ":flash");
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("烧录到设备");
        ImGui::PopID();
    }
}

// The jobs to show in the rows: only while several jobs may run at once (one job at a time
// keeps its popup). Results of boards that were unplugged are dropped here.
std::vector<FlashJobView> rowJobs(const DeviceSnapshot& devices) {
    EspFlasher* flasher = AppState::flasher.load();
    // With sequential flashing, no row shows a job, so every cell comes out as JobCellKind::None.
    if (flasher == nullptr || flasher->parallelLimit() <= 1)
        return {};
    std::vector<std::string> present;
    for (const auto& entry : devices)
        present.push_back(entry.first);
    // Only ports in the current snapshot are passed, so ended jobs of unplugged boards are
    // forgotten before the views are read.
    flasher->forgetEndedJobs(present);
    return flasher->jobViews();
}

}  // namespace

void drawDeviceSection(DevicePanelState& state, const DeviceSnapshot& devices) {
    // The temp folder is read once, on the first frame. A later change to AppState::tempDir does
    // not reach these paths.
    if (!state.pathsSet) {
        const std::filesystem::path dir(AppState::tempDir);
        state.nvsImagePath = pathToUtf8(dir / AppState::nvsImageFileName);
        state.firmwarePath = pathToUtf8(dir / kFirmwareFileName);
        state.pathsSet = true;
    }

    // A job started elsewhere (the automatic workflow) takes over from an open dialog: two
    // modals opened from one window every frame would keep closing each other.
    if (drawProgressView() && state.flashDialogOpen) {
        state.flashDialogOpen = false;
    }

    // With no devices, the dialog's popup is closed and nothing more is drawn.
    // state.flashDialogOpen keeps its value.
    if (devices.empty()) {
        ImGui::TextColored(kWarningColor, "未检测到ESP设备信息");
        probeText("devices:none", "未检测到ESP设备信息");
        closePopupIfOpen(kDialogId);
        return;
    }

    // The dialog needs both the flag and a selected port. Otherwise any leftover popup of that ID
    // is closed.
    if (state.flashDialogOpen && !state.selectedPort.empty())
        drawFlashDialog(state, devices);
    else
        closePopupIfOpen(kDialogId);

    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH |
                                  ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersInnerV |
                                  ImGuiTableFlags_BordersOuterV;
    // The column count of 5 must match the five TableSetupColumn calls and the five
    // TableNextColumn steps in drawDeviceRow.
    if (ImGui::BeginTable("ESP设备信息", 5, flags, ImVec2(0.0f, 0.0f), 0.0f)) {
        ImGui::TableSetupColumn("串口");
        ImGui::TableSetupColumn("芯片型号");
        ImGui::TableSetupColumn("MAC地址");
        ImGui::TableSetupColumn("Flash大小");
        ImGui::TableSetupColumn("操作");
        ImGui::TableHeadersRow();
        const std::vector<FlashJobView> jobs = rowJobs(devices);
        // DeviceSnapshot is a std::map, so rows appear sorted by port name. Each row looks up its
        // own job by port in the job list.
        for (const auto& [port, device] : devices) {
            const auto job = std::find_if(jobs.begin(), jobs.end(),
                                          [&](const FlashJobView& j) { return j.port == port; });
            drawDeviceRow(state, port, device, job == jobs.end() ? nullptr : &*job);
        }
        ImGui::EndTable();
    }
}

void drawDeviceSection(const DeviceSnapshot& devices) {
    // One function-local static state serves every call of this form for the life of the process.
    static DevicePanelState state;
    drawDeviceSection(state, devices);
}
