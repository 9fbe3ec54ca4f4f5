// Main window drawing.
#include "app/main_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/app_state.hpp"
#include "app/close_guard.hpp"
#include "app/gui_style.hpp"
#include "app/text_field.hpp"
#include "app/widget_probe.hpp"
#include "config/app_config.hpp"
#include "config/burn_log.hpp"
#include "devices/device_manager.hpp"
#include "devices/esp_info_collector.hpp"
#include "flash/esp_flasher.hpp"
#include "flash/flash_completion.hpp"

namespace {

// Shared text colours; kFailureColor also marks status lines flagged as alerts.
const ImVec4 kHeadingColor(0.3f, 0.7f, 1.0f, 1.0f);
const ImVec4 kHintColor(0.7f, 0.7f, 0.7f, 1.0f);
const ImVec4 kSuccessColor(0.0f, 1.0f, 0.0f, 1.0f);
const ImVec4 kFailureColor(1.0f, 0.0f, 0.0f, 1.0f);
const ImVec4 kStatusColor(1.0f, 0.8f, 0.0f, 1.0f);

// Cuts the text to leave room for the terminator, so the buffer is a valid C string whatever the
// text's length.
void setBuffer(char (&buffer)[kPrefixBufferSize], const std::string& text) {
    const std::size_t length = text.size() < kPrefixBufferSize - 1 ? text.size() : kPrefixBufferSize - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// Stores, saves, then reports; reached both on Enter and when overlong text is cut back to the
// limit.
void applyPrefix(const std::string& prefix) {
    AppConfig::setBluetoothPrefix(prefix);
    saveConfig();
    setStatus("蓝牙前缀已更新为: " + prefix);
}

void drawHelp() {
    if (ImGui::CollapsingHeader("使用说明:")) {
        ImGui::TextWrapped("4. 可以修改蓝牙前缀，需要自己确认修改后能否使用。");
        ImGui::TextWrapped("6. 支持C3和C3mini的板子。");
    }
}

// The mutex is held for the whole function, drawing included, so reading and clearing
// deviceListUpdated happen under the same lock; stepDeviceListNotice decides whether to show and
// when to clear, and noticeAlpha fades the text over time.
void drawDeviceListNotice(NoticeTimer& notice) {
    std::lock_guard<std::mutex> lock(DeviceManager::knownPortsMutex);
    const double now = ImGui::GetTime();
    const NoticeFrame frame = stepDeviceListNotice(notice, DeviceManager::deviceListUpdated, now);
    if (frame.show) {
        ImGui::Separator();
        ImGui::TextColored(ImVec4(1.0f, 1.0f, 0.0f, noticeAlpha(now)), "设备列表已更新!");
        probeText("notice", "设备列表已更新!");
    }
    if (frame.clearFlag)
        DeviceManager::deviceListUpdated = false;
}

// The number of boards flashed at once, as edited; "确认设置" applies it.
void drawParallelJobs(MainWindowState& state) {
    // 0 marks a value not yet read; the configured count is loaded on the first frame.
    if (state.parallelJobs == 0)
        state.parallelJobs = AppConfig::parallelJobs.load();
    ImGui::SameLine(0.0f, scaled(40.0f));
    ImGui::TextUnformatted("同时烧录数:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(scaled(100.0f));
    // Each edit is clamped at once but only takes effect when "确认设置" calls applyParallelJobs.
    if (ImGui::InputInt("##parallelJobs", &state.parallelJobs))
        state.parallelJobs = clampParallelJobs(state.parallelJobs);
    probeItem("settings:parallel");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("同时烧录的设备数（1-8），点击“确认设置”后生效");
}

// The flasher may not exist yet; then only the setting is stored and the flasher must read it
// later.
void applyParallelJobs(int parallelJobs) {
    AppConfig::parallelJobs.store(parallelJobs);
    if (EspFlasher* flasher = AppState::flasher.load())
        flasher->setParallelLimit(parallelJobs);
}

void drawAutoBurn() {
    // The checkbox edits a local copy of the atomic; it is stored back and saved only on the frame
    // it changes.
    bool autoBurn = AppConfig::autoBurn.load();
    if (ImGui::Checkbox("自动烧录", &autoBurn)) {
        AppConfig::autoBurn.store(autoBurn);
        saveConfig();
        setStatus(autoBurn ? "已开启自动烧录功能" : "已关闭自动烧录功能");
    }
    probeItem("settings:auto_burn");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("开启后，当检测到新设备连接时将自动进行烧录");
}

void drawPrefixSettings(MainWindowState& state) {
    // First frame only: startPrefixBuffer may adjust the configured prefix, and then mustSave
    // writes it back so the settings and the field agree.
    if (!state.prefixBufferInitialised) {
        const PrefixStart start = startPrefixBuffer(AppConfig::getBluetoothPrefix());
        if (start.mustSave) {
            AppConfig::setBluetoothPrefix(start.text);
            saveConfig();
        }
        setBuffer(state.prefixBuffer, start.text);
        state.prefixBufferInitialised = true;
    }

    ImGui::TextUnformatted("蓝牙前缀:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200.0f);
    if (std::strlen(state.prefixBuffer) > kPrefixMaxBytes)
        state.prefixBuffer[kPrefixMaxBytes] = '\0';
    // The buffer goes in as the filter's user data so prefixCharacterFilter can count the bytes
    // already held.
    const bool entered = inputTextWithMenu(
        "##bluetoothPrefix", state.prefixBuffer, kPrefixFieldSize,
        ImGuiInputTextFlags_CallbackCharFilter | ImGuiInputTextFlags_EnterReturnsTrue,
        prefixCharacterFilter, state.prefixBuffer);
    ImGui::SameLine();
    ImGui::TextColored(kHintColor, "(限8位英文数字下划线)");
    probeText("settings:prefix", state.prefixBuffer);
    // If editing left more than kPrefixMaxBytes bytes, the text is cut to that length and applied
    // at once, without waiting for Enter.
    if (std::strlen(state.prefixBuffer) > kPrefixMaxBytes) {
        state.prefixBuffer[kPrefixMaxBytes] = '\0';
        applyPrefix(state.prefixBuffer);
    } else if (entered) {
        applyPrefix(state.prefixBuffer);
    }

    ImGui::SameLine();
    if (ImGui::Button("确认设置", ImVec2(120.0f, 0.0f))) {
        // One save covers both the prefix, passed through cutPrefix, and the parallel count.
        AppConfig::setBluetoothPrefix(cutPrefix(state.prefixBuffer));
        // 0 means the count was never loaded, so there is nothing to apply.
        if (state.parallelJobs != 0)
            applyParallelJobs(state.parallelJobs);
        saveConfig();
        setStatus("设置已保存");
    }
    probeItem("settings:confirm");
}

// `index` names the row's probes, for example "history:3:mac" for the fourth record.
void drawRecordRow(const BurnRecord& record, int index) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::Text("%s", record.timestamp.c_str());
    ImGui::TableNextColumn();
    ImGui::Text("%s", record.port.c_str());
    ImGui::TableNextColumn();
    ImGui::Text("%s", record.mac.c_str());
    const std::string row = "history:" + std::to_string(index);
    probeText(row + ":mac", record.mac);
    // The copy button appears only for an address isUsableMac accepts.
    if (isUsableMac(record.mac)) {
        ImGui::SameLine();
        // The ID is built from the timestamp and MAC, so each row's "复制" button is told apart from
        // the others.
        ImGui::PushID(("copy_log_mac_" + record.timestamp + record.mac).c_str());
        if (ImGui::SmallButton("复制")) {
            ImGui::SetClipboardText(record.mac.c_str());
            setStatus("已复制MAC地址: " + record.mac);
        }
        probeItem(row + ":copy");
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("复制MAC地址到剪贴板");
        ImGui::PopID();
    }
    ImGui::TableNextColumn();
    ImGui::Text("%s", record.chipType.c_str());
    probeItem(row + ":chip");
    ImGui::TableNextColumn();
    if (record.success)
        ImGui::TextColored(kSuccessColor, "%s", "成功");
    else
        ImGui::TextColored(kFailureColor, "%s", "失败");
    probeText(row + ":status", record.success ? "成功" : "失败");
    ImGui::TableNextColumn();
    ImGui::Text("%s", record.message.c_str());
    probeText(row + ":message", record.message);
}

// Where the complete log of every job is kept (the list below holds the newest 100).
void drawBurnLogPlace() {
    // Built on the first draw and kept for the program's life, so burnLogPath is called once.
    static const std::string text = "完整日志: " + burnLogPath();
    ImGui::SameLine();
    ImGui::TextColored(kHintColor, "%s", text.c_str());
    probeText("history:log", text);
}

// Jobs since start, while several may run at once.
void drawJobCounts() {
    EspFlasher* flasher = AppState::flasher.load();
    // Counts are shown only when several jobs may run at once; with no flasher the line is hidden.
    if (flasher == nullptr || flasher->parallelLimit() <= 1)
        return;
    const JobCounts counts = jobCounts(steadyNowNs());
    ImGui::SameLine();
    const std::string line = jobCountsLine(counts.succeeded, counts.failed, counts.boardsPerHour);
    ImGui::TextUnformatted(line.c_str());
    probeText("history:counts", line);
}
}  // namespace

float historyMacColumnWidth() {
    // A MAC address in the widest digits, a gap, and the "复制" small button beside it.
    const ImGuiStyle& style = ImGui::GetStyle();
    // The MAC column fits the address, a gap and the button, or the heading if that is wider,
    // rounded up: an address 150 px wide, an 8 px gap and a 40 px button give 198.
    const float mac = ImGui::CalcTextSize("DD:DD:DD:DD:DD:DD").x;
    const float button = ImGui::CalcTextSize("复制").x + style.FramePadding.x * 2.0f;
    const float heading = ImGui::CalcTextSize("MAC地址").x;
    return std::ceil(std::max(mac + style.ItemSpacing.x + button, heading));
}

namespace {

void drawHistory() {
    // EndChild is called whether or not the child is visible, as the GUI library requires.
    const bool visible = ImGui::BeginChild("RecordsScrollingRegion", ImVec2(0.0f, scaled(200.0f)), true,
                                           ImGuiWindowFlags_HorizontalScrollbar);
    if (visible) {
        const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH |
                                      ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersInnerV |
                                      ImGuiTableFlags_BordersOuterV | ImGuiTableFlags_ScrollY;
        if (ImGui::BeginTable("burn_records_table", 6, flags, ImVec2(0.0f, 0.0f), 0.0f)) {
            ImGui::TableSetupColumn("时间", ImGuiTableColumnFlags_WidthFixed, scaled(150.0f));
            ImGui::TableSetupColumn("设备", ImGuiTableColumnFlags_WidthFixed, scaled(80.0f));
            ImGui::TableSetupColumn("MAC地址", ImGuiTableColumnFlags_WidthFixed, historyMacColumnWidth());
            ImGui::TableSetupColumn("芯片类型", ImGuiTableColumnFlags_WidthFixed, scaled(100.0f));
            ImGui::TableSetupColumn("状态", ImGuiTableColumnFlags_WidthFixed, scaled(80.0f));
            ImGui::TableSetupColumn("备注", ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableHeadersRow();
            {
                // The records lock is held only while rows are drawn and is released before
                // EndTable.
                std::lock_guard<std::mutex> lock(AppConfig::recordsMutex);
                int index = 0;
                for (const BurnRecord& record : AppConfig::records)
                    drawRecordRow(record, index++);
            }
            ImGui::EndTable();
        }
    }
    ImGui::EndChild();
    if (ImGui::Button("清空记录", ImVec2(scaled(120.0f), scaled(30.0f))))
        clearRecords();
    probeItem("history:clear");
}

}  // namespace

int prefixCharacterFilter(ImGuiInputTextCallbackData* data) {
    // A null user data counts as an empty buffer; a non-zero return makes the GUI library drop the
    // character.
    const char* buffer = static_cast<const char*>(data->UserData);
    const std::size_t held = buffer != nullptr ? std::strlen(buffer) : 0;
    return acceptsPrefixCharacter(data->EventChar, held) ? 0 : 1;
}

void drawStatusLine() {
    // readStatus decides from the steady clock whether the text is still shown.
    const StatusSnapshot status = readStatus(steadyNowNs());
    if (!status.visible)
        return;
    ImGui::Separator();
    ImGui::TextColored(status.alert ? kFailureColor : kStatusColor, "状态: %s", status.text.c_str());
    probeText("status", status.text);
}

void drawMainWindow(MainWindowState& state, const DeviceSnapshot& devices) {
    probeBeginFrame();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Pinned to the viewport's work area, and the flags forbid moving or resizing it, so it fills
    // the platform window.
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse;
    ImGui::Begin("Yolt烧录工具", nullptr, flags);
    ImGui::Separator();
    drawHelp();
    ImGui::TextUnformatted("ESP设备信息:");
    ImGui::Separator();
    drawDeviceSection(state.devicePanel, devices);
    drawDeviceListNotice(state.notice);

    ImGui::Separator();
    ImGui::TextColored(kHeadingColor, "烧录设置:");
    drawAutoBurn();
    drawParallelJobs(state);
    ImGui::Separator();
    drawPrefixSettings(state);

    ImGui::Separator();
    ImGui::TextColored(kHeadingColor, "烧录记录:");
    drawJobCounts();
    drawBurnLogPlace();
    drawHistory();

    ImGui::Spacing();
    ImGui::Separator();
    // Keep the status line at the bottom of the window.
    const float free = ImGui::GetWindowHeight() - ImGui::GetCursorPosY() - scaled(30.0f);
    if (free > 0.0f)
        ImGui::Dummy(ImVec2(0.0f, free));
    drawStatusLine();
    ImGui::End();
    // Drawn after End so the closing notice is its own window, above the main one.
    if (AppState::closing.load())
        drawClosingNotice();
    probeEndFrame();
}

void drawMainWindow() {
    // The state lives across frames; the devices are copied from the collector each frame and stay
    // empty while no collector exists.
    static MainWindowState state;
    DeviceSnapshot devices;
    if (EspInfoCollector* collector = AppState::infoCollector.load())
        devices = collector->getAllDevices();
    drawMainWindow(state, devices);
}
