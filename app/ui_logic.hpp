// What the window computes, kept apart from the drawing: prefix rules, paste rule, the device
// rows' buttons, the chip choice of a manual flash, the device-list notice and the progress view.
// Plain functions and small state structs, no GUI calls; main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// --- Bluetooth prefix ---------------------------------------------------------------------

inline constexpr std::size_t kPrefixBufferSize = 32;  // edit buffer of the prefix field
inline constexpr std::size_t kPrefixFieldSize = 9;    // bytes the field may use: 8 + NUL
inline constexpr std::size_t kPrefixMaxBytes = 8;

// A-Z, a-z, 0-9 and '_'.
bool isPrefixCharacter(unsigned int codePoint);

// The field's typing filter: refuses every character once `heldBytes` reach 8, else accepts
// exactly the prefix characters.
bool acceptsPrefixCharacter(unsigned int codePoint, std::size_t heldBytes);

// The first 8 bytes of `text`.
std::string cutPrefix(const std::string& text);

// First frame: what the buffer starts with, and whether the configured prefix was too long
// (then it is replaced by the cut value and saved).
struct PrefixStart {
    std::string text;
    bool mustSave = false;
};
PrefixStart startPrefixBuffer(const std::string& configured);

// --- Paste of the text fields' menu --------------------------------------------------------

// Code points of UTF-8 text; a byte that starts no valid sequence becomes U+FFFD.
std::vector<unsigned int> decodeUtf8(const std::string& text);

// The text after pasting `clipboard` at the end of `current` in a buffer of `bufferSize` bytes,
// or nothing when the paste is refused: empty clipboard, a total over bufferSize - 2 bytes, a
// control character, or a character that `accepts` (the field's own character filter; empty
// means every printable character) refuses.
std::optional<std::string> pasteIntoField(const std::string& current, const std::string& clipboard,
                                          std::size_t bufferSize,
                                          const std::function<bool(unsigned int)>& accepts);

// --- Device section ------------------------------------------------------------------------

inline constexpr const char kUnknownText[] = "未知";
inline constexpr const char kErrorText[] = "错误";

// A MAC that can be copied and flashed: not empty, not "未知", not "错误".
bool isUsableMac(const std::string& mac);

struct DeviceRowView {
    bool collecting = false;   // "正在获取..." in the three fact cells
    bool copyButton = false;   // "复制" beside the MAC
    bool flashButton = false;  // "烧录" in the last cell
};
DeviceRowView deviceRowView(bool isCollecting, const std::string& mac);

// Chip name handed to the flasher (the automatic workflow's mapping: the first of ESP32-C3,
// ESP32-S3, ESP32-S2, ESP32 that the chip type contains; "esp32" otherwise), and whether the
// board is an ESP32-C3, the only chip the dialog writes the firmware to.
struct DialogChip {
    std::string chipArg;
    bool isC3 = false;
};
DialogChip chooseDialogChip(const std::string& chipType);

inline constexpr const char kNvsOnlyWarningText[] = "警告: C3.bin文件不存在，仅烧录NVS分区";
inline constexpr const char kNvsOnlyStartText[] = "开始烧录：仅NVS分区...";

// The job the dialog's "烧录" starts and the status messages sent before it.
struct ManualFlashPlan {
    DialogChip chip;
    bool twoStage = false;
    std::vector<std::string> messages;
};
ManualFlashPlan planManualFlash(const std::string& chipType, bool firmwarePresent);

// --- Device-list notice --------------------------------------------------------------------

inline constexpr double kNoticeSeconds = 3.0;

struct NoticeTimer {
    bool running = false;
    double startSeconds = 0.0;  // GUI time of the first frame that saw the current raise
};
struct NoticeFrame {
    bool show = false;       // draw "设备列表已更新!" this frame
    bool clearFlag = false;  // clear deviceListUpdated now
};
// One frame of the notice, with the flag as read under knownPortsMutex. A raise while the
// notice shows doesn't restart the 3 s.
NoticeFrame stepDeviceListNotice(NoticeTimer& timer, bool raised, double nowSeconds);

// Alpha of the pulsing notice: |sin(2t)|.
float noticeAlpha(double nowSeconds);

// --- Progress view -------------------------------------------------------------------------

enum class StageTone { Normal, Success, Failure };
struct StageSentence {
    const char* text;
    StageTone tone;
};
StageSentence stageSentence(int stage, bool burning);

// The bar's overlay: the decimal percentage without a percent sign.
std::string percentOverlay(int percent);
float percentFraction(int percent);  // percent / 100, held within 0..1

struct ProgressViewState {
    bool wasBurning = false;
    bool resultPending = false;
    unsigned jobNumber = 0;  // the last focused job seen
};
struct ProgressFrame {
    bool jobStarted = false;  // rising edge: report the start of a new job
    bool visible = false;     // draw the popup this frame
    bool showResult = false;  // result text and "关闭"
};
// `jobNumber` (0: not known) tells a new job apart even when it started and ended between two
// frames, so its result still shows.
ProgressFrame stepProgressView(ProgressViewState& state, bool burning, int stage,
                               unsigned jobNumber = 0);
// "关闭" pressed.
void closeProgressResult(ProgressViewState& state);

// --- Several jobs at once --------------------------------------------------------------------

// "同时烧录数" held within 1..8 as it is edited.
int clampParallelJobs(int value);

// What a device row shows of its board's job: nothing, the stage and bar while it runs, then
// its result until the board is unplugged or flashed again.
enum class JobCellKind { None, Running, Succeeded, Failed };
struct JobCell {
    JobCellKind kind = JobCellKind::None;
    std::string text;     // the stage sentence, "成功" or "失败"
    int percent = 0;
    std::string tooltip;  // the result message of an ended job
};
JobCell jobCell(bool hasJob, bool running, bool success, int stage, int percent,
                const std::string& resultMessage);

// The line above the history: jobs since start and good boards per hour.
std::string jobCountsLine(int succeeded, int failed, double boardsPerHour);
